// The layout table and the packing of the host's 32-bit pixels.
#include "job/FramePrep.h"
#include "video/VideoCodecEntry.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bytes that end exactly at a page boundary, with a PAGE_NOACCESS page after
// them: any access past the end faults.
class GuardedBytes {
public:
    // Rounds the size up to whole pages and commits one page more as the guard. With 4096-byte
    // pages, 20 bytes take one data page, so data() points at offset 4076 and byte 20 is the first
    // of the guard page.
    explicit GuardedBytes(size_t size) : size_(size) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page_ = info.dwPageSize;
        dataPages_ = (size + page_ - 1) / page_;
        // Zero bytes still get a data page. data() then points at the guard itself, so even a
        // single read or write for an empty picture faults.
        if (dataPages_ == 0) dataPages_ = 1;
        base_ = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, (dataPages_ + 1) * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        // The result is not looked at here; guarded() asks the system afterwards whether the
        // protection is in place.
        if (base_) VirtualProtect(base_ + dataPages_ * page_, page_, PAGE_NOACCESS, &old);
    }
    ~GuardedBytes() {
        if (base_) VirtualFree(base_, 0, MEM_RELEASE);
    }
    bool ok() const { return base_ != nullptr; }
    // The end is what is fixed, so the start can be unaligned: 15 bytes begin at offset 4081 of a
    // 4096-byte page. An access before the start is not caught unless it leaves the data pages.
    uint8_t* data() { return base_ + dataPages_ * page_ - size_; }
    // Whether the page right after the bytes is there and faults on access.
    bool guarded() const {
        MEMORY_BASIC_INFORMATION m = {};
        return base_ && VirtualQuery(base_ + dataPages_ * page_, &m, sizeof m) == sizeof m &&
               m.Protect == PAGE_NOACCESS;
    }

private:
    size_t size_, page_ = 0, dataPages_ = 0;
    uint8_t* base_ = nullptr;
};

// 37 is odd, so the pattern repeats only after 256 bytes, or 64 pixels. It begins 11, 48, 85, 122,
// and a swapped, shifted or wrongly kept fourth byte changes the result.
void fillSource(uint8_t* p, uint32_t pixels) {
    for (uint32_t i = 0; i < pixels * 4; ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
}

// The plain reference the converters are held to: three bytes of each four, in order. From
// fillSource's 11, 48, 85, 122, 159, 196, 233, 14 it gives 11, 48, 85, 159, 196, 233.
std::vector<uint8_t> expectedPacking(const uint8_t* src, uint32_t pixels) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < pixels; ++i) out.insert(out.end(), src + 4 * i, src + 4 * i + 3);
    return out;
}

TEST(LayoutTable, MapsTheThreeHostLayouts) {
    const FrameLayout* rgb = findFrameLayout(LAYOUT_RGB);
    const FrameLayout* yv12 = findFrameLayout(LAYOUT_YV12);
    const FrameLayout* yuy2 = findFrameLayout(LAYOUT_YUY2);
    ASSERT_TRUE(rgb && yv12 && yuy2);
    EXPECT_EQ(rgb->compression, 0u) << "RGB is stored as BI_RGB";
    EXPECT_EQ(rgb->bitCount, 24) << "the fourth byte of the host's pixels is dropped";
    EXPECT_EQ(yv12->compression, 0x32315659u);
    EXPECT_EQ(yv12->bitCount, 12);
    EXPECT_EQ(yuy2->compression, 0x32595559u);
    EXPECT_EQ(yuy2->bitCount, 16);
}

TEST(LayoutTable, RejectsCodesOutsideIt) {
    // 3, 5 and 6 are sums of the valid codes 1, 2 and 4, so a lookup that tested bits would
    // wrongly accept them.
    for (int32_t code : {0, 3, 5, 6, 8, -1, 0x7FFFFFFF})
        EXPECT_EQ(findFrameLayout(code), nullptr) << "layout " << code << " is not a host layout";
}

TEST(ConvertRgb32To24, FivePixelsGiveFifteenBytesAndTheFifthAlone) {
    const uint32_t pixels = 5;
    GuardedBytes src(pixels * 4);
    ASSERT_TRUE(src.ok());
    fillSource(src.data(), pixels);
    // The destination has one sentinel byte after the 15 that may be written.
    std::vector<uint8_t> dst(pixels * 3 + 1, 0xEE);
    // Five pixels are one four-pixel step and one left over. Storing that last pixel as a whole
    // word would overwrite the sentinel at index 15.
    ConvertRgb32To24(src.data(), dst.data(), pixels);
    std::vector<uint8_t> want = expectedPacking(src.data(), pixels);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + 15), want);
    EXPECT_EQ(dst[15], 0xEE) << "exactly 3 bytes per pixel are written";
}

using Converter = void (*)(const void*, void*, uint32_t);

struct Path {
    const char* name;
    Converter convert;
    bool available;
};

std::vector<Path> paths() {
    // The shuffle needs SSSE3, so callers must check available before calling convert; on a
    // processor without it the call would be an illegal instruction.
    return {{"dispatch", ConvertRgb32To24, true},
            {"words", frameprep::convertWords, true},
            {"byte shuffle", frameprep::convertShuffled, frameprep::haveByteShuffle()}};
}

// Pixel counts around the four- and sixteen-pixel steps, each with the source
// ending at a page that faults on access and the destination ending at
// another, through every way of converting.
TEST(ConvertRgb32To24, ReadsNothingPastTheSourceAndWritesNothingPastTheDestination) {
    const uint32_t counts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65,
                               1023, 1024, 1025, 640u * 480u + 3u, 1920u * 1080u};
    for (const Path& path : paths()) {
        if (!path.available) {
            std::printf("note: no SSSE3 here, the byte shuffle path is not tested\n");
            continue;
        }
        for (uint32_t pixels : counts) {
            SCOPED_TRACE(std::string(path.name) + " " + std::to_string(pixels));
            GuardedBytes src(static_cast<size_t>(pixels) * 4);
            GuardedBytes dst(static_cast<size_t>(pixels) * 3);
            ASSERT_TRUE(src.ok() && dst.ok());
            fillSource(src.data(), pixels);
            path.convert(src.data(), dst.data(), pixels);
            std::vector<uint8_t> want = expectedPacking(src.data(), pixels);
            EXPECT_EQ(0, std::memcmp(dst.data(), want.data(), want.size()))
                << "blue, green, red of every pixel in order";
            // Without this check a missing guard page would let an overrun pass unnoticed.
            EXPECT_TRUE(src.guarded() && dst.guarded()) << "both buffers end at a page that faults";
        }
    }
}

TEST(ConvertRgb32To24, PathsAgreeAtEveryAlignment) {
    // Host frames need not start on any particular boundary.
    if (!frameprep::haveByteShuffle()) GTEST_SKIP() << "no SSSE3 here";
    // The 16 spare bytes leave room for the largest offset, 15, at both four and three bytes a
    // pixel.
    std::vector<uint8_t> src(4 * 300 + 16), a(3 * 300 + 16), b(3 * 300 + 16);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 89 + 3);
    for (size_t offset = 0; offset < 16; ++offset) {
        // Both buffers are cleared each round and compared whole, so a stray write by one path
        // outside its 900 bytes also shows.
        std::fill(a.begin(), a.end(), 0);
        std::fill(b.begin(), b.end(), 0);
        frameprep::convertWords(src.data() + offset, a.data() + offset, 300);
        frameprep::convertShuffled(src.data() + offset, b.data() + offset, 300);
        EXPECT_EQ(a, b) << "offset " << offset;
    }
}

TEST(ConvertRgb32To24, PacksTheWordsAsDocumented) {
    // Four pixels whose bytes are all distinct: the three output words are
    // the documented shifts of the four input words.
    const uint32_t p[4] = {0xA1B2C3D4, 0x11223344, 0x55667788, 0x99AABBCC};
    uint8_t src[16];
    // Stored low byte first: 0xA1B2C3D4 becomes D4 C3 B2 A1, and A1 is the byte that packing
    // drops.
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) src[4 * i + b] = static_cast<uint8_t>(p[i] >> (8 * b));
    uint8_t dst[12] = {};
    ConvertRgb32To24(src, dst, 4);
    auto word = [&](int i) {
        return static_cast<uint32_t>(dst[4 * i]) | (static_cast<uint32_t>(dst[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(dst[4 * i + 2]) << 16) | (static_cast<uint32_t>(dst[4 * i + 3]) << 24);
    };
    // The three words come to 0x44B2C3D4, 0x77882233 and 0xAABBCC66: each takes what is left of
    // one pixel and fills up from the next.
    EXPECT_EQ(word(0), (p[0] & 0xFFFFFF) | (p[1] << 24));
    EXPECT_EQ(word(1), ((p[1] >> 8) & 0xFFFF) | (p[2] << 16));
    EXPECT_EQ(word(2), ((p[2] >> 16) & 0xFF) | (p[3] << 8));
}

TEST(ConvertFrameRgb32To24, PadsRowsToWholeWords) {
    // Width 10: 30 bytes of pixels per row, stored in rows of 32 bytes as
    // every 24-bit BI_RGB bitmap row is.
    const uint32_t width = 10, height = 3;
    EXPECT_EQ(rgb24RowBytes(width), 32u);
    GuardedBytes src(width * height * 4);
    ASSERT_TRUE(src.ok());
    fillSource(src.data(), width * height);
    std::vector<uint8_t> dst(rgb24RowBytes(width) * height, 0xEE);
    // Source rows follow one another without padding, 40 bytes each, while destination rows start
    // every 32 bytes.
    ConvertFrameRgb32To24(src.data(), dst.data(), width, height);
    for (uint32_t y = 0; y < height; ++y) {
        std::vector<uint8_t> want = expectedPacking(src.data() + y * width * 4, width);
        EXPECT_EQ(0, std::memcmp(dst.data() + y * 32, want.data(), 30)) << "row " << y;
        EXPECT_EQ(dst[y * 32 + 30], 0xEE) << "pad bytes are left as the buffer had them";
        EXPECT_EQ(dst[y * 32 + 31], 0xEE);
    }
}

TEST(ConvertFrameRgb32To24, RowBytesForAlignedAndUnalignedWidths) {
    // Three bytes a pixel, rounded up to a multiple of four: width 5 needs 15 and gets 16, width 4
    // needs exactly 12, and 1919 needs 5757, which rounds to the same 5760 as 1920.
    const struct { uint32_t width, bytes; } cases[] = {
        {1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {10, 32}, {640, 1920}, {1919, 5760}, {1920, 5760}};
    for (const auto& c : cases) EXPECT_EQ(rgb24RowBytes(c.width), c.bytes) << "width " << c.width;
}

} // namespace
