// The codec catalogue through the real VCM, with the stock codecs and the
// scriptable test codec installed in the prefix.
#include "ScriptedCodecs.h"

#include "video/CodecCatalogue.h"

#include <memory>
#include <stdexcept>

using namespace video_test;
using testcodec::ACCEPT_RGB24;
using testcodec::ACCEPT_YUY2;
using testcodec::ACCEPT_YV12;
using testcodec::kSlot1;
using testcodec::kSlot2;
using testcodec::kSlot3;
using testcodec::kSlot4;

namespace {

// Two slots report this FourCC at once in the tests below, so a search by FourCC alone cannot tell
// them apart.
constexpr uint32_t kDupe = testcodec::fourcc('D', 'U', 'P', 'E');

// What the VCM itself enumerates and opens for compression, in order.
std::vector<uint32_t> openableHandlers() {
    // The expected list is built straight from the VCM, so it holds whatever the prefix has
    // installed. Each open and close also reaches the test slots and is logged there, so a test
    // that counts DRV_OPEN or DRV_CLOSE has to clear the log after calling this.
    std::vector<uint32_t> out;
    ICINFO info = {};
    for (DWORD i = 0; ICInfo(ICTYPE_VIDEO, i, &info); ++i) {
        // A handler that is enumerated but refuses to open for compression is left out, and the
        // handle is closed at once because just the handler code is wanted.
        if (HIC h = ICOpen(info.fccType, info.fccHandler, ICMODE_COMPRESS)) {
            out.push_back(info.fccHandler);
            ICClose(h);
        }
    }
    return out;
}

// Returns the first match, or null when no entry has the name. The pointer leads into the list
// passed in, so it must not be used after an enumeration has rebuilt that list. The comparison
// goes through narrow, which cuts each wide character to one byte, so names should be plain ASCII.
const VideoCodecEntry* byName(const std::vector<VideoCodecEntry>& list, const std::string& name) {
    for (const VideoCodecEntry& e : list)
        if (narrow(e.name) == name) return &e;
    return nullptr;
}

// The same search over the usable rows. It returns the stored pointer itself, not the address of a
// list element, so a test can compare it with the address of an entry in allCodecs.
const VideoCodecEntry* byName(const std::vector<const VideoCodecEntry*>& list, const std::string& name) {
    for (const VideoCodecEntry* e : list)
        if (narrow(e->name) == name) return e;
    return nullptr;
}

// The entry of that name, to change.
VideoCodecEntry* entryNamed(CodecCatalogue& codecs, const std::string& name) {
    // The position in allCodecs is also the index entry() takes, and entry() gives access that
    // allows changes, which the byName searches do not.
    for (size_t i = 0; i < codecs.allCodecs().size(); ++i)
        if (narrow(codecs.entry(i).name) == name) return &codecs.entry(i);
    return nullptr;
}

// Fixture that adds a catalogue to the scripted codecs. A test sets its scripts first and
// enumerates afterwards, since enumeration is when the catalogue asks a codec for its names,
// layouts and state.
class Catalogue : public ScriptedCodecs {
protected:
    void TearDown() override {
        // Closing comes before the base class resets the control, so the DRV_CLOSE messages of
        // this test are logged before the log is emptied. It also runs after a failed ASSERT, and
        // after a test that already closed the catalogue, where it closes nothing more.
        codecs.closeCodecs();
        ScriptedCodecs::TearDown();
    }
    CodecCatalogue codecs;
};

TEST_F(Catalogue, UnscriptedPrefixOpensEveryCodecButListsNoneAsUsable) {
    const std::vector<uint32_t> expected = openableHandlers();
    codecs.enumerateCodecs();
    ASSERT_EQ(codecs.allCodecs().size(), expected.size())
        << "every codec that opens for compression is kept, in enumeration order";
    // A lower bound, not an exact count, because the prefix may hold further codecs.
    EXPECT_GE(expected.size(), 3u + testcodec::kSlotCount) << "the three stock codecs and the four test slots";
    for (const VideoCodecEntry& e : codecs.allCodecs()) {
        EXPECT_NE(e.hic, nullptr) << narrow(e.name) << ": the catalogue keeps the handle open";
        EXPECT_EQ(e.layouts, 0u) << narrow(e.name)
                                 << ": neither the stock codecs nor an unscripted test slot accept 640x480 input";
    }
    EXPECT_TRUE(codecs.usableCodecs().empty());
    int index = -1;
    // Slot 1 is present in allCodecs at this point, yet the lookup fails: findCodec searches the
    // usable rows, and there are none. A FourCC of 0 must not match anything either.
    EXPECT_FALSE(codecs.findCodec(testcodec::kSlot1, &index));
    EXPECT_FALSE(codecs.findCodec(0, &index));
    EXPECT_NE(byName(codecs.allCodecs(), "WINE-MS-RLE"), nullptr) << "stock codecs are enumerated too";
}

TEST_F(Catalogue, FourccNamesAndDriverComeFromTheCodecItself) {
    // The reported FourCC differs from the handler the slot is installed under, so the test can
    // tell which of the two the entry took.
    script(kSlot3, accepting(ACCEPT_RGB24, L"Lower", testcodec::fourcc('l', 'o', 'w', 'r')));
    codecs.enumerateCodecs();
    const VideoCodecEntry* e = byName(codecs.allCodecs(), "Lower");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->fccHandler, testcodec::fourcc('l', 'o', 'w', 'r'))
        << "the FourCC is the one ICGetInfo reports, not the registry name TST3";
    EXPECT_EQ(narrow(e->description), "Scriptable test codec 3");
    // Slot 1 has no script here, so this is the name the test codec gives by default.
    const VideoCodecEntry* other = byName(codecs.allCodecs(), "Test codec 1");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(narrow(other->driver), "vcm_test.dll") << "szDriver as the VCM filled it";
}

// One row of the table below: the input formats the codec is scripted to accept, and the layouts
// value the catalogue must derive from them. Bit 1 stands for RGB24, 2 for YV12 and 4 for YUY2.
struct LayoutCase {
    uint32_t accepts;
    uint32_t mask;
};

class LayoutMask : public Catalogue, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutMask, FollowsTheThreeQueries) {
    const LayoutCase c = GetParam();
    script(kSlot2, accepting(c.accepts, L"Probe"));
    codecs.enumerateCodecs();
    const VideoCodecEntry* all = byName(codecs.allCodecs(), "Probe");
    ASSERT_NE(all, nullptr) << "a codec is in allCodecs whatever it accepts";
    EXPECT_EQ(all->layouts, c.mask);
    const VideoCodecEntry* usable = byName(codecs.usableCodecs(), "Probe");
    if (c.mask == 0) {
        EXPECT_EQ(usable, nullptr) << "a codec accepting no layout is not listed to the host";
    } else {
        ASSERT_NE(usable, nullptr);
        // Compares addresses, not contents: the usable list points into allCodecs, so a change to
        // an entry shows in its usable row without any copying.
        EXPECT_EQ(usable, all) << "the usable row is the catalogue's entry itself";
    }
}

// The masks are sums of the accepted bits: RGB24 with YV12 gives 1 + 2 = 3, and all three give 7.
// The last case gives 0 and takes the branch where the codec must be missing from the usable rows.
INSTANTIATE_TEST_SUITE_P(Masks, LayoutMask,
                         ::testing::Values(LayoutCase{ACCEPT_YUY2, 4}, LayoutCase{ACCEPT_RGB24 | ACCEPT_YV12, 3},
                                           LayoutCase{ACCEPT_RGB24, 1}, LayoutCase{ACCEPT_YV12, 2},
                                           LayoutCase{ACCEPT_RGB24 | ACCEPT_YV12 | ACCEPT_YUY2, 7},
                                           LayoutCase{0, 0}));

TEST_F(Catalogue, QueriesA640By480HeaderPerLayoutWithoutOutputFormat) {
    script(kSlot1, accepting(ACCEPT_YUY2));
    codecs.enumerateCodecs();
    std::vector<LogEntry> queries = only(control.logOf(kSlot1), ICM_COMPRESS_QUERY);
    // The script accepts YUY2 alone, which is asked about last, so a count of 3 also shows that
    // the two refusals before it do not end the queries. Stopping here on another count keeps the
    // loop below from reading past the end.
    ASSERT_EQ(queries.size(), 3u);
    // The expected order is RGB24, YV12, YUY2, the same order as the layout bits 1, 2 and 4. YV12
    // averages 12 bits per pixel and YUY2 takes 16.
    const uint32_t bits[3] = {24, 12, 16};
    const uint32_t compression[3] = {BI_RGB, testcodec::fourcc('Y', 'V', '1', '2'), testcodec::fourcc('Y', 'U', 'Y', '2')};
    for (int i = 0; i < 3; ++i) {
        // The log keeps the input header of a query in detail: width, height, bit count and
        // compression, in that order.
        EXPECT_EQ(queries[i].detail[0], 640u);
        EXPECT_EQ(queries[i].detail[1], 480u);
        EXPECT_EQ(queries[i].detail[2], bits[i]);
        EXPECT_EQ(queries[i].detail[3], compression[i]);
        EXPECT_EQ(queries[i].lParam2, 0) << "no output format is proposed";
    }
}

TEST_F(Catalogue, DuplicateFourccsKeepEnumerationOrderAndFindCodecReturnsTheFirst) {
    // The two accept different layouts, so both are usable and neither can stand in for the other
    // although they share the FourCC.
    script(kSlot1, accepting(ACCEPT_RGB24, L"First", kDupe));
    script(kSlot2, accepting(ACCEPT_YUY2, L"Second", kDupe));
    codecs.enumerateCodecs();
    std::vector<std::string> order;
    for (const VideoCodecEntry* e : codecs.usableCodecs())
        if (e->fccHandler == kDupe) order.push_back(narrow(e->name));
    ASSERT_EQ(order, (std::vector<std::string>{"First", "Second"}))
        << "both appear, TST1 before TST2 as ICInfo enumerates them";
    int index = -1;
    // The index is a row of the usable list, the numbering codecAt takes, and not a position in
    // allCodecs.
    ASSERT_TRUE(codecs.findCodec(kDupe, &index));
    EXPECT_EQ(narrow(codecs.codecAt(index).name), "First");
}

TEST_F(Catalogue, EnumerationReadsEachCodecsStateIntoAllThreePasses) {
    // The seed counts upwards, so the 12 bytes run from 0x40 to 0x4B and a shifted or shortened
    // copy would show.
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"Stateful"), 12, 0x40));
    script(kSlot2, accepting(ACCEPT_RGB24, L"Stateless"));
    Script unsupported = accepting(ACCEPT_RGB24, L"Unsupported");
    unsupported.stateSize = -1;  // ICM_GETSTATE answers ICERR_UNSUPPORTED
    script(kSlot3, unsupported);
    codecs.enumerateCodecs();

    const VideoCodecEntry* s = byName(codecs.allCodecs(), "Stateful");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->stateSize, 12);
    const std::vector<uint8_t> want = stateBytes(12, 0x40);
    // The codec has one state to give, so single, first and second pass all start from the same
    // bytes until someone sets them apart. The size was asserted above because each comparison
    // reads 12 bytes.
    for (const uint8_t* state : {s->singlePassState.get(), s->firstPassState.get(), s->secondPassState.get()}) {
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(state, state + 12), want);
    }
    for (const char* name : {"Stateless", "Unsupported"}) {
        const VideoCodecEntry* e = byName(codecs.allCodecs(), name);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->stateSize, 0) << name << ": an answer not above 0 means no state";
        // No state means null pointers, which is different from a state of length 0, where the
        // pointers are set. The CodecEntry tests below depend on that difference.
        EXPECT_EQ(e->singlePassState, nullptr);
        EXPECT_EQ(e->firstPassState, nullptr);
        EXPECT_EQ(e->secondPassState, nullptr);
    }
}

TEST_F(Catalogue, RefilteringKeepsAllCodecsOrderAndShowsTheirCurrentStates) {
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"A"), 4, 1));
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"B"), 4, 2));
    script(kSlot3, withState(accepting(ACCEPT_RGB24, L"C"), 4, 3));
    codecs.enumerateCodecs();
    ASSERT_EQ(codecs.usableCodecs().size(), 3u);

    // B stops accepting anything; C's state changes in allCodecs only.
    script(kSlot2, withState(accepting(0, L"B"), 4, 2));
    VideoCodecEntry* c = entryNamed(codecs, "C");
    ASSERT_NE(c, nullptr);
    const std::vector<uint8_t> fresh = {9, 8, 7, 6};
    // The new state has the length the entry already holds, 4, so the other two passes of C stay
    // as they were.
    c->setSecondPassState(fresh.data(), 4);
    // Filtering asks the open codecs again and rebuilds the usable rows, without a new
    // enumeration. B now accepts nothing and drops out, so C moves from row 2 to row 1.
    codecs.filterCodecs(640, 480);

    ASSERT_EQ(codecs.usableCodecs().size(), 2u);
    EXPECT_EQ(narrow(codecs.usableCodecs()[0]->name), "A");
    EXPECT_EQ(narrow(codecs.usableCodecs()[1]->name), "C");
    const uint8_t* second = codecs.usableCodecs()[1]->secondPassState.get();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(second, second + 4), fresh)
        << "a usable row is its allCodecs entry as it stands";
    const VideoCodecEntry* b = byName(codecs.allCodecs(), "B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->layouts, 0u);
    EXPECT_EQ(b->stateSize, 4) << "a codec that left the usable list keeps its states in allCodecs";
}

TEST_F(Catalogue, CodecAtChecksBounds) {
    script(kSlot1, accepting(ACCEPT_RGB24));
    codecs.enumerateCodecs();
    ASSERT_EQ(codecs.usableCodecs().size(), 1u);
    EXPECT_NO_THROW(codecs.codecAt(0));
    // allCodecs holds more entries than this one usable codec, so index 1 would be valid there.
    // The throw shows that the bound is the number of usable rows.
    EXPECT_THROW(codecs.codecAt(1), std::out_of_range);
    EXPECT_THROW(codecs.codecAt(-1), std::out_of_range);
}

TEST_F(Catalogue, CloseCodecsClosesEveryHandleOnce) {
    const size_t installed = openableHandlers().size();
    // openableHandlers has just opened and closed every slot, and those messages would spoil the
    // counts below.
    control.clearLog();
    codecs.enumerateCodecs();
    const size_t opened = only(control.logOf(kSlot2), DRV_OPEN).size();
    ASSERT_EQ(opened, 1u) << "the catalogue opens each codec once";
    codecs.closeCodecs();
    for (uint32_t slot : testcodec::kSlots)
        EXPECT_EQ(only(control.logOf(slot), DRV_CLOSE).size(), 1u) << "each slot's handle is closed";
    EXPECT_EQ(codecs.allCodecs().size(), installed) << "the entries stay in the list";
    // The log is not cleared in between, so the count staying at 1 shows that the second call sent
    // no further DRV_CLOSE.
    codecs.closeCodecs();
    for (uint32_t slot : testcodec::kSlots)
        EXPECT_EQ(only(control.logOf(slot), DRV_CLOSE).size(), 1u) << "a second shutdown closes nothing again";
}

// The catalogue owns its handles: one that ends, or is replaced by another,
// closes them, each once. Once only a shutdown or the next enumeration closed
// them, and a plug-in freed without a shutdown left them open.
TEST_F(Catalogue, ACatalogueThatEndsOrIsReplacedClosesItsHandles) {
    // Each ending is a plain function on the owning pointer, so one loop can check them all. The
    // first destroys the catalogue. The other two leave it alive but emptied: by assigning a new
    // catalogue over it, or by moving its contents into a temporary that dies at the end of the
    // statement.
    struct Ending {
        const char* what;
        void (*end)(std::unique_ptr<CodecCatalogue>& catalogue);
    } endings[] = {
        {"its end", [](std::unique_ptr<CodecCatalogue>& c) { c.reset(); }},
        {"another catalogue moved over it", [](std::unique_ptr<CodecCatalogue>& c) { *c = CodecCatalogue(); }},
        {"it moved into another that ends", [](std::unique_ptr<CodecCatalogue>& c) { CodecCatalogue(std::move(*c)); }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        std::unique_ptr<CodecCatalogue> catalogue(new CodecCatalogue);
        catalogue->enumerateCodecs();
        // Cleared after the enumeration, so what the log holds next comes from the ending alone.
        control.clearLog();
        e.end(catalogue);
        for (uint32_t slot : testcodec::kSlots)
            EXPECT_EQ(only(control.logOf(slot), DRV_CLOSE).size(), 1u) << "each slot's handle is closed once";
        // Null after the first ending. In the other two cases the object still exists and must
        // have given up its entries, or its own end would close the same handles again.
        if (catalogue) {
            EXPECT_TRUE(catalogue->allCodecs().empty());
        }
        // The log still holds the closes of the ending, so a count of 1 afterwards means that
        // destroying the emptied catalogue added none.
        catalogue.reset();
        for (uint32_t slot : testcodec::kSlots) EXPECT_EQ(only(control.logOf(slot), DRV_CLOSE).size(), 1u);
        control.clearLog();
    }
    // The handles forgotten for the process's end are not closed at all.
    std::unique_ptr<CodecCatalogue> abandoned(new CodecCatalogue);
    abandoned->enumerateCodecs();
    // The handles are copied out before the catalogue lets go of them, since the test has to close
    // them itself afterwards.
    std::vector<HIC> handles;
    for (const VideoCodecEntry& entry : abandoned->allCodecs()) handles.push_back(entry.hic);
    control.clearLog();
    abandoned->abandonHandles();
    abandoned.reset();
    for (uint32_t slot : testcodec::kSlots) EXPECT_TRUE(only(control.logOf(slot), DRV_CLOSE).empty());
    // Done after the check, because these closes are logged as well. Without them the codec
    // instances would stay open into the tests that follow.
    for (HIC h : handles) ICClose(h);
}

TEST_F(Catalogue, SecondEnumerationStartsAFreshList) {
    script(kSlot4, accepting(ACCEPT_RGB24, L"Four"));
    codecs.enumerateCodecs();
    const size_t first = codecs.allCodecs().size();
    // Closing leaves the entries in the list, so an enumeration that merely appended would return
    // twice as many.
    codecs.closeCodecs();
    codecs.enumerateCodecs();
    EXPECT_EQ(codecs.allCodecs().size(), first) << "the old entries are dropped, not kept beside the new";
    EXPECT_NE(byName(codecs.usableCodecs(), "Four"), nullptr);
}

// A host may ask for the plug-in's information more than once. Each request
// opens the codecs again; the handles of the one before must be closed, or
// every request leaks one per codec. What the user configured stays with a
// codec found again, unless the codec now keeps a state of another size.
TEST_F(Catalogue, AnotherEnumerationClosesTheHandlesItReplacesAndKeepsTheStates) {
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"Kept"), 4, 0x10));
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"Grown"), 4, 0x20));
    control.clearLog();
    codecs.enumerateCodecs();
    const std::vector<uint8_t> user = {9, 8, 7, 6};
    for (size_t i = 0; i < codecs.allCodecs().size(); ++i)
        if (codecs.entry(i).fccHandler == kSlot1 || codecs.entry(i).fccHandler == kSlot2)
            codecs.entry(i).setStates(user.data(), user.data(), user.data(), 4);
    // The codec now answers with 6 bytes while its entry holds the user's 4, so the next
    // enumeration has to choose between them.
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"Grown"), 6, 0x20));

    // With the enumeration above this makes four opens per slot. The three replaced handles are
    // closed, and the fourth stays open until TearDown, hence 4 opens and 3 closes.
    for (int round = 0; round < 3; ++round) codecs.enumerateCodecs();

    for (uint32_t slot : testcodec::kSlots) {
        const std::vector<LogEntry> log = control.logOf(slot);
        EXPECT_EQ(only(log, DRV_OPEN).size(), 4u) << "one open per enumeration";
        EXPECT_EQ(only(log, DRV_CLOSE).size(), 3u) << "each enumeration closed the handle of the one before";
    }
    const VideoCodecEntry* kept = byName(codecs.allCodecs(), "Kept");
    const VideoCodecEntry* grown = byName(codecs.allCodecs(), "Grown");
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(kept->firstPassState.get(), kept->firstPassState.get() + 4), user);
    EXPECT_EQ(byName(codecs.usableCodecs(), "Kept")->singlePassState[0], 9) << "as its usable row shows";
    ASSERT_EQ(grown->stateSize, 6);
    EXPECT_EQ(std::vector<uint8_t>(grown->singlePassState.get(), grown->singlePassState.get() + 6),
              stateBytes(6, 0x20))
        << "a state of the old size would not fit the codec now";
}

// --- entry copies and states, without the VCM ---------------------------------

// A copy holds what the source holds: an entry of a codec without state
// copied over one with state must not keep the old codec's bytes, which a
// job would otherwise hand to the new codec.
TEST(CodecEntry, CopyCarriesTheSourcesStatesAsTheyAre) {
    const std::vector<uint8_t> kept = {1, 2, 3};
    VideoCodecEntry target;
    // Setting one pass on an entry without state fixes the length for all of them, so the target
    // has something to lose in the copy.
    target.setSinglePassState(kept.data(), 3);
    VideoCodecEntry stateless;
    stateless.fccHandler = 42;
    target = stateless;
    EXPECT_EQ(target.fccHandler, 42u);
    EXPECT_EQ(target.stateSize, 0);
    EXPECT_EQ(target.singlePassState, nullptr) << "a source without state leaves the copy without state";
    EXPECT_EQ(target.firstPassState, nullptr);
    EXPECT_EQ(target.secondPassState, nullptr);

    VideoCodecEntry empty;
    // Null pointers with length 0 still create the three states, unlike an entry whose states were
    // not set at all. The copy has to carry that difference over, though stateSize is 0 in both
    // cases.
    empty.setStates(nullptr, nullptr, nullptr, 0);
    target = empty;
    EXPECT_NE(target.singlePassState, nullptr) << "present, empty states stay present and empty";
    EXPECT_EQ(target.stateSize, 0);

    VideoCodecEntry stateful;
    // Different bytes per pass, so a copy that mixed up the passes or repeated one of them would
    // be caught.
    const std::vector<uint8_t> a = {7, 7}, b = {8, 8}, c = {9, 9};
    stateful.setSinglePassState(a.data(), 2);
    stateful.setFirstPassState(b.data(), 2);
    stateful.setSecondPassState(c.data(), 2);
    target = stateful;
    ASSERT_EQ(target.stateSize, 2);
    EXPECT_EQ(target.singlePassState[0], 7);
    EXPECT_EQ(target.firstPassState[0], 8);
    EXPECT_EQ(target.secondPassState[0], 9);
    // Each entry has its own buffers, so changing or destroying one leaves the other's states
    // intact.
    EXPECT_NE(target.singlePassState.get(), stateful.singlePassState.get()) << "copies are private";
}

TEST(CodecEntry, SettingOneStateKeepsTheOthersWhileTheLengthHolds) {
    VideoCodecEntry e;
    const std::vector<uint8_t> a = {1, 1, 1, 1}, b = {2, 2, 2, 2};
    e.setSinglePassState(a.data(), 4);
    e.setFirstPassState(a.data(), 4);
    e.setSecondPassState(a.data(), 4);
    // The length is 4 as before, so this replaces the first pass alone.
    e.setFirstPassState(b.data(), 4);
    EXPECT_EQ(e.singlePassState[0], 1);
    EXPECT_EQ(e.firstPassState[0], 2);
    EXPECT_EQ(e.secondPassState[0], 1);
}

TEST(CodecEntry, AStateOfAnotherLengthReplacesTheOthers) {
    VideoCodecEntry e;
    const std::vector<uint8_t> small = {1, 2}, large = {5, 6, 7, 8, 9, 10};
    e.setSinglePassState(small.data(), 2);
    e.setFirstPassState(small.data(), 2);
    e.setSecondPassState(small.data(), 2);
    // stateSize is one number for all three passes. Going from 2 to 6 bytes for the first pass
    // would leave the others 4 bytes short, so they are filled with the new bytes too.
    e.setFirstPassState(large.data(), 6);
    ASSERT_EQ(e.stateSize, 6);
    for (const uint8_t* s : {e.singlePassState.get(), e.firstPassState.get(), e.secondPassState.get()})
        EXPECT_EQ(std::vector<uint8_t>(s, s + 6), large)
            << "every reader takes stateSize bytes from each state; none may hold fewer";
    // The copy reads stateSize bytes from each pass, which would run past a buffer still holding
    // the old 2 bytes.
    VideoCodecEntry copy(e);
    EXPECT_EQ(std::vector<uint8_t>(copy.secondPassState.get(), copy.secondPassState.get() + 6), large);
}

TEST(CodecEntry, ZeroLengthStatesArePresentAndEmpty) {
    VideoCodecEntry e;
    e.setSinglePassState(nullptr, 0);
    e.setFirstPassState(nullptr, 0);
    e.setSecondPassState(nullptr, 0);
    EXPECT_EQ(e.stateSize, 0);
    EXPECT_NE(e.singlePassState, nullptr);
    EXPECT_NE(e.firstPassState, nullptr);
    EXPECT_NE(e.secondPassState, nullptr);
}

// A codec is known again by the handler it is installed under, also when
// codecs share a FourCC and one of them reports another FourCC now: the
// answer of an enumeration says where each earlier entry went.
TEST_F(Catalogue, AnotherEnumerationSaysWhereEachEarlierEntryWent) {
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"First", kDupe), 4, 0x10));
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"Second", kDupe), 4, 0x20));
    codecs.enumerateCodecs();
    std::vector<uint32_t> before;
    // The handlers are noted in list order, so before[i] belongs to the entry that had index i,
    // the same index the answer of the next enumeration uses.
    for (const VideoCodecEntry& e : codecs.allCodecs()) before.push_back(e.installedHandler);
    const std::vector<uint8_t> user = {7, 7, 7, 7};
    VideoCodecEntry* second = entryNamed(codecs, "Second");
    ASSERT_NE(second, nullptr);
    second->setStates(user.data(), user.data(), user.data(), 4);
    // Now Second is the only holder of the shared FourCC. Matching by FourCC and taking the first
    // earlier entry would give it the state of First, starting at 0x10, in place of the user's 7s.
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"First", testcodec::fourcc('O', 'T', 'H', 'R')), 4, 0x10));

    // The answer has one element per earlier entry, holding that entry's index in the new list.
    // Whoever stored an index across an enumeration must translate it through this.
    const std::vector<int> now = codecs.enumerateCodecs();
    ASSERT_EQ(now.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        // Checked before the value is used as an index, since the cast below would turn a negative
        // one into a huge position.
        ASSERT_GE(now[i], 0) << "every codec is still installed";
        EXPECT_EQ(codecs.entry(static_cast<size_t>(now[i])).installedHandler, before[i]);
    }
    const VideoCodecEntry* again = byName(codecs.allCodecs(), "Second");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(again->singlePassState.get(), again->singlePassState.get() + 4), user)
        << "the second codec of the FourCC keeps its own states, though the first no longer has that FourCC";
}

} // namespace
