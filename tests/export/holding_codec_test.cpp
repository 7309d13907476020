// The export job with a codec that holds frames back (the test codec's
// hold): what is written and reported for each of its answers, the drain at
// the end and its bound; and codecs that hold nothing, whose chunks stay as
// they were.
#include "ScriptedCodecJob.h"

#include "video/FrameLayouts.h"

#include <string>
#include <vector>

namespace {

using riff::fcc;
using testcodec::kSlot1;

constexpr int kDrainPatience = 1024;

class HoldingCodec : public ScriptedCodecJob {
protected:
    void SetUp() override {
        ScriptedCodecJob::SetUp();
        script.fourcc = testcodec::fourcc('H', 'O', 'L', 'D');
        script.frameSizes[0] = 24;
        script.frameSizeCount = 1;
    }
    size_t compressCalls() const { return messages(ICM_COMPRESS).size(); }
    // The number of the input frame a chunk of the codec's came from; -1 for
    // a chunk too short to say.
    static int64_t inputOf(const ParsedFile& f, const riff::Chunk* c) {
        const std::vector<uint8_t> d = f.reader.data(*c);
        return d.size() < 4 ? -1 : static_cast<int64_t>(riff::rd32(d.data()));
    }
};

// Held answers are neither written nor reported; the frames come out after
// the host's last frame, each written and reported then, in order.
TEST_F(HoldingCodec, AHeldAnswerIsNotAChunkAndEveryDrainedFrameIsReported) {
    script.holdFrames = 3;
    apply();
    TempPath out("held");
    TestHost h(out);
    h.frames = 8;
    ASSERT_EQ(h.run(), 0);

    std::vector<HostEvent::Kind> kinds;
    for (const HostEvent& e : h.events)
        if (e.kind == HostEvent::ReadVideo || e.kind == HostEvent::FrameReport) kinds.push_back(e.kind);
    std::vector<HostEvent::Kind> want;
    for (int i = 0; i < 8; ++i) {
        want.push_back(HostEvent::ReadVideo);
        if (i >= 3) want.push_back(HostEvent::FrameReport);
    }
    want.push_back(HostEvent::ReadVideo);
    for (int i = 0; i < 3; ++i) want.push_back(HostEvent::FrameReport);
    EXPECT_EQ(kinds, want) << "no report for the three held answers, three after the host's end";
    for (const HostEvent& e : h.only(HostEvent::FrameReport)) {
        EXPECT_EQ(e.bytes, 24u);
        EXPECT_EQ(e.keyFrame, 1u);
    }
    EXPECT_EQ(h.count(HostEvent::Progress), 8u) << "the progress report stays one per frame read";

    ParsedFile f(out.path());
    ASSERT_TRUE(f.reader.ok());
    const std::vector<const riff::Chunk*> chunks = videoChunks(f);
    ASSERT_EQ(chunks.size(), 8u);
    for (size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(inputOf(f, chunks[i]), static_cast<int64_t>(i)) << "chunk " << i << " is frame " << i;
    EXPECT_EQ(f.avi.mainHeader.totalFrames, 8u);
    EXPECT_EQ(compressCalls(), 8u + 3u) << "one call per frame and one per held frame";
}

// The host may end the audio first: the frames read until then still all
// reach the file.
TEST_F(HoldingCodec, TheHostEndingTheAudioFirstStillDrainsTheVideo) {
    script.holdFrames = 3;
    apply();
    TempPath out("audioend");
    TestHost h(out);
    h.frames = 10;
    h.audioReadLimit = 5;
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(h.count(HostEvent::ReadVideo), 6u);
    ParsedFile f(out.path());
    const std::vector<const riff::Chunk*> chunks = videoChunks(f);
    ASSERT_EQ(chunks.size(), 6u) << "the six frames given before the audio ended";
    for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(inputOf(f, chunks[i]), static_cast<int64_t>(i));
}

// A codec that keeps its frames: the drain stops after its bound of calls
// that give nothing, the job says how many frames are missing and fails, and
// the file is complete with what came out.
TEST_F(HoldingCodec, ACodecThatNeverLetsGoEndsTheJobWithinTheBoundAndSaysSo) {
    struct Case { uint32_t hold, frames; uint32_t written; };
    const Case cases[] = {{100, 20, 0}, {5, 20, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE("hold " + std::to_string(c.hold) + ", " + std::to_string(c.frames) + " frames");
        script.holdFrames = c.hold;
        script.release = testcodec::RELEASE_NEVER;
        apply();
        TempPath out("never");
        TestHost h(out);
        h.frames = c.frames;
        DebugTexts d;
        EXPECT_EQ(h.run(), 4) << "an export without all its frames is not a success";
        const uint32_t kept = c.frames - c.written;
        EXPECT_TRUE(d.contains("DoCompile: the codec kept back " + std::to_string(kept) + " of the " +
                               std::to_string(c.frames) + " frames it was given (nothing came out of " +
                               std::to_string(kDrainPatience) + " further calls); the file ends without them\n"));
        EXPECT_EQ(compressCalls(), c.frames + kDrainPatience);
        EXPECT_EQ(h.count(HostEvent::FrameReport), c.written);
        EXPECT_TRUE(fileClosed(out.path()));
        ParsedFile f(out.path());
        EXPECT_TRUE(f.reader.ok());
        EXPECT_TRUE(f.avi.problems.empty());
        EXPECT_EQ(videoChunks(f).size(), c.written);
        EXPECT_EQ(f.avi.mainHeader.totalFrames, c.written);
    }
}

// Codecs that hold nothing: a 0-byte answer after the first frame is a
// dropped frame (an empty chunk, never a key frame, whatever the codec
// said), a delayed frame's small placeholder chunk is written as it came,
// and nothing is called after the host's last frame.
TEST_F(HoldingCodec, CodecsThatHoldNothingKeepOneChunkPerFrameAndEmptyChunksAreNotKeyFrames) {
    struct Case { const char* what; std::vector<uint32_t> sizes; };
    const Case cases[] = {
        {"a dropped frame", {100, 0, 37}},
        {"a placeholder for a delayed frame", {500, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.frameSizeCount = static_cast<uint32_t>(c.sizes.size());
        for (size_t i = 0; i < c.sizes.size(); ++i) script.frameSizes[i] = c.sizes[i];
        apply();
        TempPath out("nohold");
        TestHost h(out);
        h.frames = 6;
        ASSERT_EQ(h.run(), 0);
        EXPECT_EQ(compressCalls(), 6u);
        const std::vector<HostEvent> reports = h.only(HostEvent::FrameReport);
        ParsedFile f(out.path());
        const std::vector<const riff::Chunk*> chunks = videoChunks(f);
        const std::vector<uint32_t> flags = idx1VideoFlags(f);
        ASSERT_EQ(chunks.size(), 6u);
        ASSERT_EQ(reports.size(), 6u);
        ASSERT_EQ(flags.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            const uint32_t size = c.sizes[i % c.sizes.size()];
            const uint32_t key = size != 0 ? 1 : 0;
            EXPECT_EQ(chunks[i]->size, size) << "chunk " << i;
            EXPECT_EQ(reports[i].bytes, size) << "report " << i;
            EXPECT_EQ(reports[i].keyFrame, key) << "report " << i;
            EXPECT_EQ(flags[i], key ? 0x10u : 0u) << "idx1 entry " << i;
        }
    }
}

// Past RIFF 0 the standard indexes carry the key flags: an empty chunk is
// never a key frame there either. Frames of 64 MiB take the file past the
// first RIFF chunk's limit in 35 frames.
TEST_F(HoldingCodec, AnEmptyChunkIsNotAKeyFrameInTheStandardIndexes) {
    constexpr uint32_t kBig = 64u << 20;
    TempPath out("bigdrop");
    ULARGE_INTEGER freeBytes = {};
    const std::string dir = out.path().substr(0, out.path().find_last_of('\\') + 1);
    if (!GetDiskFreeSpaceExA(dir.c_str(), &freeBytes, nullptr, nullptr) || freeBytes.QuadPart < (4ull << 30))
        GTEST_SKIP() << "fewer than 4 GiB free for a file of 2.3 GiB";
    script.frameSizes[0] = kBig;
    script.frameSizes[1] = 0;
    script.frameSizeCount = 2;
    apply();
    TestHost h(out);
    h.audio = false;
    h.frames = 72;
    ASSERT_EQ(h.run(), 0);
    ParsedFile f(out.path());
    ASSERT_TRUE(f.reader.ok());
    ASSERT_GE(f.avi.riffs.size(), 2u) << "the file goes past RIFF 0";
    size_t entries = 0, empty = 0;
    for (const riff::Chunk* ix : f.avi.indexChunks()) {
        const riff::StandardIndex si = riff::StandardIndex::parse(f.reader.data(*ix));
        if ((si.chunkId & 0xFFFF) != (fcc("00dc") & 0xFFFF)) continue;
        for (const riff::StandardIndexEntry& e : si.entries) {
            ++entries;
            const bool keyFrame = (e.size & 0x80000000u) == 0;
            if ((e.size & 0x7FFFFFFF) == 0) {
                ++empty;
                EXPECT_FALSE(keyFrame) << "video entry " << entries - 1 << " is empty";
            } else {
                EXPECT_TRUE(keyFrame) << "video entry " << entries - 1;
            }
        }
    }
    EXPECT_EQ(entries, 72u) << "every video chunk in the standard indexes";
    EXPECT_EQ(empty, 36u);
}

// The compressor's side: a 0-byte answer before the codec's first frame is
// held, the drain gives the held frames out, and a new sequence starts with
// nothing held.
TEST_F(HoldingCodec, TheCompressorCountsHeldFramesUntilTheDrainGivesThemOut) {
    script.holdFrames = 2;
    apply();
    VideoSequenceCompressor vc;
    ASSERT_TRUE(vc.prepare(kSlot1, nullptr, 16, 8, 25, 1, kCompressionYUY2, 16, nullptr, 0, CodecPass::SinglePass,
                           VideoSequenceCompressor::kUnknownFrameCount, kSlot1));
    std::vector<uint8_t> frame(16 * 8 * 2);
    bool key = false;
    uint32_t size = 99;
    for (int n = 0; n < 2; ++n) {
        frame[0] = static_cast<uint8_t>(n);
        EXPECT_EQ(vc.compressFrame(frame.data(), &key, &size), nullptr) << "frame " << n << " is held";
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(vc.framesHeld(), n + 1);
    }
    frame[0] = 2;
    const void* data = vc.compressFrame(frame.data(), &key, &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(riff::rd32(static_cast<const uint8_t*>(data)), 0u) << "the codec gives out frame 0";
    EXPECT_EQ(vc.framesHeld(), 2) << "still two held";
    for (uint32_t n = 1; n <= 2; ++n) {
        data = vc.drainFrame(frame.data(), &key, &size);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(riff::rd32(static_cast<const uint8_t*>(data)), n);
        EXPECT_EQ(vc.framesHeld(), 2 - static_cast<int32_t>(n));
    }
    vc.finish();
    ASSERT_TRUE(
        vc.prepare(kSlot1, nullptr, 16, 8, 25, 1, kCompressionYUY2, 16, nullptr, 0, CodecPass::SinglePass, 7, kSlot1));
    EXPECT_EQ(vc.framesHeld(), 0) << "a new sequence holds nothing";
    vc.finish();
    int32_t announced = -1;
    for (const testcodec::LogEntry& e : control.logOf(kSlot1))
        if (e.msg == ICM_COMPRESS_FRAMES_INFO && e.byteCount >= 28) announced = static_cast<int32_t>(riff::rd32(&e.bytes[24]));
    EXPECT_EQ(announced, 7) << "prepare announces the frame count it is given";
}

} // namespace
