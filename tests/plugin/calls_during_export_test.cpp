// The host's calls while an export runs, through the DLL as a host drives
// it: from inside its read callback, and from another thread. Nothing such a
// call does changes, closes or frees what the export uses: the export keeps
// the codec, the states and the audio format it took at its start, on its
// own instance of the codec and its own conversion stream, while the call
// changes what the next export takes. Calls from two threads at once wait
// for each other.
#include "tests/audio/AcmWalk.h"
#include "tests/plugin/DebuggerTexts.h"
#include "tests/video/PluginHost.h"
#include "tests/video/ScriptedCodecs.h"

#include "common/LittleEndian.h"
#include "common/RiffReader.h"
#include "drivers/acm_test/TestAcmControl.h"

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace video_test;
using testcodec::ACCEPT_YUY2;
using testcodec::kSlot1;
using testcodec::kSlot2;

namespace {

constexpr char kSecondExport[] = "compile: an export is already running; a second one is refused\n";

struct FileCounts {
    bool ok = false;
    uint32_t frames = 0;
    size_t audioChunks = 0;
    std::vector<uint8_t> audioFormat;
};

FileCounts readFile(const std::string& path) {
    FileCounts c;
    riff::FileSource source(path);
    riff::Reader reader(source);
    riff::AviFile avi(reader);
    c.ok = reader.problems().empty() && avi.problems.empty();
    c.frames = avi.mainHeader.totalFrames;
    for (const riff::Chunk* chunk : avi.dataChunks())
        if ((chunk->id & 0xFFFF) == ('0' | ('1' << 8))) ++c.audioChunks;
    if (avi.streams.size() > 1 && avi.streams[1].strf) c.audioFormat = reader.data(*avi.streams[1].strf);
    return c;
}

class CallsDuringExport : public ScriptedCodecs {
protected:
    void SetUp() override {
        ScriptedCodecs::SetUp();
        ASSERT_TRUE(acm.loaded()) << "the test ACM driver is installed in the prefix";
        ASSERT_TRUE(acm.set(testacm::Script()));
        script(kSlot1, withState(accepting(ACCEPT_YUY2, L"One"), 4, 0x10));
        script(kSlot2, withState(accepting(ACCEPT_YUY2, L"Two"), 4, 0x20));
        ASSERT_TRUE(dll.ok()) << "cannot load " << FLOUT_DLL;
        dll.getInfo();
        job.path = file.path();
        job.layout = 4;
        job.frames = 6;
        control.clearLog();
    }

    // The blob that chooses the codec with the states of both slots and,
    // with audio, the test driver's pattern format at 44.1 kHz.
    std::vector<uint8_t> choiceBlob(uint32_t codec, bool audio) {
        std::vector<uint8_t> format;
        uint32_t driver = 0;
        if (audio) {
            for (const acmwalk::Accepted& a : acmwalk::accepted(44100, 2))
                if (a.driverName == testacm::kLongName && a.formatTag == testacm::kTagPattern &&
                    acmwalk::rateOf(a.bytes) == 44100) {
                    format = a.bytes;
                    driver = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.driverId));
                }
            EXPECT_FALSE(format.empty());
            chosenFormat = format;
        }
        return settingsBlob(codec, driver, format,
                            {{kSlot1, stateBytes(4, 0x41), stateBytes(4, 0x51), stateBytes(4, 0x61)},
                             {kSlot2, stateBytes(4, 0x42), stateBytes(4, 0x52), stateBytes(4, 0x62)}});
    }
    // Chooses the codec (TST1 or TST2, each with its states) for the job.
    void choose(uint32_t codec, bool audio) {
        dll.setState(choiceBlob(codec, audio));
        job.audio = audio;
    }

    // The instances of any slot that compressed frames, and the messages
    // each slot's instances received.
    std::set<std::pair<uint32_t, uint32_t>> compressingInstances() const {
        std::set<std::pair<uint32_t, uint32_t>> out;
        const uint32_t self = control.instance();
        for (const LogEntry& e : control.log())
            if (e.instance != self && e.msg == ICM_COMPRESS) out.emplace(e.slot, e.instance);
        return out;
    }
    std::vector<LogEntry> messagesTo(uint32_t instance) const {
        std::vector<LogEntry> out;
        for (const LogEntry& e : control.log())
            if (e.instance == instance) out.push_back(e);
        return out;
    }

    // What every export here must have done: all frames to one instance of
    // the codec it took, with that codec's state for each pass, then that
    // instance closed; the file complete with every frame.
    void expectTheExportKeptItsCodec(uint32_t slot, uint8_t stateSeed, uint32_t passes) {
        const auto compressing = compressingInstances();
        ASSERT_EQ(compressing.size(), 1u) << "one instance compressed the frames";
        EXPECT_EQ(compressing.begin()->first, slot) << "the codec chosen when the export began";
        const std::vector<LogEntry> log = messagesTo(compressing.begin()->second);
        EXPECT_EQ(only(log, ICM_COMPRESS).size(), job.frames * passes);
        EXPECT_EQ(only(log, DRV_OPEN).size(), 1u);
        EXPECT_EQ(only(log, DRV_CLOSE).size(), 1u) << "the export closed its instance";
        const std::vector<LogEntry> states = only(log, ICM_SETSTATE);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.front().bytes[0], passes == 2 ? stateSeed + 0x10 : stateSeed) << "the first pass's state";
        EXPECT_EQ(states.back().bytes[0], passes == 2 ? stateSeed + 0x20 : stateSeed) << "the export pass's state";
        const FileCounts f = readFile(file.path());
        EXPECT_TRUE(f.ok);
        EXPECT_EQ(f.frames, job.frames) << "every frame is in the file";
        if (job.audio) {
            EXPECT_EQ(f.audioFormat, chosenFormat) << "with the audio format taken at the start";
        }
    }

    testacm::Control acm;
    PluginDll dll;
    TempPath file{"during"};
    ExportJob job;
    std::vector<uint8_t> chosenFormat;
};

// At frame 2 of 6 the host calls the plug-in from its read callback.
void atFrameTwo(ExportJob& job, std::function<void()> call, bool inAnalysis = false) {
    job.duringFrame = [call, inAnalysis](uint32_t n, bool analysing) {
        if (n == 2 && analysing == inAnalysis) call();
    };
}

TEST_F(CallsDuringExport, ASecondExportIsRefusedWithFourAndOneTextAndTheFirstGoesOn) {
    choose(kSlot1, true);
    int32_t inner = -1;
    std::vector<std::string> said;
    TempPath other("during-second");
    ExportJob second;
    second.path = other.path();
    atFrameTwo(job, [&] {
        DebuggerTexts d;
        inner = second.run(dll);
        said = d.texts;
    });
    ASSERT_EQ(job.run(dll), 0);
    EXPECT_EQ(inner, 4);
    EXPECT_EQ(said, std::vector<std::string>{kSecondExport}) << "one text, and nothing of a job";
    EXPECT_EQ(second.exportReads, 0u) << "the refused export reads nothing";
    EXPECT_FALSE(other.exists()) << "and creates no file";
    expectTheExportKeptItsCodec(kSlot1, 0x41, 1);
    EXPECT_EQ(job.run(dll), 0) << "after the export, the next one runs";
}

TEST_F(CallsDuringExport, AnInfoRequestOrAShutdownLeavesTheExportsCodecOpen) {
    for (const char* what : {"info request", "shutdown"}) {
        SCOPED_TRACE(what);
        dll.getInfo();
        choose(kSlot1, false);
        control.clearLog();
        const bool info = std::string(what) == "info request";
        atFrameTwo(job, [&] {
            if (info)
                dll.getInfo();
            else
                dll.shutdown();
        });
        ASSERT_EQ(job.run(dll), 0) << "the export is not touched";
        expectTheExportKeptItsCodec(kSlot1, 0x41, 1);
        const std::set<uint32_t> open = leftOpen();
        EXPECT_EQ(open.size(), info ? 4u : 0u) << "the catalogue's new handles, one per slot, or none after the shutdown";
    }
}

// A listing rebuilds the audio catalogue, which walks every driver; the
// conversion stream's own driver instance stays the stream's.
TEST_F(CallsDuringExport, ListingsLeaveTheConversionStreamsDriverAlone) {
    choose(kSlot1, true);
    atFrameTwo(job, [&] {
        dll.videoListing();
        dll.audioListing();
    });
    ASSERT_EQ(job.run(dll), 0);
    const testacm::Stats st = acm.stats();
    EXPECT_EQ(st.driverOpens, st.driverCloses) << "every instance of the driver opened was closed";
    EXPECT_EQ(st.streamOpens, 1u);
    EXPECT_EQ(st.streamCloses, 1u);
    EXPECT_GT(readFile(file.path()).audioChunks, 0u) << "the converted audio reached the file";
    expectTheExportKeptItsCodec(kSlot1, 0x41, 1);
}

// A state request choosing another codec during the analysis pass: the
// export pass still runs the codec the job took, with its second-pass state;
// the next export runs the new codec.
TEST_F(CallsDuringExport, AStateRequestDuringTheAnalysisPassChangesOnlyTheNextExport) {
    choose(kSlot1, false);
    job.twoPass = true;
    atFrameTwo(job, [&] { choose(kSlot2, false); }, true);
    ASSERT_EQ(job.run(dll), 0);
    expectTheExportKeptItsCodec(kSlot1, 0x41, 2);

    job.duringFrame = nullptr;
    control.clearLog();
    ASSERT_EQ(job.run(dll), 0);
    expectTheExportKeptItsCodec(kSlot2, 0x42, 2);
}

// A host's user-interface thread calls while a worker thread exports: the
// calls wait for each other, the export keeps what it took, and the choices
// made meanwhile (the other codec, then this one, in turn) are what the next
// export takes.
TEST_F(CallsDuringExport, CallsFromAnotherThreadWhileAnExportRuns) {
    choose(kSlot1, true);
    const std::vector<uint8_t> choices[2] = {choiceBlob(kSlot2, true), choiceBlob(kSlot1, true)};
    job.frames = 200;
    job.width = 160;
    job.height = 120;
    // A host that takes its time with each frame, so that the calls below
    // fall inside the export; they begin once the export has read a frame,
    // and so has taken its choice. Halfway, the host waits until both codecs
    // have been chosen once more and a second export has been tried (for 20
    // seconds at the most).
    std::atomic<bool> reading{false}, secondTried{false};
    std::atomic<int> changes{0};
    job.duringFrame = [&](uint32_t n, bool) {
        reading = true;
        Sleep(3);
        for (int waited = 0; n == job.frames / 2 && (changes < 2 || !secondTried) && waited < 20000; ++waited)
            Sleep(1);
    };
    TempPath otherFile("during-other-thread");
    ExportJob second;
    second.path = otherFile.path();
    int32_t secondResult = -1;
    std::atomic<bool> done{false};
    int32_t result = -1;
    std::thread worker([&] {
        result = job.run(dll);
        done = true;
    });
    while (!reading && !done) Sleep(1);
    int calls = 0;
    while (!done) {
        switch (calls++ % 7) {
        case 0: dll.getInfo(); break;
        case 1: dll.videoListing(); break;
        case 2: dll.audioListing(); break;
        case 3:
            dll.setState(choices[changes % 2]);
            ++changes;
            break;
        case 4: dll.queryState(); break;
        case 5: dll.shutdown(); break;
        default:
            if (!secondTried) secondResult = second.run(dll);
            secondTried = true;
            break;
        }
    }
    worker.join();
    ASSERT_EQ(result, 0);
    EXPECT_GT(changes, 1) << "both codecs were chosen while the export ran";
    EXPECT_EQ(secondResult, 4) << "a second export from another thread is refused";
    EXPECT_EQ(second.exportReads, 0u);
    EXPECT_FALSE(otherFile.exists());
    expectTheExportKeptItsCodec(kSlot1, 0x41, 1);
    const testacm::Stats st = acm.stats();
    EXPECT_EQ(st.driverOpens, st.driverCloses);
    EXPECT_EQ(st.streamOpens, st.streamCloses);

    // The last choice made meanwhile is what the next export takes (after
    // the host has asked for the info again, as the shutdowns closed the
    // catalogue's handles).
    const bool secondLast = changes % 2 == 1;
    dll.getInfo();
    job.duringFrame = nullptr;
    job.frames = 6;
    control.clearLog();
    ASSERT_EQ(job.run(dll), 0);
    expectTheExportKeptItsCodec(secondLast ? kSlot2 : kSlot1, secondLast ? 0x42 : 0x41, 1);
}

// Two threads of a host calling at once (an interface thread and a worker,
// say): each call runs whole before the next begins, so that a listing
// never sees a catalogue half rebuilt by an info request, and the state
// query hands out a blob that one of the state requests set.
TEST_F(CallsDuringExport, CallsFromTwoThreadsWaitForEachOther) {
    const std::vector<uint8_t> blobs[2] = {choiceBlob(kSlot1, true), choiceBlob(kSlot2, true)};
    dll.setState(blobs[0]);
    const std::vector<std::string> videoRows = dll.videoListing(), audioRows = dll.audioListing();
    ASSERT_EQ(videoRows.size(), 3u) << "the two scripted codecs and uncompressed video";
    ASSERT_GT(audioRows.size(), 3u);

    struct Seen {
        int videoRowsWrong = 0, audioRowsWrong = 0, blobsWrong = 0;
    };
    auto host = [&](int first, Seen& seen) {
        for (int round = 0; round < 6; ++round) {
            dll.getInfo();
            if (dll.videoListing() != videoRows) ++seen.videoRowsWrong;
            dll.setState(blobs[(first + round) % 2]);
            if (dll.audioListing() != audioRows) ++seen.audioRowsWrong;
            const std::vector<uint8_t> blob = dll.queryState();
            if (blob != blobs[0] && blob != blobs[1]) ++seen.blobsWrong;
        }
    };
    Seen mine, theirs;
    std::thread other([&] { host(1, theirs); });
    host(0, mine);
    other.join();
    for (const Seen* s : {&mine, &theirs}) {
        EXPECT_EQ(s->videoRowsWrong, 0) << "video listings with other rows";
        EXPECT_EQ(s->audioRowsWrong, 0) << "audio listings with other rows";
        EXPECT_EQ(s->blobsWrong, 0) << "state queries with a blob no state request set";
    }
}

} // namespace
