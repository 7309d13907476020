// Small files written by AVIOutputFile through the real file calls, read
// back with the RIFF structure reader: the layout of a file that fits one
// RIFF chunk, its headers, placeholders, padding, legacy index and chunks,
// and the stream objects' completion of their headers.
#include "WriterProbe.h"
#include "WriterSetup.h"

#include "avi/AVIOutputFile.h"
#include "common/LittleEndian.h"
#include "common/RiffReader.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

using riff::fcc;

namespace {

// GetTempPathA ends the folder with a backslash, so the name is appended as it is. The names are
// fixed: a later run writes over a file left by an earlier one, and tests that share a name must
// not run at the same time.
std::string tempPath(const char* name) {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + name;
}

bool fileExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A file that is missing gives 0, the same as an empty one. The high half is widened to 64 bits
// before the shift, which a 32-bit value could not take.
uint64_t fileSizeOf(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return 0;
    return (uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

// One chunk to write. Its position in the plan matters too: it seeds the chunk's data and is its
// expected place in the legacy index.
struct PlannedChunk {
    int stream;  // 0 video, 1 audio
    uint32_t size;
    bool key;
};

// Chunk data that tells chunks apart: byte i of chunk n is n * 31 + i.
std::vector<uint8_t> chunkBytes(size_t n, uint32_t size) {
    std::vector<uint8_t> b(size);
    // The cast keeps the low 8 bits: chunk 3 starts at 93, reaches 255 at byte 162 and goes on
    // from 0. Chunks 256 apart in a plan would hold the same bytes.
    for (uint32_t i = 0; i < size; ++i) b[i] = uint8_t(n * 31 + i);
    return b;
}

// Writes the plan in order through the stream objects, so that chunk n of the file can be compared
// with chunkBytes(n, size). Each video chunk counts as one frame; audio passes 0 samples, as its
// length is worked out from bytes.
void writeChunks(AVIOutputFile& f, const std::vector<PlannedChunk>& plan) {
    for (size_t n = 0; n < plan.size(); ++n) {
        const std::vector<uint8_t> data = chunkBytes(n, plan[n].size);
        const uint32_t flags = plan[n].key ? 0x10 : 0;
        if (plan[n].stream == 0)
            f.videoStream->write(flags, data.data(), plan[n].size, 1);
        else
            f.audioStream->write(flags, data.data(), plan[n].size, 0);
    }
}

// Writes a complete file and checks that finalize reports success.
void writeFile(const std::string& path, const StreamSetup& setup,
               const std::vector<PlannedChunk>& plan, int interleaved = 1) {
    // The streams must be set up before _init, which composes the headers from them. An ASSERT
    // that fails here leaves only this function: a caller that must stop as well has to check for
    // the failure itself. The writer is destroyed on return, before a test opens the file to read
    // it.
    AVIOutputFile f;
    setupStreams(f, setup);
    ASSERT_EQ(f._init(path.c_str(), setup.width, setup.height, 1, setup.audio ? 1 : 0, 100000,
                      interleaved),
              1);
    writeChunks(f, plan);
    ASSERT_EQ(f.finalize(), 1);
}

// The caller must make sure that at + n lies within v; nothing here checks it.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
    return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
}

// Also true for an empty vector, so a test that needs the bytes to exist has to check their size
// as well.
bool allZero(const std::vector<uint8_t>& v) {
    for (uint8_t b : v)
        if (b) return false;
    return true;
}

// ------------------------------------------------------------------ one RIFF

class SingleRiffFile : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so each one reads a freshly written file. A fatal
    // failure inside writeFile counts against the test, and googletest then skips the test body.
    void SetUp() override {
        path = tempPath("avi_layout_single.avi");
        setup.width = 32;
        setup.height = 16;
        setup.rate = 30000;
        setup.scale = 1001;
        // Video frames of 32 x 16 x 3 bytes; audio chunks of odd and even
        // sizes, the second not a key frame; frames alternating key and not.
        plan = {{0, 1536, true}, {1, 7057, true}, {0, 1536, false}, {1, 4000, false},
                {0, 1200, true}, {1, 3, true},    {0, 1536, false}};
        writeFile(path, setup, plan);
    }
    void TearDown() override { DeleteFileA(path.c_str()); }

    std::string path;
    StreamSetup setup;
    std::vector<PlannedChunk> plan;
};

TEST_F(SingleRiffFile, IsOneWellFormedRiffChunk) {
    riff::FileSource src(path);
    ASSERT_TRUE(src.isOpen());
    riff::Reader r(src);
    for (const std::string& p : r.problems()) ADD_FAILURE() << p;
    ASSERT_EQ(r.chunks().size(), 1u) << "data that fits RIFF 0 gives no AVIX chunk";
    const riff::Chunk& r0 = r.chunks()[0];
    EXPECT_EQ(r0.type, fcc("AVI "));
    // The file grows ahead of the data while it is written, so an end beyond RIFF 0 would mean
    // that finalize left some of that growth behind.
    EXPECT_EQ(r0.end(), src.size()) << "the file ends with RIFF 0; the growth is cut off";

    // RIFF 0 holds hdrl, the padding, movi and idx1, in this order.
    ASSERT_EQ(r0.children.size(), 4u);
    EXPECT_EQ(r0.children[0].name(), "LIST:hdrl");
    EXPECT_EQ(r0.children[1].name(), "JUNK");
    EXPECT_EQ(r0.children[2].name(), "LIST:movi");
    EXPECT_EQ(r0.children[3].name(), "idx1");
    EXPECT_EQ(r0.children[2].offset % 2048, 0u) << "movi begins on a 2,048-byte boundary";
    EXPECT_EQ(r0.children[3].end(), r0.end()) << "RIFF 0 size = end of idx1 - 8";

    // hdrl: avih, the switch, the two strl lists and odml of the copy shown,
    // and the cover of the other copy when the first is shown.
    const riff::Chunk& hdrl = r0.children[0];
    // The number of children tells which copy of the stream lists is shown: 6 for the first, as
    // the cover of the second is then a chunk of its own, and 5 for the second, as the switch
    // swallows everything before it. Either is a valid result.
    ASSERT_GE(hdrl.children.size(), 5u);
    ASSERT_LE(hdrl.children.size(), 6u);
    EXPECT_EQ(hdrl.children[0].name(), "avih");
    EXPECT_EQ(hdrl.children[1].name(), "JUNK") << "the switch between the two copies";
    EXPECT_EQ(hdrl.children[2].name(), "LIST:strl");
    EXPECT_EQ(hdrl.children[3].name(), "LIST:strl");
    EXPECT_EQ(hdrl.children[4].name(), "LIST:odml");
    // From the header of the first strl to the end of odml, the full length of one copy. In the
    // file the switch header comes first, then copy one, the 8-byte header of the cover, and copy
    // two.
    const uint64_t copyBytes = hdrl.children[4].end() - hdrl.children[2].offset;
    if (hdrl.children.size() == 6) {
        EXPECT_EQ(hdrl.children[1].size, 0u) << "an empty switch shows the first copy";
        EXPECT_EQ(hdrl.children[5].name(), "JUNK");
        EXPECT_EQ(hdrl.children[5].size, copyBytes) << "the cover holds the second copy";
    } else {
        // With copies of 9,000 bytes, a switch of size 0 lets a reader walk into copy one and then
        // skip copy two as a JUNK chunk of 9,000. A switch of size 9,008 skips copy one and the
        // cover's header, and lands on copy two. The extra 8 bytes are that header.
        EXPECT_EQ(hdrl.children[1].size, copyBytes + 8) << "the switch covers the first copy";
    }
    // Children 2 and 3 are the video and the audio list of whichever copy is shown; both must have
    // the same three parts.
    for (int s = 2; s <= 3; ++s) {
        const riff::Chunk& strl = hdrl.children[s];
        ASSERT_EQ(strl.children.size(), 3u);
        EXPECT_EQ(strl.children[0].name(), "strh");
        EXPECT_EQ(strl.children[0].size, 56u);
        EXPECT_EQ(strl.children[1].name(), "strf");
        EXPECT_EQ(strl.children[2].name(), "JUNK")
            << "a file of one RIFF chunk keeps its index placeholders";
        EXPECT_EQ(strl.children[2].size, 4120u);
        EXPECT_TRUE(allZero(r.data(strl.children[2]))) << "the placeholder is all zero";
    }
}

// Checks the values known only once the last chunk is written, such as lengths, frame counts and
// largest chunks, next to those that pass through from the setup unchanged.
TEST_F(SingleRiffFile, HeadersCarryTheFinalValues) {
    riff::FileSource src(path);
    riff::Reader r(src);
    riff::AviFile avi(r);
    ASSERT_TRUE(avi.problems.empty());
    ASSERT_TRUE(avi.avih);
    EXPECT_EQ(avi.avih->size, 56u);
    const riff::MainHeader& m = avi.mainHeader;
    EXPECT_EQ(m.microSecPerFrame, 33367u) << "1001 * 1,000,000 / 30000, rounded";
    EXPECT_EQ(m.maxBytesPerSec, 0u);
    EXPECT_EQ(m.flags, 0x110u) << "has index, interleaved";
    // Counts the video chunks of the plan; the three audio chunks do not enter.
    EXPECT_EQ(m.totalFrames, 4u);
    EXPECT_EQ(m.streams, 2u);
    EXPECT_EQ(m.suggestedBufferSize, 1536u) << "the largest video chunk";
    EXPECT_EQ(m.width, 32u);
    EXPECT_EQ(m.height, 16u);
    // The four reserved values take up the last 16 of the 56 bytes.
    EXPECT_TRUE(allZero(slice(r.data(*avi.avih), 40, 16))) << "dwReserved";

    ASSERT_EQ(avi.streams.size(), 2u);
    const riff::StreamHeader& v = avi.streams[0].header;
    EXPECT_EQ(v.type, fcc("vids"));
    EXPECT_EQ(v.scale, 1001u);
    EXPECT_EQ(v.rate, 30000u);
    EXPECT_EQ(v.length, 4u) << "frames written";
    EXPECT_EQ(v.suggestedBufferSize, 1536u) << "the largest video chunk, not the job's value";
    EXPECT_EQ(v.quality, 0xFFFFFFFFu) << "the job's value is kept";
    // Entries 2 and 3 are the right and bottom edges of the frame rectangle, equal to width and
    // height when it starts at 0, 0.
    EXPECT_EQ(v.frame[2], 32);
    EXPECT_EQ(v.frame[3], 16);

    const riff::StreamHeader& a = avi.streams[1].header;
    EXPECT_EQ(a.type, fcc("auds"));
    EXPECT_EQ(a.scale, 4u) << "nBlockAlign";
    EXPECT_EQ(a.rate, 176400u) << "nAvgBytesPerSec";
    // The bytes are summed before the division: 11,060 / 4 is exactly 2,765. Dividing chunk by
    // chunk would give 1,764 + 1,000 + 0 = 2,764 and lose the remainders.
    EXPECT_EQ(a.length, (7057u + 4000u + 3u) / 4u) << "audio bytes / nBlockAlign, rounded down";
    EXPECT_EQ(a.suggestedBufferSize, 7057u) << "the largest audio chunk";
    EXPECT_EQ(a.sampleSize, 4u);

    EXPECT_EQ(r.data(*avi.streams[0].strf), videoFormatBytes(setup)) << "strf as supplied";
    EXPECT_EQ(r.data(*avi.streams[1].strf), audioFormatBytes(setup));

    ASSERT_TRUE(avi.dmlh);
    EXPECT_EQ(avi.dmlh->size, 248u);
    const std::vector<uint8_t> dmlh = r.data(*avi.dmlh);
    EXPECT_EQ(le::u32(dmlh.data(), 0), 4u) << "dwTotalFrames of all RIFF chunks";
    // Only the first 4 of the 248 bytes carry a value.
    EXPECT_TRUE(allZero(slice(dmlh, 4, 244)));
}

// Walks the movi list and idx1 side by side: entry n, chunk n and plan item n must agree on
// stream, size, flags, position and data.
TEST_F(SingleRiffFile, ChunksAndLegacyIndexMatchWhatWasWritten) {
    riff::FileSource src(path);
    riff::Reader r(src);
    riff::AviFile avi(r);
    const std::vector<const riff::Chunk*> chunks = avi.dataChunks();
    ASSERT_EQ(chunks.size(), plan.size());
    ASSERT_TRUE(avi.idx1);
    EXPECT_EQ(avi.idx1->size, 16u * plan.size());
    const std::vector<riff::LegacyEntry> idx = riff::parseIdx1(r.data(*avi.idx1));
    ASSERT_EQ(idx.size(), plan.size());
    // Legacy offsets count from the list type, which follows the 8 bytes of LIST and size. The
    // first chunk comes 4 bytes after that, so its entry reads 4 and not 12 or 0.
    const uint64_t moviData = avi.movis[0]->offset + 8;
    EXPECT_EQ(idx[0].offset, 4u) << "the first chunk follows the list type";
    for (size_t n = 0; n < plan.size(); ++n) {
        const riff::Chunk& c = *chunks[n];
        const uint32_t id = plan[n].stream == 0 ? fcc("00db") : fcc("01wb");
        EXPECT_EQ(c.id, id) << n;
        EXPECT_EQ(c.size, plan[n].size) << n;
        EXPECT_EQ(r.data(c), chunkBytes(n, plan[n].size)) << "chunk " << n << " data";
        // The size field leaves the pad out, so an odd chunk takes one byte more in the file than
        // its size says. In this plan the chunks of 7,057 and 3 bytes have one.
        if (c.size & 1) {
            EXPECT_EQ(r.padByte(c), 0) << "odd chunk " << n << " has a zero pad";
        }
        EXPECT_EQ(idx[n].chunkId, id) << n;
        EXPECT_EQ(idx[n].flags, plan[n].key ? 0x10u : 0u) << n;
        EXPECT_EQ(idx[n].offset, c.offset - moviData) << n;
        EXPECT_EQ(idx[n].length, plan[n].size) << n;
    }
    // The chunk after the odd one begins after its pad byte.
    EXPECT_EQ(chunks[2]->offset, chunks[1]->offset + 8 + 7057 + 1);
    // The index has to count the pad in its offsets, though not in its lengths: the two entries
    // lie 7,066 bytes apart, while the length stays 7,057.
    EXPECT_EQ(idx[2].offset - idx[1].offset, 8u + 7057u + 1u);
    EXPECT_EQ(avi.movis[0]->end(), avi.idx1->offset) << "movi ends with the last chunk's pad";
}

// ----------------------------------------------------------- header padding

TEST(HeaderPadding, FollowsTheHeaderSize) {
    const std::string path = tempPath("avi_layout_padding.avi");
    // Writes a file without audio whose video format has the given size, and returns where its
    // header list ends. That is the point from which the padding is measured.
    auto hdrlEnd = [&](int formatSize) {
        StreamSetup s;
        s.audio = false;
        s.videoFormatSize = formatSize;
        writeFile(path, s, {{0, 10, true}});
        riff::FileSource src(path);
        riff::Reader r(src);
        return r.chunks().at(0).children.at(0).end();
    };
    // The baseline: with a 40-byte format the header ends here, and each byte added to the format
    // moves the end by two.
    const uint64_t p40 = hdrlEnd(40);
    // Padding sizes: none, the largest that stays all zero, the smallest that
    // carries the text, the largest possible. The header region holds its
    // stream lists twice, so it ends on a multiple of 4 and so does the
    // padding.
    for (const int padding : {0, 4, 80, 84, 2044}) {
        // The header region holds the format twice (two copies of the
        // stream lists).
        const int formatSize = 40 + int((4096 * 2 - (p40 + 8 + padding) % 2048) % 2048) / 2;
        // The size solves (header end + 8 + padding) % 2048 == 0, the 8 being the JUNK header. If
        // p40 were 9,000 and padding 80, the sum 9,088 would lack 1,152 bytes to the next
        // boundary; half of that goes into each copy, giving a format of 616, and the header then
        // ends at 10,152. All terms are multiples of 4, so the half is even and strf needs no pad
        // byte, which would upset the sum.
        SCOPED_TRACE("padding " + std::to_string(padding) + ", format " +
                     std::to_string(formatSize));
        StreamSetup s;
        s.audio = false;
        s.videoFormatSize = formatSize;
        writeFile(path, s, {{0, 10, true}});
        riff::FileSource src(path);
        riff::Reader r(src);
        ASSERT_TRUE(r.ok());
        riff::AviFile avi(r);
        ASSERT_TRUE(avi.hdrl && avi.movis.at(0));
        const uint64_t p = avi.hdrl->end();
        ASSERT_EQ(p, p40 + 2 * (formatSize - 40)) << "strf grows the header region";
        // A JUNK header alone would fill the gap exactly here, but the writer leaves the chunk out
        // altogether. So movi follows the header list directly, and the boundary falls 8 bytes
        // into it.
        if (padding == 0) {
            EXPECT_EQ(avi.headerPadding, nullptr) << "no chunk when no padding is needed";
            EXPECT_EQ(avi.movis[0]->offset, p);
            EXPECT_EQ((p + 8) % 2048, 0u) << "movi then starts 8 short of a boundary";
            continue;
        }
        ASSERT_NE(avi.headerPadding, nullptr);
        EXPECT_EQ(avi.headerPadding->size, uint32_t(padding));
        EXPECT_EQ(avi.movis[0]->offset % 2048, 0u);
        const std::vector<uint8_t> d = r.data(*avi.headerPadding);
        // 80 and 84 stand on either side of the limit, one step of 4 apart, so a shift of the
        // limit in either direction fails the test.
        if (padding <= 80) {
            EXPECT_TRUE(allZero(d)) << "short padding is all zero";
        } else {
            const char text[] = "AVI OpenDML koriSpool plugin release";
            // sizeof counts the terminating zero, so the comparison covers it too, and the bytes
            // after it are checked separately for zero.
            ASSERT_GE(d.size(), sizeof text);
            EXPECT_EQ(std::memcmp(d.data(), text, sizeof text), 0)
                << "long padding starts with the text and its terminating zero";
            EXPECT_TRUE(allZero(slice(d, sizeof text, d.size() - sizeof text)));
        }
    }
    DeleteFileA(path.c_str());
}

// ------------------------------------------------------------- main header

TEST(MainHeader, FrameTimeAndFlags) {
    struct Case {
        uint32_t rate, scale;
        int interleaved;
        uint32_t microSec, flags;
    };
    // The frame time is scale * 1,000,000 / rate: 2,000,000 / 3 = 666,666.67 gives 666,667, where
    // truncation would give 666,666. MulDiv returns -1 for a divisor of 0, which reads as
    // 0xFFFFFFFF unsigned. An interleaved argument of 0 drops 0x100 from the flags and leaves the
    // index flag.
    const Case cases[] = {
        {25, 1, 1, 40000, 0x110},
        {30000, 1001, 0, 33367, 0x10},
        {3, 2, 1, 666667, 0x110},          // rounded to nearest
        {0, 1, 1, 0xFFFFFFFFu, 0x110},     // a rate of 0 as MulDiv gives it
    };
    const std::string path = tempPath("avi_layout_avih.avi");
    // Every pass rewrites the same path, so the reader objects are local to the pass and gone
    // before the next file is written.
    for (const Case& c : cases) {
        StreamSetup s;
        s.rate = c.rate;
        s.scale = c.scale;
        writeFile(path, s, {{0, 100, true}}, c.interleaved);
        riff::FileSource src(path);
        riff::Reader r(src);
        riff::AviFile avi(r);
        EXPECT_EQ(avi.mainHeader.microSecPerFrame, c.microSec) << c.rate << "/" << c.scale;
        EXPECT_EQ(avi.mainHeader.flags, c.flags) << c.interleaved;
    }
    DeleteFileA(path.c_str());
}

// ----------------------------------------------------------- stream objects

struct WrittenFile {
    // Holds copies of what was read, so a test can go on using it after the reader and its source
    // are gone.
    std::vector<uint8_t> strhVideo, strhAudio;
    riff::MainHeader main;
    size_t strlCount = 0;
    std::vector<riff::LegacyEntry> idx1;
};

// Asserts nothing: a stream or index that the file lacks leaves its vector empty. A test that
// reads at fixed offsets in a header relies on that header being there. Stream 0 is taken as video
// and stream 1 as audio.
WrittenFile readBack(const std::string& path) {
    WrittenFile w;
    riff::FileSource src(path);
    riff::Reader r(src);
    riff::AviFile avi(r);
    w.main = avi.mainHeader;
    w.strlCount = avi.streams.size();
    if (w.strlCount > 0 && avi.streams[0].strh) w.strhVideo = r.data(*avi.streams[0].strh);
    if (w.strlCount > 1 && avi.streams[1].strh) w.strhAudio = r.data(*avi.streams[1].strh);
    if (avi.idx1) w.idx1 = riff::parseIdx1(r.data(*avi.idx1));
    return w;
}

// A writer with the default streams set up, not yet opened.
class StreamObjects : public ::testing::Test {
protected:
    // The streams exist before the test body runs, so a test can change or remove them before it
    // calls open.
    StreamObjects() { setupStreams(f, StreamSetup{}); }
    // googletest calls this before it destroys the fixture, so f still exists here. The tests call
    // finalize first, as part of their normal course.
    void TearDown() override { DeleteFileA(path.c_str()); }

    int open(int hasAudio = 1) { return f._init(path.c_str(), 64, 48, 1, hasAudio, 100000, 1); }
    // Opens, writes the chunks and finalizes.
    void writeAll(const std::vector<PlannedChunk>& plan) {
        // As these checks leave only writeAll, the tests call it inside ASSERT_NO_FATAL_FAILURE,
        // which stops them before they read a file that was not completed.
        ASSERT_EQ(open(), 1);
        writeChunks(f, plan);
        ASSERT_EQ(f.finalize(), 1);
    }

    const std::string path = tempPath("avi_streams.avi");
    AVIOutputFile f;
};

// The two frame counts differ on purpose: the stream header never claims a length of 0, while the
// main header gives the true count. Offset 32 of the 56-byte stream header is dwLength.
TEST_F(StreamObjects, EmptyStreamsClaimOneUnit) {
    ASSERT_NO_FATAL_FAILURE(writeAll({}));
    const WrittenFile w = readBack(path);
    ASSERT_EQ(w.strhVideo.size(), 56u);
    ASSERT_EQ(w.strhAudio.size(), 56u);
    EXPECT_EQ(le::u32(w.strhVideo.data(), 32), 1u) << "no frames: dwLength 1";
    EXPECT_EQ(le::u32(w.strhAudio.data(), 32), 1u) << "no audio bytes: dwLength 1";
    EXPECT_EQ(w.main.totalFrames, 0u) << "avih counts the frames of RIFF 0";
    EXPECT_TRUE(w.idx1.empty());
}

TEST_F(StreamObjects, AudioLengthIsBytesOverBlockAlign) {
    ASSERT_NO_FATAL_FAILURE(writeAll({{1, 4608, true}, {1, 4609, true}}));
    const WrittenFile w = readBack(path);
    // The remainder of one byte is dropped from the length, though the chunk itself keeps it.
    EXPECT_EQ(le::u32(w.strhAudio.data(), 32), 2304u) << "9,217 / 4, rounded down";
    EXPECT_EQ(le::u32(w.strhVideo.data(), 32), 1u);
}

TEST_F(StreamObjects, VideoWriteWithZeroSamplesCountsNoFrame) {
    ASSERT_EQ(open(), 1);
    uint8_t frame[100] = {};
    f.videoStream->write(0x10, frame, 100, 1);
    // The last argument is the number of samples. With 0 the chunk is still stored and indexed,
    // but the frame count stays at 1 until the next write.
    f.videoStream->write(0x10, frame, 100, 0);
    f.videoStream->write(0x10, frame, 100, 1);
    EXPECT_EQ(f.videoStream->frames(), 2);
    ASSERT_EQ(f.finalize(), 1);
    const WrittenFile w = readBack(path);
    EXPECT_EQ(le::u32(w.strhVideo.data(), 32), 2u);
    EXPECT_EQ(w.idx1.size(), 3u) << "all three chunks are written and indexed";
}

TEST_F(StreamObjects, AudioWithoutFlagsIsNotAKeyFrame) {
    // The audio chunk comes first, so it is entry 0 of the index. Its flags must come through as
    // given, not be turned into a key frame because it is audio.
    ASSERT_NO_FATAL_FAILURE(writeAll({{1, 400, false}, {0, 100, true}, {0, 100, false}}));
    const WrittenFile w = readBack(path);
    ASSERT_EQ(w.idx1.size(), 3u);
    EXPECT_EQ(w.idx1[0].flags, 0u) << "an audio chunk written with flags 0";
    EXPECT_EQ(w.idx1[1].flags, 0x10u);
    EXPECT_EQ(w.idx1[2].flags, 0u);
}

TEST_F(StreamObjects, BlockAlignZeroGivesLengthOneAndScaleOneWithoutDividing) {
    std::vector<uint8_t> wfx = audioFormatBytes(StreamSetup{});
    // Offset 12 of the wave format is nBlockAlign, which serves both as the divisor for the length
    // and as dwScale. With 0 there, both fall back to 1.
    le::put16(wfx.data(), 12, 0);
    f.audioStream->setFormat(wfx.data(), int32_t(wfx.size()));
    ASSERT_EQ(open(), 1);
    uint8_t audio[1000] = {};
    f.audioStream->write(0, audio, 1000, 0);
    ASSERT_EQ(f.finalize(), 1);
    const WrittenFile w = readBack(path);
    EXPECT_EQ(le::u32(w.strhAudio.data(), 32), 1u);
    // Offset 20 is dwScale and offset 24 is dwRate; the first is replaced, the second still comes
    // from the format.
    EXPECT_EQ(le::u32(w.strhAudio.data(), 20), 1u) << "readers divide by dwScale: never 0";
    EXPECT_EQ(le::u32(w.strhAudio.data(), 24), 176400u) << "dwRate is still nAvgBytesPerSec";
}

TEST_F(StreamObjects, NoAudioDestroysTheAudioObject) {
    // Makes sure that the object was there to begin with, so that its absence below is the doing
    // of _init.
    ASSERT_TRUE(f.audioStream);
    ASSERT_EQ(open(0), 1);
    EXPECT_FALSE(f.audioStream) << "hasAudio 0 destroys the audio stream";
    uint8_t frame[10] = {};
    f.videoStream->write(0x10, frame, 10, 1);
    ASSERT_EQ(f.finalize(), 1);
    const WrittenFile w = readBack(path);
    EXPECT_EQ(w.main.streams, 1u);
    EXPECT_EQ(w.strlCount, 1u) << "no audio strl";
}

TEST_F(StreamObjects, ChangesBeforeFinalizeReachTheFile) {
    // The job corrects an audio rate after the last chunk; the corrected
    // format and header must be what the file holds.
    ASSERT_EQ(open(), 1);
    uint8_t audio[1000] = {};
    f.audioStream->write(0, audio, 1000, 0);
    // Changes a copy and hands it back through setFormat, with its size unchanged: the room for
    // the format in the file was laid out at _init.
    std::vector<uint8_t> format(f.audioStream->format(),
                                f.audioStream->format() + f.audioStream->formatSize());
    // Offset 8 of the wave format is nAvgBytesPerSec.
    le::put32(format.data(), 8, 16000);
    f.audioStream->setFormat(format.data(), int32_t(format.size()));
    uint8_t h[56];
    std::memcpy(h, f.audioStream->header(), sizeof h);
    // Offset 4 of the stream header is the handler. It gets a value of its own so that the test
    // can tell the replaced header from the one written at _init.
    le::put32(h, 4, fcc("abcd"));
    f.audioStream->setHeader(h);
    ASSERT_EQ(f.finalize(), 1);
    riff::FileSource src(path);
    riff::Reader r(src);
    riff::AviFile avi(r);
    ASSERT_EQ(avi.streams.size(), 2u);
    EXPECT_EQ(le::u32(r.data(*avi.streams[1].strf).data(), 8), 16000u);
    // The rate is not set in h at all: it has to be taken from the changed format when the header
    // is completed.
    EXPECT_EQ(avi.streams[1].header.rate, 16000u) << "dwRate is the format's nAvgBytesPerSec";
    EXPECT_EQ(avi.streams[1].header.handler, fcc("abcd"));
}

TEST_F(StreamObjects, AMeasuredAudioRateReachesTheFormatAndTheHeader) {
    // The job sets the rate it measured over a job of a codec that announces
    // a nominal one; nothing else of the format changes.
    ASSERT_EQ(open(), 1);
    uint8_t audio[1000] = {};
    f.audioStream->write(0, audio, 1000, 0);
    f.audioStream->setAverageBytesPerSec(12345);
    ASSERT_EQ(f.finalize(), 1);
    riff::FileSource src(path);
    riff::Reader r(src);
    riff::AviFile avi(r);
    ASSERT_EQ(avi.streams.size(), 2u);
    // Built from the untouched format with only the four bytes of the rate replaced, so comparing
    // the whole vector also shows that no other field moved.
    std::vector<uint8_t> expected = audioFormatBytes(StreamSetup{});
    le::put32(expected.data(), 8, 12345);
    EXPECT_EQ(r.data(*avi.streams[1].strf), expected);
    EXPECT_EQ(avi.streams[1].header.rate, 12345u);
}

TEST_F(StreamObjects, AudioFormatOfAnotherSizeIsNotWrittenOverItsNeighbours) {
    ASSERT_EQ(open(), 1);
    // Filled with 0x77 so that any byte of it that reached the file would show, in the format
    // itself or in the index slot that follows it.
    std::vector<uint8_t> longer(60, 0x77);
    f.audioStream->setFormat(longer.data(), int32_t(longer.size()));
    ASSERT_EQ(f.finalize(), 1);
    riff::FileSource src(path);
    riff::Reader r(src);
    EXPECT_TRUE(r.ok());
    riff::AviFile avi(r);
    ASSERT_EQ(avi.streams.size(), 2u);
    EXPECT_EQ(r.data(*avi.streams[1].strf), audioFormatBytes(StreamSetup{}))
        << "the format composed at _init stays";
    // The slot comes right after strf in the stream list, so it is the first place a longer format
    // would spill into.
    ASSERT_TRUE(avi.streams[1].indexSlot);
    EXPECT_TRUE(allZero(r.data(*avi.streams[1].indexSlot)));
}

// -------------------------------------------------------- _init and abandon

TEST(Init, MissingVideoStreamCreatesNoFile) {
    const std::string path = tempPath("avi_init_novideo.avi");
    // Removes what an earlier run may have left; otherwise the check that no file exists would say
    // nothing about this _init.
    DeleteFileA(path.c_str());
    AVIOutputFile f;
    setupStreams(f, StreamSetup{});
    f.videoStream.reset();
    EXPECT_EQ(f._init(path.c_str(), 64, 48, 1, 1, 100000, 1), 0);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(f.finalize(), 1) << "finalize after a failed _init does nothing";
    EXPECT_FALSE(fileExists(path));
}

// The opposite of a job without audio: here audio is asked for but its object is gone, and _init
// must return 0 before it creates the file.
TEST(Init, AudioRequestedWithoutAnAudioObjectFails) {
    const std::string path = tempPath("avi_init_noaudio.avi");
    DeleteFileA(path.c_str());
    AVIOutputFile f;
    setupStreams(f, StreamSetup{});
    f.audioStream.reset();
    EXPECT_EQ(f._init(path.c_str(), 64, 48, 1, 1, 100000, 1), 0);
    EXPECT_FALSE(fileExists(path));
}

TEST(Init, UncreatableFileRaisesTheOpeningError) {
    AVIOutputFile f;
    setupStreams(f, StreamSetup{});
    const std::string path = tempPath("no-such-dir\\sub\\x.avi");
    try {
        f._init(path.c_str(), 64, 48, 1, 1, 100000, 1);
        // Reached only when _init returns without throwing; FAIL then leaves the test at once.
        FAIL() << "a file in a missing folder cannot be created";
    } catch (const MyError& e) {
        EXPECT_STREQ(e.messageOrEmpty(), "AVIOutputFile::_init - error opening file");
    }
    // After the exception nothing is open, and finalize still reports success, as it does after an
    // _init that returned 0.
    EXPECT_EQ(f.finalize(), 1);
    uint8_t b[4] = {};
    EXPECT_THROW(AVIOutputFileProbe::writeChunk(f, fcc("00db"), 0x10, b, 4), MyError)
        << "a chunk without an open file is refused, not written through a null index";
}

TEST(Init, WrittenHeaderRegionBeforeFinalize) {
    const std::string path = tempPath("avi_init_abandoned.avi");
    {
        AVIOutputFile f;
        StreamSetup s;
        setupStreams(f, s);
        ASSERT_EQ(f._init(path.c_str(), 64, 48, 1, 1, 100000, 1), 1);
        // The list header is 12 bytes, LIST, size and type, and starts on a boundary, so the first
        // chunk goes 12 bytes past it.
        EXPECT_EQ(f.filePosition() % 2048, 12) << "after the movi list header";
        uint8_t frame[333] = {1};
        f.videoStream->write(0x10, frame, 333, 1);
        // Destroyed without finalize, as after a failure in finalize.
    }
    riff::FileSource src(path);
    ASSERT_TRUE(src.isOpen());
    riff::Reader r(src);  // the chunk lies past the sizes; read raw
    // The movi list is the chunk at the 2,048 boundary. Until a checkpoint,
    // the file is an empty one: RIFF 0 ends with its empty movi list, and
    // the one chunk written (and its pad) lies past it.
    uint64_t movi = 0;
    // Looks only at the boundaries, where the padding puts the list. 0 can stand for not found, as
    // the file starts with RIFF there.
    for (uint64_t at = 2048; at < src.size(); at += 2048)
        if (r.u32At(at) == fcc("LIST") && r.u32At(at + 8) == fcc("movi")) movi = at;
    ASSERT_NE(movi, 0u);
    // A RIFF size leaves out its own 8-byte header: with movi at 10,240 the chunk ends at 10,252
    // and the field holds 10,244.
    EXPECT_EQ(r.u32At(4), movi + 12 - 8) << "RIFF 0 of an empty file";
    const std::vector<uint8_t> head = r.bytes(0, 4);
    EXPECT_EQ(std::memcmp(head.data(), "RIFF", 4), 0);
    // The 4 bytes are the list type alone; the chunk that follows is not counted.
    EXPECT_EQ(r.u32At(movi + 4), 4u) << "an empty movi list";
    EXPECT_EQ(r.u32At(movi + 12), fcc("00db"));
    // Behind the start of movi come 12 + 8 + 333 + 1 = 354 bytes. Destroying the writer cuts the
    // file to what was written, but does not bring the sizes in the headers up to date.
    EXPECT_EQ(fileSizeOf(path), movi + 12 + 8 + 333 + 1)
        << "cut at the highest offset written, the growth dropped";
    DeleteFileA(path.c_str());
}

} // namespace
