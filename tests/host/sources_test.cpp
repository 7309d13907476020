// The built-in sources as avihost delivers them: the pattern's frames come
// from windows of a precomputed image and the tone from a table, and both
// must be, byte for byte, the pure functions that the reader tests compare
// decoded files with. Neither they nor a YUV4MPEG2 file allocate per frame.
#include "host/source_pattern.h"
#include "host/source_y4m.h"

#include "common/TempPath.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Every operator new of the program counts here, so that a test can see that
// the delivery of frames and samples allocates nothing.
size_t g_allocations = 0;

}  // namespace

// On the process heap rather than malloc, which the compiler would pair with
// free and not with delete.
void* operator new(std::size_t bytes) {
    ++g_allocations;
    if (void* p = HeapAlloc(GetProcessHeap(), 0, bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

struct Size {
    int32_t width, height;
};

const int32_t kLayouts[] = {1, 2, 4};
// Even, odd and tiny sizes, odd in either direction or both (the last
// chroma sample and pixel pair of a row cover one pixel); the counter's box
// is wider and taller than the smallest.
const Size kSizes[] = {{64, 48}, {33, 17}, {34, 17}, {33, 18}, {16, 2}, {3, 1}, {1, 1},
                       {3, 2}, {2, 3}, {17, 1}, {1, 17}, {5, 9}};

std::vector<uint8_t> expectedFrame(int32_t layout, Size s, uint32_t n) {
    std::vector<uint8_t> frame(static_cast<size_t>(hostFrameBytes(layout, s.width, s.height)));
    pattern::renderHostFrame(layout, s.width, s.height, n, frame.data());
    return frame;
}

bool sameFrame(const uint8_t* got, const std::vector<uint8_t>& want) {
    return std::memcmp(got, want.data(), want.size()) == 0;
}

TEST(PatternVideo, FramesAreThePatternsAcrossTheScrollingsWrapAndARewind) {
    for (int32_t layout : kLayouts)
        for (Size s : kSizes) {
            PatternVideo video(s.width, s.height, layout, 25, 1, false);
            // The picture repeats after its period of rows at 4 rows a frame:
            // a run past two periods crosses every window start.
            const uint32_t frames = static_cast<uint32_t>(s.height) + 3;
            for (int pass = 0; pass < 2; ++pass) {
                for (uint32_t n = 0; n < frames; ++n) {
                    const uint8_t* got = video.next();
                    ASSERT_TRUE(sameFrame(got, expectedFrame(layout, s, n)))
                        << "layout " << layout << ", " << s.width << "x" << s.height << ", frame " << n
                        << (pass ? " after rewind" : "");
                }
                ASSERT_TRUE(video.rewind());
            }
        }
}

TEST(PatternVideo, StillRepeatsFrameZero) {
    for (int32_t layout : kLayouts) {
        PatternVideo video(64, 48, layout, 25, 1, true);
        const std::vector<uint8_t> first = expectedFrame(layout, {64, 48}, 0);
        for (int n = 0; n < 5; ++n) EXPECT_TRUE(sameFrame(video.next(), first)) << "layout " << layout << " frame " << n;
    }
}

TEST(Pattern, ThePictureMovesAndTheCounterCounts) {
    // The picture scrolls 4 rows a frame and repeats every 48 rows at this
    // height: frames 0 and 1 differ far from the counter, and frames 0 and
    // 12 show the same rows, so only their counters tell them apart.
    const Size s{64, 48};
    for (int32_t layout : kLayouts) {
        const std::vector<uint8_t> a = expectedFrame(layout, s, 0), b = expectedFrame(layout, s, 1),
                                   c = expectedFrame(layout, s, 12);
        // RGB rows run bottom-up: its first bytes are the bottom row.
        const size_t farRow = layout == 1 ? 0 : a.size() / 2;
        EXPECT_NE(std::memcmp(a.data() + farRow, b.data() + farRow, 64), 0) << "layout " << layout;
        EXPECT_EQ(std::memcmp(a.data() + farRow, c.data() + farRow, 64), 0) << "layout " << layout;
        EXPECT_NE(a, c) << "layout " << layout;
    }
}

TEST(Pattern, HostFramesHoldWholeRowsOfTheirLayout) {
    // YUY2 rows are whole pixel pairs, also at odd widths; YV12 chroma planes
    // are rounded up.
    EXPECT_EQ(hostFrameBytes(4, 33, 17), 17u * 17 * 4);
    EXPECT_EQ(hostFrameBytes(2, 33, 17), 33u * 17 + 2 * 17 * 9);
    EXPECT_EQ(hostFrameBytes(1, 33, 17), 33u * 17 * 4);
}

TEST(PatternVideo, FramesAreDeliveredWithoutAllocating) {
    for (int32_t layout : kLayouts)
        for (Size s : kSizes)
            for (bool still : {false, true}) {
                PatternVideo video(s.width, s.height, layout, 25, 1, still);
                // Past the scrolling's wrap, and with counters of more digits.
                const uint32_t frames = static_cast<uint32_t>(s.height) + 120;
                const size_t before = g_allocations;
                for (uint32_t n = 0; n < frames; ++n) video.next();
                video.rewind();
                video.next();
                EXPECT_EQ(g_allocations - before, 0u) << "layout " << layout << ", " << s.width << "x" << s.height
                                                      << (still ? ", still" : "");
            }
}

TEST(ToneAudio, SamplesAreReadWithoutAllocating) {
    // 44,100 Hz reads from the table, 1,000,000 Hz computes every sample.
    for (int32_t rate : {44100, 1000000}) {
        ToneAudio tone(rate, 2, 16);
        std::vector<uint8_t> out(static_cast<size_t>(4410) * tone.blockAlign());
        const size_t before = g_allocations;
        for (int i = 0; i < 20; ++i) tone.read(out.data(), 4410);
        tone.rewind();
        tone.read(out.data(), 4410);
        EXPECT_EQ(g_allocations - before, 0u) << rate << " Hz";
    }
}

TEST(Y4mVideo, FramesComeAsYv12WithoutAllocatingAndACutFrameIsNamed) {
    // Frame headers with parameters (longer than a short string holds), so
    // the frames are counted as they are read and the cut is found there.
    const int32_t w = 33, h = 17;
    const size_t luma = 33 * 17, chroma = 17 * 9, frameBytes = luma + 2 * chroma;
    const std::string header = "FRAME Ip XCOMMENT=frame-parameters\n";
    const int frames = 40, cut = 100;
    TempPath file("host-sources-y4m");
    std::vector<uint8_t> planes(frameBytes);
    {
        std::FILE* f = std::fopen(file.path().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 C420mpeg2\n", w, h);
        for (int n = 0; n < frames; ++n) {
            for (size_t i = 0; i < frameBytes; ++i) planes[i] = static_cast<uint8_t>(i * 7 + n);
            std::fputs(header.c_str(), f);
            std::fwrite(planes.data(), 1, frameBytes - (n == frames - 1 ? cut : 0), f);
        }
        std::fclose(f);
    }
    std::string error;
    std::unique_ptr<Y4mVideo> video = Y4mVideo::open(file.path(), error);
    ASSERT_TRUE(video) << error;
    EXPECT_EQ(video->frameCount, -1);
    EXPECT_TRUE(video->truncation.empty()) << video->truncation;

    size_t allocations = 0;
    for (int n = 0; n < frames - 1; ++n) {
        const size_t before = g_allocations;
        const uint8_t* got = video->next();
        if (n > 0) allocations += g_allocations - before;  // the first sizes the header line
        ASSERT_NE(got, nullptr) << "frame " << n;
        // The file's Y, U, V as YV12's Y, V, U.
        for (size_t i = 0; i < frameBytes; ++i) planes[i] = static_cast<uint8_t>(i * 7 + n);
        ASSERT_EQ(std::memcmp(got, planes.data(), luma), 0) << "frame " << n;
        ASSERT_EQ(std::memcmp(got + luma, planes.data() + luma + chroma, chroma), 0) << "frame " << n;
        ASSERT_EQ(std::memcmp(got + luma + chroma, planes.data() + luma, chroma), 0) << "frame " << n;
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(video->next(), nullptr);
    // Met only once the reading gets there, with where in the file it is.
    const size_t partial = header.size() + frameBytes - cut;
    const size_t headerLine = std::strlen("YUV4MPEG2 W") + std::to_string(w).size() + 2 + std::to_string(h).size() +
                              std::strlen(" F25:1 C420mpeg2\n");
    EXPECT_EQ(video->damage, file.path() + " ends " + std::to_string(partial) + " bytes into frame " +
                                 std::to_string(frames - 1) + " (counting from 0), which is left out (at byte " +
                                 std::to_string(headerLine + (frames - 1) * (header.size() + frameBytes) + partial) +
                                 ")");
}

TEST(ToneAudio, SamplesAreTheTonesInAnyReadSizes) {
    for (int32_t rate : {8000, 44100, 48000})
        for (int32_t channels : {1, 2, 6})
            for (int32_t bits : {8, 16, 24, 32}) {
                ToneAudio tone(rate, channels, bits);
                const uint32_t total = static_cast<uint32_t>(rate) * 3 / 2;  // past the table's length
                std::vector<uint8_t> got(static_cast<size_t>(total) * tone.blockAlign());
                std::vector<uint8_t> want(got.size());
                for (uint32_t at = 0; at < total;) {
                    const uint32_t n = total - at < 777 ? total - at : 777;
                    ASSERT_EQ(tone.read(got.data() + static_cast<size_t>(at) * tone.blockAlign(), n), n);
                    at += n;
                }
                pattern::renderTone(rate, channels, bits, 0, total, want.data());
                ASSERT_EQ(got, want) << rate << " Hz, " << channels << " channels, " << bits << " bits";
            }
}

}  // namespace
