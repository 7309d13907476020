// The MPNG codec through the real VCM: what it accepts, its state, frames
// that decode back to their pixels, and a decoder that survives damaged
// input without reading past it. Runs in the prefix where MPNG is installed.
#include "common/LittleEndian.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <vfw.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr DWORD kMpng = mmioFOURCC('M', 'P', 'N', 'G');

BITMAPINFOHEADER header(LONG width, LONG height, WORD bits = 24, DWORD compression = BI_RGB) {
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = width;
    bi.biHeight = height;
    bi.biPlanes = 1;
    bi.biBitCount = bits;
    bi.biCompression = compression;
    return bi;
}

size_t stride(LONG width) { return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3); }

std::vector<uint8_t> picture(LONG width, LONG height, uint32_t seed, bool noisy) {
    std::vector<uint8_t> p(stride(width) * static_cast<size_t>(height < 0 ? -height : height));
    std::mt19937 rng(seed);
    const LONG rows = height < 0 ? -height : height;
    for (LONG y = 0; y < rows; ++y)
        for (LONG x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                p[static_cast<size_t>(y) * stride(width) + static_cast<size_t>(x) * 3 + c] =
                    noisy ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(x * (c + 1) + y * 3);
    return p;
}

class Mpng : public ::testing::Test {
protected:
    void SetUp() override {
        hic = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_COMPRESS);
        ASSERT_NE(hic, nullptr) << "MPNG must be installed as vidc.MPNG (run in the PNG prefix)";
    }
    void TearDown() override {
        if (hic) ICClose(hic);
    }
    LRESULT send(UINT msg, const void* a, DWORD_PTR b = 0) {
        return ICSendMessage(hic, msg, reinterpret_cast<DWORD_PTR>(a), b);
    }
    // Compresses one frame; the PNG bytes come back.
    std::vector<uint8_t> compress(const BITMAPINFOHEADER& in, const std::vector<uint8_t>& pixels, DWORD* flags,
                                  DWORD requestFlags = ICCOMPRESS_KEYFRAME) {
        BITMAPINFOHEADER out = {};
        EXPECT_EQ(send(ICM_COMPRESS_GET_FORMAT, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
        const LRESULT worst = send(ICM_COMPRESS_GET_SIZE, &in, reinterpret_cast<DWORD_PTR>(&out));
        EXPECT_GT(worst, 0);
        std::vector<uint8_t> buffer(static_cast<size_t>(worst));
        EXPECT_EQ(send(ICM_COMPRESS_BEGIN, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
        DWORD ckid = 0;
        *flags = 0;
        DWORD r = ICCompress(hic, requestFlags, &out, buffer.data(), const_cast<BITMAPINFOHEADER*>(&in),
                             const_cast<uint8_t*>(pixels.data()), &ckid, flags, 0, 0, 0, nullptr, nullptr);
        EXPECT_EQ(r, static_cast<DWORD>(ICERR_OK));
        send(ICM_COMPRESS_END, nullptr);
        EXPECT_LE(out.biSizeImage, static_cast<DWORD>(worst)) << "never more than the announced worst case";
        buffer.resize(out.biSizeImage);
        return buffer;
    }
    // Decompresses with a second handle opened for decompression.
    LRESULT decompress(const uint8_t* png, size_t size, LONG width, LONG height, std::vector<uint8_t>& pixels) {
        HIC d = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_DECOMPRESS);
        EXPECT_NE(d, nullptr);
        BITMAPINFOHEADER in = header(width, height < 0 ? -height : height, 24, kMpng);
        in.biSizeImage = static_cast<DWORD>(size);
        BITMAPINFOHEADER out = header(width, height);
        pixels.assign(stride(width) * static_cast<size_t>(height < 0 ? -height : height), 0xCC);
        ICSendMessage(d, ICM_DECOMPRESS_BEGIN, reinterpret_cast<DWORD_PTR>(&in), reinterpret_cast<DWORD_PTR>(&out));
        LRESULT r = static_cast<LRESULT>(ICDecompress(d, 0, &in, const_cast<uint8_t*>(png), &out, pixels.data()));
        ICSendMessage(d, ICM_DECOMPRESS_END, 0, 0);
        ICClose(d);
        return r;
    }
    HIC hic = nullptr;
};

TEST_F(Mpng, AcceptsOnly24BitRgb) {
    struct { BITMAPINFOHEADER bi; bool ok; const char* what; } cases[] = {
        {header(640, 480), true, "24-bit RGB, bottom-up"},
        {header(33, -17), true, "24-bit RGB, top-down"},
        {header(640, 480, 32), false, "32-bit RGB"},
        {header(640, 480, 16), false, "16-bit RGB"},
        {header(640, 480, 12, mmioFOURCC('Y', 'V', '1', '2')), false, "YV12"},
        {header(640, 480, 16, mmioFOURCC('Y', 'U', 'Y', '2')), false, "YUY2"},
        {header(0, 480), false, "no width"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(send(ICM_COMPRESS_QUERY, &c.bi) == ICERR_OK, c.ok) << c.what;
    BITMAPINFOHEADER in = header(64, 48);
    BITMAPINFOHEADER other = header(32, 48, 24, kMpng);
    EXPECT_NE(send(ICM_COMPRESS_QUERY, &in, reinterpret_cast<DWORD_PTR>(&other)), ICERR_OK)
        << "an output of another size is refused";
    EXPECT_NE(ICSendMessage(hic, ICM_CONFIGURE, static_cast<DWORD_PTR>(-1), ICMF_CONFIGURE_QUERY), ICERR_OK)
        << "no configuration dialog";
}

TEST_F(Mpng, OutputFormatNamesTheCodec) {
    BITMAPINFOHEADER in = header(100, 50);
    ASSERT_EQ(send(ICM_COMPRESS_GET_FORMAT, &in), static_cast<LRESULT>(sizeof(BITMAPINFOHEADER)));
    BITMAPINFOHEADER out = {};
    ASSERT_EQ(send(ICM_COMPRESS_GET_FORMAT, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
    EXPECT_EQ(out.biCompression, kMpng);
    EXPECT_EQ(out.biWidth, 100);
    EXPECT_EQ(out.biHeight, 50);
    EXPECT_EQ(out.biBitCount, 24);
    EXPECT_EQ(out.biClrUsed, 0u);
}

TEST_F(Mpng, DecompressedFormatIsA24BitDibOfTheFramesSize) {
    BITMAPINFOHEADER in = header(33, -17, 24, kMpng);
    ASSERT_EQ(send(ICM_DECOMPRESS_GET_FORMAT, &in), static_cast<LRESULT>(sizeof(BITMAPINFOHEADER)));
    BITMAPINFOHEADER out = {};
    out.biClrUsed = 99;
    ASSERT_EQ(send(ICM_DECOMPRESS_GET_FORMAT, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
    EXPECT_EQ(out.biSize, sizeof(BITMAPINFOHEADER));
    EXPECT_EQ(out.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(out.biWidth, 33);
    EXPECT_EQ(out.biHeight, 17) << "bottom-up, whatever the compressed frame said";
    EXPECT_EQ(out.biPlanes, 1);
    EXPECT_EQ(out.biBitCount, 24);
    EXPECT_EQ(out.biSizeImage, stride(33) * 17) << "rows of 99 bytes padded to 100";
    EXPECT_EQ(out.biClrUsed, 0u) << "the whole header is written";

    BITMAPINFOHEADER rgb = header(33, 17);
    EXPECT_NE(send(ICM_DECOMPRESS_GET_FORMAT, &rgb, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK)
        << "only MPNG frames decompress";
}

TEST_F(Mpng, StateCarriesLevelAndFilter) {
    ASSERT_EQ(send(ICM_GETSTATE, nullptr), 8);
    uint8_t state[8] = {};
    ASSERT_EQ(send(ICM_GETSTATE, state, sizeof state), 8);
    EXPECT_EQ(std::memcmp(state, "MPNG\x01\x06\x02\x00", 8), 0) << "default: level 6, filter up";

    const uint8_t fast[8] = {'M', 'P', 'N', 'G', 1, 1, 5, 0};
    EXPECT_EQ(send(ICM_SETSTATE, fast, sizeof fast), 8);
    ASSERT_EQ(send(ICM_GETSTATE, state, sizeof state), 8);
    EXPECT_EQ(std::memcmp(state, fast, 8), 0);

    const uint8_t wrong[][8] = {{'X', 'P', 'N', 'G', 1, 1, 1, 0}, {'M', 'P', 'N', 'G', 2, 1, 1, 0},
                                {'M', 'P', 'N', 'G', 1, 10, 1, 0}, {'M', 'P', 'N', 'G', 1, 1, 6, 0}};
    for (const auto& w : wrong) {
        EXPECT_EQ(send(ICM_SETSTATE, w, 8), 0) << "a state the codec does not know is ignored";
        ASSERT_EQ(send(ICM_GETSTATE, state, sizeof state), 8);
        EXPECT_EQ(std::memcmp(state, fast, 8), 0);
    }
    EXPECT_EQ(send(ICM_SETSTATE, fast, 7), 0) << "too short";
    EXPECT_EQ(send(ICM_SETSTATE, nullptr, 0), 0);
    ASSERT_EQ(send(ICM_GETSTATE, state, sizeof state), 8);
    EXPECT_EQ(state[5], 6) << "a null state resets the defaults";
}

struct RoundTrip {
    LONG width, height;
    uint8_t level, filter;
    bool noisy;
};

class MpngRoundTrip : public Mpng, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(MpngRoundTrip, FramesDecodeToTheirPixels) {
    const RoundTrip c = GetParam();
    const uint8_t state[8] = {'M', 'P', 'N', 'G', 1, c.level, c.filter, 0};
    ASSERT_EQ(send(ICM_SETSTATE, state, 8), 8);
    const BITMAPINFOHEADER in = header(c.width, c.height);
    const std::vector<uint8_t> pixels = picture(c.width, c.height, 99, c.noisy);
    DWORD flags = 0;
    const std::vector<uint8_t> png = compress(in, pixels, &flags, 0);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ(flags, static_cast<DWORD>(AVIIF_KEYFRAME)) << "every frame is a key frame, also when not asked";
    std::vector<uint8_t> back;
    ASSERT_EQ(decompress(png.data(), png.size(), c.width, c.height, back), ICERR_OK);
    // Row padding comes back as zeros; the picture's own pad bytes are zero too.
    EXPECT_EQ(back, pixels);
}

INSTANTIATE_TEST_SUITE_P(Frames, MpngRoundTrip,
                         ::testing::Values(RoundTrip{64, 48, 6, 2, false}, RoundTrip{33, 17, 6, 0, false},
                                           RoundTrip{33, 17, 9, 1, true}, RoundTrip{31, -9, 6, 3, false},
                                           RoundTrip{1, 1, 6, 4, true}, RoundTrip{160, 120, 1, 5, false},
                                           RoundTrip{160, 120, 0, 5, true}, RoundTrip{160, 120, 9, 4, true}));

TEST_F(Mpng, IncompressibleFramesFitTheWorstCaseAtEveryLevel) {
    const BITMAPINFOHEADER in = header(257, 129);
    const std::vector<uint8_t> noise = picture(257, 129, 5, true);
    for (uint8_t level = 0; level <= 9; ++level) {
        const uint8_t state[8] = {'M', 'P', 'N', 'G', 1, level, 5, 0};
        ASSERT_EQ(send(ICM_SETSTATE, state, 8), 8);
        DWORD flags = 0;
        const std::vector<uint8_t> png = compress(in, noise, &flags);
        EXPECT_GT(png.size(), noise.size() * 9 / 10) << "random bytes do not compress, level " << int(level);
    }
}

// The decoder reads biSizeImage bytes and no more: damaged frames are placed
// so that their last byte sits before a page the process may not read.
TEST_F(Mpng, DamagedFramesFailWithoutReadingPastTheirEnd) {
    const LONG w = 40, h = 30;
    const BITMAPINFOHEADER in = header(w, h);
    const std::vector<uint8_t> pixels = picture(w, h, 3, false);
    DWORD flags = 0;
    const std::vector<uint8_t> good = compress(in, pixels, &flags);
    const size_t page = 4096, pages = good.size() / page + 2;
    uint8_t* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(base, nullptr);
    DWORD old;
    VirtualProtect(base + (pages - 1) * page, page, PAGE_NOACCESS, &old);
    uint8_t* end = base + (pages - 1) * page;

    std::mt19937 rng(77);
    int failed = 0, decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> frame = good;
        if (round % 3 == 0) frame.resize(rng() % good.size());
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < flips && !frame.empty(); ++k) {
            const size_t at = rng() % frame.size();
            if (rng() & 1)
                frame[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            else if (at + 4 <= frame.size())
                le::put32(frame.data(), at, static_cast<uint32_t>(rng()));
        }
        uint8_t* at = end - frame.size();
        if (!frame.empty()) std::memcpy(at, frame.data(), frame.size());
        std::vector<uint8_t> out;
        if (decompress(at, frame.size(), w, h, out) == ICERR_OK)
            ++decoded;
        else
            ++failed;
    }
    VirtualFree(base, 0, MEM_RELEASE);
    EXPECT_GT(failed, 1000) << "damage is noticed";
    std::printf("damaged frames: %d refused, %d decoded (damage in ancillary bytes or pixels)\n", failed, decoded);
}

} // namespace
