// Compressed exports through the whole DLL: the codec chosen with a settings
// blob handed over by FLOUT_SETSTATE, as a host does, and the jobs run by
// FLOUT_COMPILE against the scriptable test codec.
#include "PluginHost.h"
#include "ScriptedCodecs.h"

#include "common/LittleEndian.h"
#include "common/RiffReader.h"

using namespace video_test;
using testcodec::ACCEPT_RGB24;
using testcodec::ACCEPT_YUY2;
using testcodec::kSlot1;

namespace {

// Loads the plug-in DLL against a scripted test codec, runs an export job through it, and then
// compares three witnesses: the job's return value and counters, the messages the codec logged,
// and the AVI file read back with the RIFF reader. Order matters, because the codec has to be
// scripted before the DLL is loaded, and the log is cleared once the settings blob is in, so later
// checks see only what came after. Export holds the DLL and the loading step; TwoPass builds on it
// with a prepared two-pass YUY2 job. The results seen here are 0 for a finished export, 2 for one
// stopped after the analysis and 4 for a codec failure or refusal.
constexpr uint32_t kKeyFrame = 0x10;

class Export : public ScriptedCodecs {
protected:
    // The plug-in is loaded after the codec is scripted, so that its
    // enumeration sees the script.
    void load(const Script& s, const std::vector<uint8_t>& blob) {
        script(kSlot1, s);
        dll.reset(new PluginDll());
        ASSERT_TRUE(dll->ok()) << "cannot load " << FLOUT_DLL;
        dll->getInfo();
        dll->setState(blob);
        control.clearLog();
    }
    void TearDown() override {
        // The DLL goes first, so that it is unloaded while the scripted codec of the base class is
        // still in place.
        dll.reset();
        ScriptedCodecs::TearDown();
    }
    std::vector<LogEntry> log() const { return control.logOf(kSlot1); }

    std::unique_ptr<PluginDll> dll;
};

// Picks the payload of every ICM_SETSTATE out of the log in the order sent, so front() is the
// first state the codec was given after load cleared the log. The bytes are copied and outlive the
// log.
std::vector<std::vector<uint8_t>> setStates(const std::vector<LogEntry>& log) {
    std::vector<std::vector<uint8_t>> out;
    for (const LogEntry& e : log)
        if (e.msg == ICM_SETSTATE) out.emplace_back(e.bytes, e.bytes + e.byteCount);
    return out;
}

TEST_F(Export, TheBlobsFourccSelectsTheCodecForTheHost) {
    load(accepting(ACCEPT_RGB24 | ACCEPT_YUY2), selectionBlob(kSlot1));
    uint32_t layouts = 0;
    EXPECT_EQ(dll->videoDescription(&layouts), "Scriptable test codec 1");
    // The value is a set of bits: 1 for RGB and 4 for YUY2, the same numbers that
    // ExportJob::layout takes, so 1 + 4 = 5.
    EXPECT_EQ(layouts, 5u) << "the selection's accepted layouts, RGB and YUY2";
    uint32_t row = 0;
    std::vector<std::string> rows = dll->videoListing(&row);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], "Test codec 1");
    EXPECT_EQ(rows[1], "Uncompressed Video");
    EXPECT_EQ(row, 0u);
}

TEST_F(Export, AFailingFrameEndsTheExportWithAValidFileUpToTheFrameBefore) {
    Script s = accepting(ACCEPT_RGB24);
    // Frames count from 0, so frames 0 to 4 are written and frame 5 is read but never stored. That
    // is why six reads go with five reports, five index entries and a stream length of 5.
    s.failFrame = 5;
    const uint32_t sizes[] = {16, 40, 24};
    std::memcpy(s.frameSizes, sizes, sizeof sizes);
    // The three sizes repeat over the frames: 16, 40, 24, 16, 40 for frames 0 to 4. The uneven
    // sizes make a report or chunk that is paired with the wrong frame show up.
    s.frameSizeCount = 3;
    load(s, selectionBlob(kSlot1));
    TempPath file("video-fail");
    ExportJob job;
    job.path = file.path();
    job.audio = true;
    job.frames = 10;
    EXPECT_EQ(job.run(*dll), 4) << "the codec failed frame 5";
    EXPECT_EQ(job.exportReads, 6u) << "frames 0 to 5 were read; the loop stopped at the failure";
    ASSERT_EQ(job.reports.size(), 5u) << "only written chunks are reported";
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(job.reports[i].sizeWord, 20u);
        EXPECT_EQ(job.reports[i].keyFrame, 1u);
        EXPECT_EQ(job.reports[i].bytes, sizes[i % 3]);
    }
    EXPECT_EQ(only(log(), ICM_COMPRESS_END).size(), 1u) << "the failed job still ends the compression";

    ASSERT_TRUE(file.exists()) << "the file is finalised with what was written";
    riff::FileSource src(file.path());
    riff::Reader reader(src);
    ASSERT_TRUE(reader.ok()) << reader.problems().front();
    riff::AviFile avi(reader);
    ASSERT_TRUE(avi.problems.empty()) << avi.problems.front();
    ASSERT_EQ(avi.streams.size(), 2u);
    EXPECT_EQ(avi.streams[0].header.handler, kSlot1) << "strh fccHandler is the codec's output FourCC";
    EXPECT_EQ(avi.streams[0].header.length, 5u);
    EXPECT_EQ(avi.mainHeader.totalFrames, 5u);
    const std::vector<uint8_t> strf = reader.data(*avi.streams[0].strf);
    // 40 bytes are a bare BITMAPINFOHEADER, with no palette behind it; biCompression lies at
    // offset 16 in it.
    ASSERT_EQ(strf.size(), 40u);
    EXPECT_EQ(le::u32(strf.data(), 16), kSlot1) << "biCompression of the codec's format";

    std::vector<std::vector<uint8_t>> frames;
    // The job has audio too, so the data chunks of both streams are mixed here; 00dc keeps the
    // compressed video of stream 0.
    for (const riff::Chunk* c : avi.dataChunks())
        if (c->id == riff::fcc("00dc")) frames.push_back(reader.data(*c));
    ASSERT_EQ(frames.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(frames[i].size(), sizes[i % 3]);
        // The test codec starts each frame with its number and then its own FourCC, 4 bytes each,
        // which fit even the smallest scripted frame of 16 bytes. This proves the order and origin
        // of a chunk, not just its size.
        EXPECT_EQ(le::u32(frames[i].data(), 0), i) << "chunk " << i << " is the codec's frame " << i;
        EXPECT_EQ(le::u32(frames[i].data(), 4), kSlot1);
    }
    ASSERT_NE(avi.idx1, nullptr);
    uint32_t videoEntries = 0;
    for (const riff::LegacyEntry& e : riff::parseIdx1(reader.data(*avi.idx1))) {
        if (e.chunkId != riff::fcc("00dc")) continue;
        ++videoEntries;
        EXPECT_EQ(e.flags & kKeyFrame, kKeyFrame);
    }
    EXPECT_EQ(videoEntries, 5u);
}

TEST_F(Export, AOnePassJobStartsFromTheSinglePassState) {
    // The three byte groups in the blob are the states for a single pass, a first pass and a
    // second pass. Each has its own value, so the logged bytes tell which one the plug-in chose.
    load(withState(accepting(ACCEPT_RGB24), 4, 0), selectionBlob(kSlot1, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}));
    TempPath file("video-single");
    ExportJob job;
    job.path = file.path();
    job.frames = 3;
    ASSERT_EQ(job.run(*dll), 0);
    const auto states = setStates(log());
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), (std::vector<uint8_t>{1, 1, 1, 1}));
    EXPECT_EQ(only(log(), ICM_COMPRESS).size(), 3u);
    const std::vector<LogEntry> frames = only(log(), ICM_COMPRESS_FRAMES_INFO);
    ASSERT_EQ(frames.size(), 1u);
    // 1,000,000 microseconds / 25 frames = 40000.
    EXPECT_EQ(le::u32(frames[0].bytes, 44), 40000u) << "microseconds per frame of the stream's 25/1";
}

class TwoPass : public Export {
protected:
    void SetUp() override {
        // The base set-up has to run before load, which scripts the codec. The codec accepts YUY2
        // alone, hence layout 4 below; a test may still change the job before it calls run.
        Export::SetUp();
        load(withState(accepting(ACCEPT_YUY2), 4, 0),
             selectionBlob(kSlot1, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}));
        job.path = file.path();
        job.layout = 4;
        job.frames = 6;
        job.twoPass = true;
    }
    TempPath file{"video-twopass"};
    ExportJob job;
};

TEST_F(TwoPass, StoppedDuringTheAnalysisGivesTwoAndNoFile) {
    // An analysis that ends with 2 makes the whole job return 2 without starting the export,
    // whereas 5, in the next test, lets it go on.
    job.analysisEnd = 2;
    EXPECT_EQ(job.run(*dll), 2);
    EXPECT_EQ(job.analysisReads, 6u) << "the pass feeds every frame to the codec once";
    EXPECT_EQ(job.exportReads, 0u);
    EXPECT_FALSE(file.exists());
    const std::vector<LogEntry> l = log();
    EXPECT_EQ(only(l, ICM_COMPRESS).size(), 6u);
    EXPECT_EQ(only(l, ICM_COMPRESS_BEGIN).size(), 1u);
    EXPECT_EQ(only(l, ICM_COMPRESS_END).size(), 1u) << "the analysis pass is finished";
    const auto states = setStates(l);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), (std::vector<uint8_t>{2, 2, 2, 2})) << "the first pass runs with firstPassState";
}

TEST_F(TwoPass, EndedWithFiveGoesOnToTheExportFromTheFirstFrame) {
    job.analysisEnd = 5;
    EXPECT_EQ(job.run(*dll), 0);
    EXPECT_EQ(job.analysisReads, 6u);
    EXPECT_EQ(job.exportReads, 6u);
    EXPECT_EQ(job.deliveredFrames, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}))
        << "the export reads the frames again from the first";
    ASSERT_EQ(job.reports.size(), 6u);

    const std::vector<LogEntry> l = log();
    const int firstBegin = indexOf(l, ICM_COMPRESS_BEGIN);
    const int firstEnd = indexOf(l, ICM_COMPRESS_END);
    // The search starts behind the first end, so it cannot find the first begin again. A firstEnd
    // of -1 would wrap to a start at 0, and the assertions below then stop the test.
    const int secondBegin = indexOf(l, ICM_COMPRESS_BEGIN, static_cast<size_t>(firstEnd) + 1);
    ASSERT_GE(firstBegin, 0);
    ASSERT_GT(firstEnd, firstBegin);
    ASSERT_GT(secondBegin, firstEnd) << "two separate sequences";
    EXPECT_EQ(only(l, ICM_COMPRESS_END).size(), 2u);
    // prepare sets the pass's state right before it queries the codec.
    std::vector<std::vector<uint8_t>> passStates;
    // Starts at 1 because each step looks back one entry. Only a state sent directly before a
    // query counts, so states set at other moments do not disturb the count of two.
    for (size_t i = 1; i < l.size(); ++i)
        if (l[i].msg == ICM_COMPRESS_QUERY && l[i - 1].msg == ICM_SETSTATE)
            passStates.emplace_back(l[i - 1].bytes, l[i - 1].bytes + l[i - 1].byteCount);
    ASSERT_EQ(passStates.size(), 2u);
    EXPECT_EQ(passStates[0], (std::vector<uint8_t>{2, 2, 2, 2}));
    EXPECT_EQ(passStates[1], (std::vector<uint8_t>{3, 3, 3, 3})) << "the second pass runs with secondPassState";

    riff::FileSource src(file.path());
    riff::Reader reader(src);
    riff::AviFile avi(reader);
    ASSERT_TRUE(reader.ok() && avi.problems.empty());
    EXPECT_EQ(avi.mainHeader.totalFrames, 6u) << "only the export's frames are written";
}

TEST_F(TwoPass, OnRgbFailsWithFourBeforeReadingAFrame) {
    // Replaces the YUY2 layout from SetUp with RGB, which the scripted codec does not accept. The
    // job has to notice this before the analysis, so there are no reads, no begin message and no
    // file.
    job.layout = 1;
    EXPECT_EQ(job.run(*dll), 4);
    EXPECT_EQ(job.analysisReads + job.exportReads, 0u);
    EXPECT_TRUE(job.deliveredFrames.empty());
    EXPECT_FALSE(file.exists());
    EXPECT_EQ(only(log(), ICM_COMPRESS_BEGIN).size(), 0u) << "the codec was not started";
}

TEST_F(Export, KeyFlagsInTheFileFollowTheCodec) {
    Script s = accepting(ACCEPT_RGB24);
    // The codec now delivers its frames without the key frame flag, and that must reach both the
    // reports and the idx1 flags. The plug-in may not mark frames as key frames on its own
    // account.
    s.clearKeyFrame = 1;
    load(s, selectionBlob(kSlot1));
    TempPath file("video-delta");
    ExportJob job;
    job.path = file.path();
    job.frames = 4;
    ASSERT_EQ(job.run(*dll), 0);
    for (const FrameReport& r : job.reports) EXPECT_EQ(r.keyFrame, 0u);
    riff::FileSource src(file.path());
    riff::Reader reader(src);
    riff::AviFile avi(reader);
    ASSERT_TRUE(reader.ok() && avi.problems.empty());
    for (const riff::LegacyEntry& e : riff::parseIdx1(reader.data(*avi.idx1)))
        if (e.chunkId == riff::fcc("00dc")) {
            EXPECT_EQ(e.flags & kKeyFrame, 0u);
        }
}

TEST_F(Export, APaletteInTheCodecsFormatGoesIntoTheStreamFormat) {
    Script s = accepting(ACCEPT_RGB24);
    s.paletteEntries = 4;
    load(s, selectionBlob(kSlot1));
    TempPath file("video-palette");
    ExportJob job;
    job.path = file.path();
    job.frames = 2;
    ASSERT_EQ(job.run(*dll), 0);
    riff::FileSource src(file.path());
    riff::Reader reader(src);
    riff::AviFile avi(reader);
    ASSERT_TRUE(reader.ok() && avi.problems.empty());
    const std::vector<uint8_t> strf = reader.data(*avi.streams[0].strf);
    ASSERT_EQ(strf.size(), 40u + 4 * 4) << "the header and four palette entries";
    // Entries are 4 bytes in the order blue, green, red, reserved. Entry 3 starts at 40 + 12 = 52,
    // so its green byte is at 53.
    EXPECT_EQ(strf[40 + 4 * 3 + 1], 9) << "palette entry 3 as the codec gave it (green 3 x 3)";
}

} // namespace
