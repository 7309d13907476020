// Codec settings and handles across the host's calls, through the DLL as a
// host drives it, with the scriptable test codec: a state request, a
// choice, a shutdown or another info request must never lose the user's
// codec states, cross them between codecs or leave a handle behind.
#include "tests/video/PluginHost.h"
#include "tests/video/ScriptedCodecs.h"

#include "common/LittleEndian.h"

#include <algorithm>
#include <set>

using namespace video_test;
using testcodec::ACCEPT_RGB24;
using testcodec::kSlot1;
using testcodec::kSlot2;

namespace {

constexpr uint32_t kShared = testcodec::fourcc('S', 'A', 'M', 'E');

Script codec(const wchar_t* name, int32_t stateSize, uint8_t seed, uint32_t fourcc = 0) {
    Script s = withState(accepting(ACCEPT_RGB24, name, fourcc), stateSize, seed);
    s.hasConfigure = 1;
    for (int i = 0; i < testcodec::kMaxState; ++i) s.configuredState[i] = static_cast<uint8_t>(0xE0 + i);
    return s;
}

// The records of a blob: FourCC and the single-pass state of each.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records(const std::vector<uint8_t>& blob) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    SettingsBlobFields fields;
    if (readSettingsBlob(blob, fields))
        for (const BlobRecord& r : fields.records) out.emplace_back(r.fourcc, r.single);
    return out;
}

class StateCalls : public ScriptedCodecs {
protected:
    // A fresh plug-in: the one before is shut down and unloaded first.
    void load() {
        dll.reset();
        dll.reset(new PluginDll());
        ASSERT_TRUE(dll->ok()) << "cannot load " << FLOUT_DLL;
        dll->getInfo();
    }
    void TearDown() override {
        dll.reset();
        ScriptedCodecs::TearDown();
    }

    int32_t exportFrames() {
        TempPath file("state-calls");
        ExportJob job;
        job.path = file.path();
        job.frames = 2;
        return job.run(*dll);
    }

    // Where the log stands now; messages after it are "since".
    size_t mark() const { return control.log().size(); }
    std::vector<LogEntry> since(size_t from, uint32_t slot) const {
        const std::vector<LogEntry> all = control.log();
        const uint32_t self = control.instance();
        std::vector<LogEntry> out;
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].slot == slot && all[i].instance != self) out.push_back(all[i]);
        return out;
    }
    // Instances of the slot the plug-in has opened and not closed.
    std::set<uint32_t> openInstances(uint32_t slot) const {
        std::set<uint32_t> open;
        for (const LogEntry& e : control.logOf(slot)) {
            if (e.msg == DRV_OPEN && e.answer) open.insert(e.instance);
            if (e.msg == DRV_CLOSE) open.erase(e.instance);
        }
        return open;
    }
    // The state the job handed the codec: the first ICM_SETSTATE of prepare.
    static std::vector<uint8_t> preparedState(const std::vector<LogEntry>& log) {
        for (const LogEntry& e : log)
            if (e.msg == ICM_SETSTATE) return std::vector<uint8_t>(e.bytes, e.bytes + e.byteCount);
        return {};
    }

    std::unique_ptr<PluginDll> dll;
};

// A host that restores the user's blob and then queries, lists, lets the
// user choose and exports must work with the restored states throughout:
// the restored states went to the full codec list only, while the query and
// the options dialog read the usable list, so the user's configuration was
// replaced by the codec's defaults and saved so.
TEST_F(StateCalls, AStateRequestReachesTheQueryTheChoiceAndTheExport) {
    script(kSlot1, codec(L"One", 8, 0x4D));
    load();
    ASSERT_EQ(dll->videoListing().size(), 2u) << "one usable codec and the uncompressed row";
    const std::vector<uint8_t> single = stateBytes(8, 0x4C), first = stateBytes(8, 0x5C), second = stateBytes(8, 0x6C);
    dll->setState(selectionBlob(kSlot1, single, first, second));

    std::vector<uint8_t> blob = dll->queryState();
    ASSERT_EQ(records(blob).size(), 1u);
    EXPECT_EQ(records(blob)[0].second, single) << "the query sees the restored states";
    EXPECT_EQ(std::vector<uint8_t>(blob.end() - 16, blob.end() - 8), first);
    EXPECT_EQ(std::vector<uint8_t>(blob.end() - 8, blob.end()), second);

    // (A video choice also applies the pending audio rows: the blob's audio
    // part changes, its records must not.)
    dll->chooseVideo(0);
    EXPECT_EQ(records(dll->queryState()), records(blob)) << "choosing the same codec keeps its restored states";
    const size_t from = mark();
    ASSERT_EQ(exportFrames(), 0);
    EXPECT_EQ(preparedState(since(from, kSlot1)), single) << "the export runs with them";
}

// Records of a FourCC that two codecs share pair with those codecs in list
// order, and the state request selects the codec the first record restored.
// Once every record went to the first codec while the request selected the
// last one: after a round trip the first codec held the second's states and
// the selection ran with its defaults.
TEST_F(StateCalls, CodecsSharingAFourccKeepTheirOwnStatesOverARoundTrip) {
    script(kSlot1, codec(L"Same 1", 8, 0x10, kShared));
    script(kSlot2, codec(L"Same 2", 8, 0x20, kShared));
    load();
    const std::vector<uint8_t> x = stateBytes(8, 0xA0), y = stateBytes(8, 0xB0);
    dll->setState(settingsBlob(kShared, 0, {}, {{kShared, x, {}, {}}, {kShared, y, {}, {}}}));

    std::vector<uint8_t> blob = dll->queryState();
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> want = {{kShared, x}, {kShared, y}};
    EXPECT_EQ(records(blob), want);
    uint32_t row = 99;
    dll->videoListing(&row);
    EXPECT_EQ(row, 0u) << "the first codec of the FourCC is chosen";
    size_t from = mark();
    ASSERT_EQ(exportFrames(), 0);
    EXPECT_EQ(preparedState(since(from, kSlot1)), x);
    EXPECT_TRUE(since(from, kSlot2).empty()) << "the other codec of the FourCC is not used";

    // The second codec chosen: the host's own blob given back keeps it.
    dll->chooseVideo(1);
    dll->videoListing(&row);
    ASSERT_EQ(row, 1u);
    blob = dll->queryState();
    dll->setState(blob);
    dll->videoListing(&row);
    EXPECT_EQ(row, 1u) << "a state request for the codec already chosen keeps that codec";
    EXPECT_EQ(dll->queryState(), blob);
    from = mark();
    ASSERT_EQ(exportFrames(), 0);
    EXPECT_EQ(preparedState(since(from, kSlot2)), y);

    // A new run knows the codec by the FourCC alone: the first of them, and
    // both keep their states.
    load();
    dll->setState(blob);
    dll->videoListing(&row);
    EXPECT_EQ(row, 0u);
    EXPECT_EQ(records(dll->queryState()), want);
}

// An export opens an instance of the chosen codec for itself and closes it
// at its end. The catalogue's handles, which a shutdown closes (on Windows a
// closed handle's value may since name another codec) and an info request
// replaces, never receive a frame; codecs sharing a FourCC are opened under
// their own installed names, so a shutdown does not keep them from exporting.
TEST_F(StateCalls, AnExportRunsOnAnInstanceOfItsOwnAndClosesIt) {
    script(kSlot1, codec(L"One", 0, 0, kShared));
    load();
    dll->setState(selectionBlob(kShared));
    for (const char* when : {"with the catalogue's handle open", "after a shutdown", "after the next info request"}) {
        SCOPED_TRACE(when);
        if (std::string(when) == "after a shutdown") dll->shutdown();
        if (std::string(when) == "after the next info request") dll->getInfo();
        const std::set<uint32_t> catalogue = openInstances(kSlot1);
        const size_t from = mark();
        ASSERT_EQ(exportFrames(), 0);
        const std::vector<LogEntry> log = since(from, kSlot1);
        const std::vector<LogEntry> opens = only(log, DRV_OPEN);
        ASSERT_EQ(opens.size(), 1u) << "the job opens one instance";
        const uint32_t job = opens[0].instance;
        EXPECT_EQ(catalogue.count(job), 0u);
        ASSERT_EQ(only(log, ICM_COMPRESS).size(), 2u);
        for (const LogEntry& e : log) EXPECT_EQ(e.instance, job) << "message " << e.msg << " went to another instance";
        EXPECT_EQ(only(log, DRV_CLOSE).size(), 1u);
        EXPECT_EQ(openInstances(kSlot1), catalogue) << "and closes it again";
    }
}

// A codec without state must not be handed the state of the codec chosen
// before it: the entry copy kept the earlier buffers, and the job sent them
// to the new codec with ICM_SETSTATE.
TEST_F(StateCalls, ACodecWithoutStateIsNeverHandedAnotherCodecsState) {
    script(kSlot1, codec(L"Stateful", 8, 0x30));
    script(kSlot2, codec(L"Stateless", 0, 0));
    load();
    struct Way {
        const char* what;
        void (*choose)(const PluginDll&, uint32_t fourcc, int32_t row);
    } ways[] = {
        {"by state requests", [](const PluginDll& d, uint32_t fourcc, int32_t) { d.setState(selectionBlob(fourcc)); }},
        {"by choices", [](const PluginDll& d, uint32_t, int32_t row) { d.chooseVideo(row); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        way.choose(*dll, kSlot1, 0);
        way.choose(*dll, kSlot2, 1);
        uint32_t row = 99;
        dll->videoListing(&row);
        ASSERT_EQ(row, 1u);
        const size_t from = mark();
        ASSERT_EQ(exportFrames(), 0);
        EXPECT_TRUE(only(since(from, kSlot2), ICM_SETSTATE).empty());
    }
}

// Every info request opens the codecs; the handles of the request before
// must be closed, or each repeat leaks one per codec.
TEST_F(StateCalls, RepeatedInfoRequestsCloseTheHandlesTheyReplace) {
    script(kSlot1, codec(L"One", 4, 0x40));
    load();
    dll->setState(selectionBlob(kSlot1, stateBytes(4, 0x41)));
    for (int i = 0; i < 5; ++i) dll->getInfo();
    for (uint32_t slot : testcodec::kSlots)
        EXPECT_EQ(openInstances(slot).size(), 1u) << "slot " << std::hex << slot;
    EXPECT_EQ(records(dll->queryState())[0].second, stateBytes(4, 0x41)) << "the restored state stays";
    const size_t from = mark();
    EXPECT_EQ(exportFrames(), 0);
    EXPECT_EQ(preparedState(since(from, kSlot1)), stateBytes(4, 0x41));
    dll->shutdown();
    for (uint32_t slot : testcodec::kSlots) EXPECT_TRUE(openInstances(slot).empty());
}

} // namespace
