// The MPNG codec through the real VCM: what it accepts, its state, frames
// that decode back to their pixels on one thread and on many, bands that
// stand on their own as the band map says, and a decoder that survives
// damaged input without reading past it. Runs in the prefix where MPNG is
// installed.
#include "common/LittleEndian.h"
#include "tests/common/GuardedBuffer.h"
#include "tests/video/MpngState.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <vfw.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Talks to the installed codec by raw ICM messages and checks the answers, the PNG bytes and the
// decoded pixels. The Mpng fixture opens a compressing handle for each test; its compress helper
// runs the whole sequence from format to end, and decompress does the same on a second handle with
// its own thread count. Pictures come from seeded generators, so each run sees the same input, and
// their row padding is zero so that whole buffers can be compared. The PNG output is also taken
// apart without the codec, by a small chunk reader and zlib. Further tests damage states, band
// maps and frames, and expect a refusal or unchanged pixels.
constexpr DWORD kMpng = mmioFOURCC('M', 'P', 'N', 'G');
using mpng_test::kStateBytes;

// The settings as the state carries them (level, filter, strategy, threads).
struct Setting {
    // The codec takes level 0 to 9, filter 0 to 6, strategy 0 to 3 and threads 0 to 64, where 0
    // means one per core. One step above each upper limit is refused, as the test of damaged
    // states shows.
    uint8_t level, filter, strategy, threads;
};

// Does not check the ranges, so tests can also build well-formed states that carry a value the
// codec must refuse.
std::vector<uint8_t> state(const Setting& s) { return mpng_test::state(s.level, s.filter, s.strategy, s.threads); }

// PNG stores its numbers with the high byte first. The casts come before the shifts because a
// plain byte is promoted to a signed int, which a value of 128 or more shifted by 24 would
// overflow.
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The chunks of a PNG image: type and body.
struct Chunk {
    std::string type;
    // Points into the vector given to chunksOf, so a Chunk is valid only while that vector lives
    // unchanged.
    const uint8_t* body;
    uint32_t length;
};

std::vector<Chunk> chunksOf(const std::vector<uint8_t>& png) {
    std::vector<Chunk> chunks;
    // Starts behind the 8-byte signature. A chunk has 12 bytes besides its body (length, type and
    // CRC), and the loop condition keeps the subtraction below from wrapping. A chunk whose length
    // runs past the end closes the list without an error, and CRCs are not compared.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = be32(&png[at]);
        if (length > png.size() - at - 12) break;
        chunks.push_back({std::string(reinterpret_cast<const char*>(&png[at + 4]), 4), &png[at + 8], length});
        at += 12 + length;
    }
    return chunks;
}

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

// DIB rows are padded to a multiple of 4 bytes: a width of 33 gives 99 bytes, and (99 + 3) with
// the two low bits cleared is 100.
size_t stride(LONG width) { return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3); }

// The same arguments give the same picture. The vector starts as zeros and only the pixels are
// written, so pad bytes stay zero. Without noise the seed has no effect and the values wrap at
// 256: x 100, y 20, c 2 gives 300 + 60 = 360, stored as 104.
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
        // A failed SetUp still gets here with a null handle, and a test that closes the codec
        // itself sets hic to null to prevent a second close.
        if (hic) ICClose(hic);
    }
    LRESULT send(UINT msg, const void* a, DWORD_PTR b = 0) {
        return ICSendMessage(hic, msg, reinterpret_cast<DWORD_PTR>(a), b);
    }
    // Compresses one frame; the PNG bytes come back.
    std::vector<uint8_t> compress(const BITMAPINFOHEADER& in, const std::vector<uint8_t>& pixels, DWORD* flags,
                                  DWORD requestFlags = ICCOMPRESS_KEYFRAME) {
        // Follows the order a host uses: format, worst-case size, begin, compress, end. EXPECT is
        // used throughout because the ASSERT macros return without a value and do not compile in a
        // function that returns a vector.
        BITMAPINFOHEADER out = {};
        EXPECT_EQ(send(ICM_COMPRESS_GET_FORMAT, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
        const LRESULT worst = send(ICM_COMPRESS_GET_SIZE, &in, reinterpret_cast<DWORD_PTR>(&out));
        EXPECT_GT(worst, 0);
        std::vector<uint8_t> buffer(static_cast<size_t>(worst));
        EXPECT_EQ(send(ICM_COMPRESS_BEGIN, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
        DWORD ckid = 0;
        *flags = 0;
        // The VCM interface takes pointers to non-const data, hence the casts. The trailing
        // arguments are frame number 0, no size limit, quality 0 and no previous frame.
        DWORD r = ICCompress(hic, requestFlags, &out, buffer.data(), const_cast<BITMAPINFOHEADER*>(&in),
                             const_cast<uint8_t*>(pixels.data()), &ckid, flags, 0, 0, 0, nullptr, nullptr);
        EXPECT_EQ(r, static_cast<DWORD>(ICERR_OK));
        send(ICM_COMPRESS_END, nullptr);
        EXPECT_LE(out.biSizeImage, static_cast<DWORD>(worst)) << "never more than the announced worst case";
        // The buffer was sized for the worst case; the codec reports the real length of the image
        // in biSizeImage, and the rest is cut off.
        buffer.resize(out.biSizeImage);
        return buffer;
    }
    void setState(const Setting& s) {
        const std::vector<uint8_t> st = state(s);
        ASSERT_EQ(send(ICM_SETSTATE, st.data(), st.size()), static_cast<LRESULT>(kStateBytes));
    }
    std::vector<uint8_t> getState() {
        // Offers 4 bytes more than a state needs, so the answer has to be the size of the state
        // and not simply the size of the buffer.
        std::vector<uint8_t> st(kStateBytes + 4, 0xEE);
        EXPECT_EQ(send(ICM_GETSTATE, st.data(), st.size()), static_cast<LRESULT>(kStateBytes));
        st.resize(kStateBytes);
        return st;
    }
    // Decompresses with a second handle opened for decompression, on so
    // many threads (0: the codec's default, one per core).
    LRESULT decompress(const uint8_t* png, size_t size, LONG width, LONG height, std::vector<uint8_t>& pixels,
                       uint8_t threads = 0) {
        // A handle of its own keeps the settings of hic out of the decoding. Besides the thread
        // count the state holds the default values.
        HIC d = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_DECOMPRESS);
        EXPECT_NE(d, nullptr);
        const std::vector<uint8_t> st = state({6, 6, 3, threads});
        EXPECT_EQ(ICSendMessage(d, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(st.data()), st.size()),
                  static_cast<LRESULT>(kStateBytes));
        const LRESULT r = decompressWith(d, png, size, width, height, pixels);
        ICClose(d);
        return r;
    }
    static LRESULT decompressWith(HIC d, const uint8_t* png, size_t size, LONG width, LONG height,
                                  std::vector<uint8_t>& pixels) {
        // Filled with 0xCC so that a byte the decoder leaves unwritten, row padding included,
        // differs from the expected picture.
        pixels.assign(stride(width) * static_cast<size_t>(height < 0 ? -height : height), 0xCC);
        return decompressInto(d, png, size, width, height, pixels.data());
    }
    // Into a frame of exactly the size the headers give.
    static LRESULT decompressInto(HIC d, const uint8_t* png, size_t size, LONG width, LONG height, uint8_t* pixels) {
        // The compressed side is described with a positive height; only the sign in the output
        // header selects top-down rows. The answers to the begin and end messages are not looked
        // at, so the result is that of ICDecompress alone, which the tests with damaged frames
        // rely on.
        BITMAPINFOHEADER in = header(width, height < 0 ? -height : height, 24, kMpng);
        in.biSizeImage = static_cast<DWORD>(size);
        BITMAPINFOHEADER out = header(width, height);
        ICSendMessage(d, ICM_DECOMPRESS_BEGIN, reinterpret_cast<DWORD_PTR>(&in), reinterpret_cast<DWORD_PTR>(&out));
        LRESULT r = static_cast<LRESULT>(ICDecompress(d, 0, &in, const_cast<uint8_t*>(png), &out, pixels));
        ICSendMessage(d, ICM_DECOMPRESS_END, 0, 0);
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
    // The second parameter stays 0, which asks about the input format alone; the query with an
    // output format follows below.
    for (const auto& c : cases)
        EXPECT_EQ(send(ICM_COMPRESS_QUERY, &c.bi) == ICERR_OK, c.ok) << c.what;
    BITMAPINFOHEADER in = header(64, 48);
    BITMAPINFOHEADER other = header(32, 48, 24, kMpng);
    EXPECT_NE(send(ICM_COMPRESS_QUERY, &in, reinterpret_cast<DWORD_PTR>(&other)), ICERR_OK)
        << "an output of another size is refused";
    // With the query flag the codec only answers whether it has a dialog; none is opened, so the
    // test can run unattended.
    EXPECT_EQ(ICSendMessage(hic, ICM_CONFIGURE, static_cast<DWORD_PTR>(-1), ICMF_CONFIGURE_QUERY), ICERR_OK)
        << "the codec has a configuration dialog";
}

TEST_F(Mpng, OutputFormatNamesTheCodec) {
    BITMAPINFOHEADER in = header(100, 50);
    // Without an output header the message answers the number of bytes that the format needs.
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
    // A value that does not belong there, so the check for 0 below fails if the codec leaves this
    // field alone.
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

TEST_F(Mpng, StateCarriesItsSettings) {
    // A null buffer asks for the size of the state.
    ASSERT_EQ(send(ICM_GETSTATE, nullptr), static_cast<LRESULT>(kStateBytes));
    EXPECT_EQ(getState(), state({6, 6, 3, 0}))
        << "default: level 6, filter by estimated size, run-length matches, one thread per core";

    const Setting settings[] = {{0, 0, 0, 1}, {9, 5, 1, 64}, {1, 4, 2, 2}, {6, 2, 3, 0}, {3, 6, 0, 15}};
    for (const Setting& s : settings) {
        const std::vector<uint8_t> st = state(s);
        EXPECT_EQ(send(ICM_SETSTATE, st.data(), st.size()), static_cast<LRESULT>(kStateBytes));
        EXPECT_EQ(getState(), st) << "level " << int(s.level) << " filter " << int(s.filter);
    }
    // The answer 0 is the same as for a refused state, but the effect differs: a null state resets
    // the settings, a refused one leaves them as they were. That is why the settings are read back
    // here.
    EXPECT_EQ(send(ICM_SETSTATE, nullptr, 0), 0);
    EXPECT_EQ(getState(), state({6, 6, 3, 0})) << "a null state brings back the defaults";
}

TEST_F(Mpng, EarlierStatesOfEightBytesAreStillRead) {
    // The short form is the FourCC, version 1, level, filter and a zero byte. Its filter ends at
    // 5, so 6 is refused here although the current form accepts it. The settings it lacks read
    // back as 0, and getState answers in the current form.
    const uint8_t v1[8] = {'M', 'P', 'N', 'G', 1, 9, 5, 0};
    EXPECT_EQ(send(ICM_SETSTATE, v1, sizeof v1), 8);
    EXPECT_EQ(getState(), state({9, 5, 0, 0})) << "level and filter kept, zlib's own matching, cores";
    const uint8_t wrong[][8] = {{'M', 'P', 'N', 'G', 1, 10, 1, 0}, {'M', 'P', 'N', 'G', 1, 1, 6, 0},
                                {'M', 'P', 'N', 'G', 1, 1, 1, 7}};
    for (const auto& w : wrong) EXPECT_EQ(send(ICM_SETSTATE, w, 8), 0);
    EXPECT_EQ(getState(), state({9, 5, 0, 0}));
}

// Every damage a state can take is refused and leaves the settings as they
// were: each bit flipped, each length cut short, and well-formed states
// (right CRC) that carry a value out of range.
TEST_F(Mpng, DamagedOrForeignStatesAreRefusedAndTheSettingsStay) {
    // The two states differ in each of the four settings, so a refused state that was taken over
    // even in part would show in the last comparison.
    const std::vector<uint8_t> kept = state({2, 4, 1, 3});
    ASSERT_EQ(send(ICM_SETSTATE, kept.data(), kept.size()), static_cast<LRESULT>(kStateBytes));
    const std::vector<uint8_t> other = state({7, 2, 0, 9});
    for (size_t bit = 0; bit < kStateBytes * 8; ++bit) {
        std::vector<uint8_t> damaged = other;
        // Walks through the state bit by bit: bit 37 is bit 5 of byte 4.
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(send(ICM_SETSTATE, damaged.data(), damaged.size()), 0) << "bit " << bit;
    }
    // The lengths include 8, so the head of a current state must not pass for the earlier
    // eight-byte form.
    for (size_t n = 0; n < kStateBytes; ++n) EXPECT_EQ(send(ICM_SETSTATE, other.data(), n), 0) << n << " bytes";
    std::vector<uint8_t> foreign = other;
    std::memcpy(foreign.data(), "XPNG", 4);
    // The state ends in a little-endian CRC-32 at offset 12, taken over the 12 bytes before it.
    // Making it right again, here and for the next two states, means that the changed field itself
    // has to be the reason for the refusal.
    le::put32(foreign.data(), 12, static_cast<uint32_t>(crc32(0L, foreign.data(), 12)));
    std::vector<uint8_t> reserved = other;
    reserved[10] = 1;
    le::put32(reserved.data(), 12, static_cast<uint32_t>(crc32(0L, reserved.data(), 12)));
    std::vector<uint8_t> version = other;
    version[4] = 3;
    le::put32(version.data(), 12, static_cast<uint32_t>(crc32(0L, version.data(), 12)));
    const std::vector<uint8_t> outOfRange[] = {state({10, 0, 0, 1}), state({6, 7, 0, 1}), state({6, 0, 4, 1}),
                                               state({6, 0, 0, 65}), foreign, reserved, version};
    for (const auto& w : outOfRange) EXPECT_EQ(send(ICM_SETSTATE, w.data(), w.size()), 0);
    EXPECT_EQ(getState(), kept) << "the codec keeps its settings";
}

// The threads this process has now.
int threadsOfThisProcess() {
    // A thread snapshot covers the whole system whatever process id is passed, so the entries are
    // filtered by owner below. A failed snapshot gives -1, which no expected count matches.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 t = {};
    t.dwSize = sizeof t;
    int n = 0;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
        if (t.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

// The pool lives from ICM_COMPRESS_BEGIN to ICM_COMPRESS_END (or the close
// of the instance), and the decoder's from ICM_DECOMPRESS_BEGIN to
// ICM_DECOMPRESS_END: no thread is left behind.
TEST_F(Mpng, ThreadsLiveFromBeginToEndOrClose) {
    // Counts are compared with this number because the process may already run other threads when
    // the test starts.
    const int base = threadsOfThisProcess();
    ASSERT_GT(base, 0);
    setState({6, 6, 3, 8});
    BITMAPINFOHEADER in = header(1280, 720), out = {};
    ASSERT_EQ(send(ICM_COMPRESS_GET_FORMAT, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
    ASSERT_EQ(send(ICM_COMPRESS_BEGIN, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
    EXPECT_EQ(threadsOfThisProcess(), base + 7) << "eight lanes: the caller and seven threads";
    // Begins again without an end in between; if the first pool stayed alive, 14 extra threads
    // would be counted instead of 7.
    ASSERT_EQ(send(ICM_COMPRESS_BEGIN, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
    EXPECT_EQ(threadsOfThisProcess(), base + 7) << "a second begin replaces the pool";
    send(ICM_COMPRESS_END, nullptr);
    EXPECT_EQ(threadsOfThisProcess(), base) << "ICM_COMPRESS_END ends them";

    ASSERT_EQ(send(ICM_COMPRESS_BEGIN, &in, reinterpret_cast<DWORD_PTR>(&out)), ICERR_OK);
    ICClose(hic);
    // Tells TearDown that the handle is already closed.
    hic = nullptr;
    EXPECT_EQ(threadsOfThisProcess(), base) << "closing the instance ends them";

    HIC d = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_DECOMPRESS);
    ASSERT_NE(d, nullptr);
    const std::vector<uint8_t> st = state({6, 6, 3, 4});
    ICSendMessage(d, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(st.data()), st.size());
    BITMAPINFOHEADER packed = header(1280, 720, 24, kMpng);
    ASSERT_EQ(ICSendMessage(d, ICM_DECOMPRESS_BEGIN, reinterpret_cast<DWORD_PTR>(&packed),
                            reinterpret_cast<DWORD_PTR>(&in)),
              ICERR_OK);
    // Four lanes are the calling thread and three more, the same rule as for compression.
    EXPECT_EQ(threadsOfThisProcess(), base + 3);
    ICSendMessage(d, ICM_DECOMPRESS_END, 0, 0);
    EXPECT_EQ(threadsOfThisProcess(), base);
    ICClose(d);
}

// A decompression begun for one size and then handed frames of another
// (a host that skips the begin message when the size changes): each frame
// is read at the size its headers give, and a frame larger than they say
// is refused rather than written past the end of the buffer they describe.
TEST_F(Mpng, FramesOfAnotherSizeThanTheBeginsAreReadAtTheirHeadersSize) {
    const std::vector<uint8_t> bigPixels = picture(64, 48, 21, false), smallPixels = picture(32, 16, 22, false);
    DWORD flags = 0;
    const std::vector<uint8_t> big = compress(header(64, 48), bigPixels, &flags);
    const std::vector<uint8_t> small = compress(header(32, 16), smallPixels, &flags);
    for (uint8_t threads : {1, 8}) {
        SCOPED_TRACE(static_cast<int>(threads));
        HIC d = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_DECOMPRESS);
        ASSERT_NE(d, nullptr);
        const std::vector<uint8_t> st = state({6, 6, 3, threads});
        ICSendMessage(d, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(st.data()), st.size());
        BITMAPINFOHEADER bigIn = header(64, 48, 24, kMpng), bigOut = header(64, 48);
        ASSERT_EQ(ICSendMessage(d, ICM_DECOMPRESS_BEGIN, reinterpret_cast<DWORD_PTR>(&bigIn),
                                reinterpret_cast<DWORD_PTR>(&bigOut)),
                  ICERR_OK);

        BITMAPINFOHEADER smallIn = header(32, 16, 24, kMpng), smallOut = header(32, 16);
        // 32 pixels take 96 bytes without padding, times 16 rows is 1536 bytes. The 64x48 picture
        // would need 192 x 48 = 9216, so writing it at its own size would run far beyond this
        // frame.
        const size_t smallBytes = stride(32) * 16;
        GuardedBuffer guard(smallBytes);
        ASSERT_TRUE(guard.ok());
        uint8_t* out = const_cast<uint8_t*>(guard.place(std::vector<uint8_t>(smallBytes, 0xCC)));
        // The length given is the true one of the larger image, so the refusal can only come from
        // its dimensions and not from a truncated stream.
        smallIn.biSizeImage = static_cast<DWORD>(big.size());
        EXPECT_NE(ICDecompress(d, 0, &smallIn, const_cast<uint8_t*>(big.data()), &smallOut, out),
                  static_cast<DWORD>(ICERR_OK))
            << "a 64x48 image under headers of 32x16";

        smallIn.biSizeImage = static_cast<DWORD>(small.size());
        // No new begin message is sent for the smaller size, and the same handle has just refused
        // a frame; neither may prevent this one from decoding.
        ASSERT_EQ(ICDecompress(d, 0, &smallIn, const_cast<uint8_t*>(small.data()), &smallOut, out),
                  static_cast<DWORD>(ICERR_OK));
        EXPECT_EQ(std::vector<uint8_t>(out, out + smallBytes), smallPixels);
        ICSendMessage(d, ICM_DECOMPRESS_END, 0, 0);
        ICClose(d);
    }
}

enum class Content { Gradient, Noise, Flat };

// Top-down heights count as their absolute value. A flat picture ignores the seed and sets only
// the width x 3 pixel bytes of each row, since padding that was not zero would break the
// comparison with the decoded frame.
std::vector<uint8_t> content(LONG width, LONG height, Content c, uint32_t seed) {
    if (c != Content::Flat) return picture(width, height, seed, c == Content::Noise);
    std::vector<uint8_t> p(stride(width) * static_cast<size_t>(height < 0 ? -height : height), 0);
    for (size_t y = 0; y < p.size() / stride(width); ++y)
        for (size_t x = 0; x < static_cast<size_t>(width) * 3; ++x) p[y * stride(width) + x] = 0x5A;
    return p;
}

struct RoundTrip {
    LONG width, height;
    Setting setting;
    Content content;
};

class MpngRoundTrip : public Mpng, public ::testing::WithParamInterface<RoundTrip> {};

// What the encoder claims in its band map: the bands fill the IDAT after the
// zlib header and before its trailer, each inflates on its own (a fresh raw
// inflater: nothing before its start is referred to) to exactly its rows, and
// the trailer is the Adler-32 of the whole.
void expectBandsStandAlone(const std::vector<uint8_t>& png, LONG width, uint32_t height) {
    const std::vector<Chunk> chunks = chunksOf(png);
    const Chunk* map = nullptr;
    const Chunk* idat = nullptr;
    for (const Chunk& c : chunks) {
        if (c.type == "mpBD") map = &c;
        if (c.type == "IDAT") {
            // A second IDAT is caught because the pointer is already set. The map is looked up at
            // the moment the IDAT is met, so a map that comes after it counts as absent.
            ASSERT_EQ(idat, nullptr) << "one IDAT chunk";
            idat = &c;
            EXPECT_NE(map, nullptr) << "the band map comes before the IDAT";
        }
    }
    ASSERT_NE(idat, nullptr);
    ASSERT_NE(map, nullptr);
    // The map holds the number of bands and then a pair for each, its compressed bytes and its
    // rows, all 32-bit with the high byte first. Three bands make 4 + 8 x 3 = 28 bytes.
    const uint32_t bands = be32(map->body);
    ASSERT_EQ(map->length, 4 + 8 * bands);
    // Each PNG row has one filter byte in front of its pixels and no padding.
    const size_t rowBytes = static_cast<size_t>(width) * 3 + 1;
    // The first 2 bytes of the IDAT are the zlib header, so band 0 starts behind them.
    size_t at = 2, rows = 0;
    uLong adler = adler32(0L, Z_NULL, 0);
    std::vector<uint8_t> raw;
    for (uint32_t b = 0; b < bands; ++b) {
        const uint32_t bytes = be32(map->body + 4 + 8 * b), bandRows = be32(map->body + 8 + 8 * b);
        ASSERT_LE(at + bytes, idat->length);
        // One byte more than the band should give: a band that inflates to too much then shows in
        // total_out instead of stopping at a full buffer.
        raw.assign(bandRows * rowBytes + 1, 0);
        z_stream z = {};
        // Negative window bits select raw deflate without header or trailer. The window starts
        // empty for each band, so a reference to data of an earlier band makes inflate fail.
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        z.next_in = const_cast<uint8_t*>(idat->body + at);
        z.avail_in = bytes;
        z.next_out = raw.data();
        z.avail_out = static_cast<uInt>(raw.size());
        const int r = inflate(&z, Z_SYNC_FLUSH);
        // Only the last band carries the end of the deflate stream; those before it stop at a
        // point where inflate has used all its input and answers Z_OK.
        EXPECT_EQ(r, b + 1 == bands ? Z_STREAM_END : Z_OK) << "band " << b;
        EXPECT_EQ(z.avail_in, 0u) << "band " << b << " takes its bytes";
        EXPECT_EQ(z.total_out, bandRows * rowBytes) << "band " << b << " gives its rows";
        inflateEnd(&z);
        // Runs on from band to band over the filtered rows, filter bytes included, because the
        // trailer covers the uncompressed data of the whole stream.
        adler = adler32(adler, raw.data(), static_cast<uInt>(bandRows * rowBytes));
        at += bytes;
        rows += bandRows;
    }
    EXPECT_EQ(rows, height);
    EXPECT_EQ(at + 4, idat->length) << "the trailer follows the last band";
    EXPECT_EQ(be32(idat->body + idat->length - 4), adler);
}

TEST_P(MpngRoundTrip, FramesDecodeToTheirPixelsOnOneThreadAndOnMany) {
    const RoundTrip c = GetParam();
    setState(c.setting);
    const BITMAPINFOHEADER in = header(c.width, c.height);
    const std::vector<uint8_t> pixels = content(c.width, c.height, c.content, 99);
    DWORD flags = 0;
    // Passes 0 as the request, so the key frame flag checked below is the codec's own doing.
    const std::vector<uint8_t> png = compress(in, pixels, &flags, 0);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ(flags, static_cast<DWORD>(AVIIF_KEYFRAME)) << "every frame is a key frame, also when not asked";
    DWORD again = 0;
    EXPECT_EQ(compress(in, pixels, &again, 0), png) << "the same frame gives the same bytes, whatever the threads did";
    const uint32_t rows = static_cast<uint32_t>(c.height < 0 ? -c.height : c.height);
    bool mapped = false;
    for (const Chunk& k : chunksOf(png)) mapped |= k.type == "mpBD";
    if (mapped) expectBandsStandAlone(png, c.width, rows);
    if (c.setting.threads == 1) {
        EXPECT_FALSE(mapped) << "one thread writes one band";
    }
    // A band is worth a lane from 128 KiB of filtered rows on.
    const uint64_t rawBytes = (static_cast<uint64_t>(c.width) * 3 + 1) * rows;
    // 2 x 128 KiB is 262,144 bytes. A 640x480 frame has 1921 x 480 = 922,080 and must be cut,
    // while 160x120 has 481 x 120 = 57,720 and need not be. A thread setting of 0 is left out,
    // since it depends on the machine and may come to a single core.
    if (c.setting.threads > 1 && rows > 1 && rawBytes >= 2 * 128 * 1024) {
        EXPECT_TRUE(mapped) << "a frame of two bands' worth, on " << int(c.setting.threads) << " threads, is cut into bands";
    }
    // The number of threads that decode is independent of the number that encoded, so frames with
    // and without a band map are read both ways.
    for (uint8_t threads : {1, 4, 64}) {
        std::vector<uint8_t> back;
        ASSERT_EQ(decompress(png.data(), png.size(), c.width, c.height, back, threads), ICERR_OK) << int(threads);
        // Row padding comes back as zeros; the picture's own pad bytes are zero too.
        EXPECT_EQ(back, pixels) << "decoded on " << int(threads) << " threads";
    }
}

// Sizes: one pixel, odd widths (rows padded in the DIB), top-down frames,
// more lanes than rows, a wide frame of two rows that its size would cut
// into more bands than it has rows, and frames of many bands.
INSTANTIATE_TEST_SUITE_P(
    Frames, MpngRoundTrip,
    ::testing::Values(RoundTrip{1, 1, {6, 6, 3, 64}, Content::Noise}, RoundTrip{1, 1, {6, 4, 0, 1}, Content::Noise},
                      RoundTrip{33, 17, {6, 0, 0, 1}, Content::Gradient},
                      RoundTrip{33, 17, {9, 1, 1, 64}, Content::Noise},
                      RoundTrip{31, -9, {6, 3, 0, 8}, Content::Gradient},
                      RoundTrip{160, 120, {1, 5, 0, 2}, Content::Gradient},
                      RoundTrip{160, 120, {0, 5, 0, 64}, Content::Noise},
                      RoundTrip{100001, 2, {6, 6, 3, 64}, Content::Noise},
                      RoundTrip{1001, 701, {6, 6, 3, 64}, Content::Gradient},
                      RoundTrip{1001, -701, {1, 2, 2, 5}, Content::Noise},
                      RoundTrip{640, 480, {9, 4, 1, 16}, Content::Noise},
                      RoundTrip{640, 480, {0, 0, 0, 64}, Content::Flat},
                      RoundTrip{1920, 1080, {6, 6, 3, 0}, Content::Gradient},
                      RoundTrip{1920, 1080, {6, 6, 3, 1}, Content::Noise}));

TEST_F(Mpng, IncompressibleFramesFitTheWorstCaseAtEveryLevelAndStrategy) {
    for (const LONG size : {129, 700}) {
        // The two sizes are 257x129, too small to require bands, and 828x700, large enough for
        // several, so the announced worst case has to cover the cost of cutting into bands as
        // well.
        const BITMAPINFOHEADER in = header(size + 128, size);
        const std::vector<uint8_t> noise = picture(size + 128, size, 5, true);
        for (uint8_t level = 0; level <= 9; ++level)
            for (uint8_t strategy = 0; strategy <= 3; ++strategy)
                for (uint8_t threads : {1, 64}) {
                    setState({level, 6, strategy, threads});
                    DWORD flags = 0;
                    // The upper limit is checked inside compress, against the size the codec
                    // announced; the line below only makes sure that the noise really was hard to
                    // compress.
                    const std::vector<uint8_t> png = compress(in, noise, &flags);
                    EXPECT_GT(png.size(), noise.size() * 9 / 10)
                        << "random bytes do not compress, level " << int(level) << " strategy " << int(strategy);
                }
    }
}

// Frame sizes a caller may claim without having such a frame: the codec
// takes a frame only when its worst case fits the signed 32-bit size answer,
// and refuses the others in every message, also when a compression was
// never begun, was begun for another size or had its begin refused, without
// reading the frame. At 1,000 pixels a row, 712,800 rows are the most whose
// worst case fits; 2,851,570 rows are a frame of 8.5 GB whose six bands (two
// lanes) would need scratch that sums to 1 MB in 32 bits.
TEST_F(Mpng, FramesBeyondTheWorstCaseAreRefusedByEveryMessage) {
    setState({0, 0, 0, 2});
    GuardedBuffer unreadable(1);
    ASSERT_TRUE(unreadable.ok());
    uint8_t* frame = const_cast<uint8_t*>(unreadable.guard());  // any read of it faults
    std::vector<uint8_t> outBuffer(4096);
    auto compressAt = [&](const BITMAPINFOHEADER& in) {
        BITMAPINFOHEADER out = header(in.biWidth, in.biHeight < 0 ? -in.biHeight : in.biHeight, 24, kMpng);
        DWORD ckid = 0, flags = 0;
        return static_cast<LRESULT>(ICCompress(hic, ICCOMPRESS_KEYFRAME, &out, outBuffer.data(),
                                               const_cast<BITMAPINFOHEADER*>(&in), frame, &ckid, &flags, 0, 0, 0,
                                               nullptr, nullptr));
    };
    struct Case { LONG height; bool fits; } cases[] = {
        {712800, true}, {712801, false}, {-712801, false}, {2851570, false}, {-2851570, false},
        {0x7FFFFFFF, false}, {-0x7FFFFFFF - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("1000 x " + std::to_string(c.height));
        const BITMAPINFOHEADER in = header(1000, c.height);
        EXPECT_EQ(send(ICM_COMPRESS_QUERY, &in) == ICERR_OK, c.fits);
        const LRESULT worst = send(ICM_COMPRESS_GET_SIZE, &in);
        EXPECT_EQ(worst > 0, c.fits) << "a size is announced exactly for the frames taken";
        BITMAPINFOHEADER announced = {};
        EXPECT_EQ(send(ICM_COMPRESS_GET_FORMAT, &in, reinterpret_cast<DWORD_PTR>(&announced)) == ICERR_OK, c.fits);
        if (c.fits) continue;  // its scratch alone would take 2 GiB

        EXPECT_NE(compressAt(in), ICERR_OK) << "without a begin";
        BITMAPINFOHEADER mpng = header(1000, 1, 24, kMpng);
        mpng.biHeight = in.biHeight < 0 ? -in.biHeight : in.biHeight;
        EXPECT_NE(send(ICM_COMPRESS_BEGIN, &in, reinterpret_cast<DWORD_PTR>(&mpng)), ICERR_OK);
        EXPECT_NE(compressAt(in), ICERR_OK) << "after its begin was refused";
        const BITMAPINFOHEADER small = header(64, 48);
        BITMAPINFOHEADER smallOut = header(64, 48, 24, kMpng);
        ASSERT_EQ(send(ICM_COMPRESS_BEGIN, &small, reinterpret_cast<DWORD_PTR>(&smallOut)), ICERR_OK);
        EXPECT_NE(compressAt(in), ICERR_OK) << "while a compression of another size is begun";
        send(ICM_COMPRESS_END, nullptr);
    }
    // The handle still works.
    const BITMAPINFOHEADER in = header(64, 48);
    const std::vector<uint8_t> pixels = picture(64, 48, 9, false);
    DWORD flags = 0;
    const std::vector<uint8_t> png = compress(in, pixels, &flags);
    std::vector<uint8_t> back;
    ASSERT_EQ(decompress(png.data(), png.size(), 64, 48, back), ICERR_OK);
    EXPECT_EQ(back, pixels);
}

// The band map is a hint: a map that does not fit the stream (bands of other
// rows or lengths, one band for the whole, none, a map of the wrong size)
// leaves the frame to be read in one pass, and the pixels are the same.
TEST_F(Mpng, ABandMapThatDoesNotFitTheStreamChangesNoPixel) {
    setState({6, 6, 3, 16});
    const LONG w = 640, h = 480;
    const std::vector<uint8_t> pixels = picture(w, h, 11, false);
    DWORD flags = 0;
    const std::vector<uint8_t> good = compress(header(w, h), pixels, &flags);
    size_t mapAt = 0;
    uint32_t mapLength = 0;
    // Steps from chunk to chunk by body length + 12. mapAt is the offset of the chunk's length
    // field; 0 can stand for not found because the first chunk starts at 8.
    for (size_t at = 8; at + 12 <= good.size(); at += 12 + be32(&good[at]))
        if (std::memcmp(&good[at + 4], "mpBD", 4) == 0) {
            mapAt = at;
            mapLength = be32(&good[at]);
        }
    ASSERT_NE(mapAt, 0u);
    const uint32_t bands = be32(&good[mapAt + 8]);
    // With three or more bands the last one is neither band 0 nor band 1, and a count lowered by
    // one still leaves at least two.
    ASSERT_GE(bands, 3u);

    // Each edit rewrites the map's body; the chunk's CRC is made right again.
    auto putBe32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
    };
    // Offsets from the start of the chunk: 8 bytes of length and type, 4 for the count, then 8 per
    // band with the byte length first and the rows 4 further on. Band 1 has its length at mapAt +
    // 20 and its rows at mapAt + 24.
    auto bytesAt = [&](uint32_t b) { return mapAt + 12 + 8 * b; };
    auto rowsAt = [&](uint32_t b) { return mapAt + 16 + 8 * b; };
    struct Edit {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    // The first three edits keep the sums of rows and bytes unchanged, so adding up the map is not
    // enough to find them; the decoder has to notice that the bands do not match the stream. The
    // others make the totals or the count wrong.
    const Edit edits[] = {
        {"a row moved from band 1 to band 0",
         [&](std::vector<uint8_t>& v) {
             putBe32(v, rowsAt(0), be32(&v[rowsAt(0)]) + 1);
             putBe32(v, rowsAt(1), be32(&v[rowsAt(1)]) - 1);
         }},
        {"a byte moved from band 1 to band 0",
         [&](std::vector<uint8_t>& v) {
             putBe32(v, bytesAt(0), be32(&v[bytesAt(0)]) + 1);
             putBe32(v, bytesAt(1), be32(&v[bytesAt(1)]) - 1);
         }},
        {"bands 0 and 1 swapped",
         [&](std::vector<uint8_t>& v) {
             for (int i = 0; i < 8; ++i) std::swap(v[bytesAt(0) + i], v[bytesAt(1) + i]);
         }},
        {"fewer rows in all than the frame has",
         [&](std::vector<uint8_t>& v) { putBe32(v, rowsAt(bands - 1), be32(&v[rowsAt(bands - 1)]) - 1); }},
        {"one band fewer than the entries", [&](std::vector<uint8_t>& v) { putBe32(v, mapAt + 8, bands - 1); }},
        {"no bands", [&](std::vector<uint8_t>& v) { putBe32(v, mapAt + 8, 0); }},
    };
    std::vector<uint8_t> out;
    for (const Edit& e : edits) {
        std::vector<uint8_t> frame = good;
        e.apply(frame);
        // The CRC covers the type and the body, 4 + mapLength bytes from mapAt + 4, and sits right
        // behind the body. With a wrong one the chunk could be passed over for that alone, and the
        // edited map would never be tried.
        putBe32(frame, mapAt + 8 + mapLength, static_cast<uint32_t>(crc32(0L, &frame[mapAt + 4], 4 + mapLength)));
        ASSERT_EQ(decompress(frame.data(), frame.size(), w, h, out, 16), ICERR_OK) << e.what;
        EXPECT_EQ(out, pixels) << e.what;
    }
    // Cuts the chunk out whole, its body and the 12 bytes around it, so the rest is still a
    // well-formed PNG.
    std::vector<uint8_t> unmapped(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(mapAt));
    unmapped.insert(unmapped.end(), good.begin() + static_cast<std::ptrdiff_t>(mapAt + 12 + mapLength), good.end());
    ASSERT_EQ(decompress(unmapped.data(), unmapped.size(), w, h, out, 16), ICERR_OK) << "no map";
    EXPECT_EQ(out, pixels) << "no map";
}

// The decoder reads biSizeImage bytes and no more, and writes no more than
// the frame its headers give: damaged frames are placed so that their last
// byte sits before a page the process may not read, and are decoded into a
// frame that ends before one too. A frame of one band and one of many (with
// its band map), read on one thread and on many.
TEST_F(Mpng, DamagedFramesFailWithoutReadingOrWritingPastTheirBuffers) {
    struct Case { LONG w, h; uint8_t threads; int rounds; } cases[] = {{40, 30, 1, 1500}, {400, 400, 16, 800}};
    for (const Case& k : cases) {
        setState({6, 6, 3, k.threads});
        const BITMAPINFOHEADER in = header(k.w, k.h);
        const std::vector<uint8_t> pixels = picture(k.w, k.h, 3, false);
        DWORD flags = 0;
        const std::vector<uint8_t> good = compress(in, pixels, &flags);
        // One page more for the rounding and one as the barrier: an image of 5000 bytes gives 1 +
        // 2 = 3 pages, of which the third is closed and the first two, 8192 bytes, hold the frame.
        const size_t page = 4096, pages = good.size() / page + 2;
        uint8_t* base =
            static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        ASSERT_NE(base, nullptr);
        DWORD old;
        ASSERT_TRUE(VirtualProtect(base + (pages - 1) * page, page, PAGE_NOACCESS, &old));
        uint8_t* end = base + (pages - 1) * page;

        GuardedBuffer guardedOut(pixels.size());
        ASSERT_TRUE(guardedOut.ok());
        uint8_t* frameOut = const_cast<uint8_t*>(guardedOut.place(pixels));
        for (uint8_t threads : {1, 16}) {
            HIC d = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_DECOMPRESS);
            ASSERT_NE(d, nullptr);
            const std::vector<uint8_t> st = state({6, 6, 3, threads});
            ICSendMessage(d, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(st.data()), st.size());
            // A fixed seed for each thread count, so a failing round comes back with the same
            // damage on the next run.
            std::mt19937 rng(77 + threads);
            int failed = 0, decoded = 0;
            std::vector<uint8_t> out;
            for (int round = 0; round < k.rounds; ++round) {
                std::vector<uint8_t> frame = good;
                // Every third frame is cut to between 0 and size - 1 bytes. An empty frame is
                // possible, and the damage loop below skips it because there is no byte to change.
                if (round % 3 == 0) frame.resize(rng() % good.size());
                const int flips = 1 + static_cast<int>(rng() % 3);
                for (int f = 0; f < flips && !frame.empty(); ++f) {
                    // Half the damage lands in the first 200 bytes: the
                    // headers and the band map.
                    const size_t at = (rng() & 1) ? rng() % std::min<size_t>(frame.size(), 200) : rng() % frame.size();
                    // Either one bit is flipped or four bytes are overwritten; an overwrite that
                    // would start in the last three bytes is left out, as it would run past the
                    // vector.
                    if (rng() & 1)
                        frame[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    else if (at + 4 <= frame.size())
                        le::put32(frame.data(), at, static_cast<uint32_t>(rng()));
                }
                // Moves each frame up against the closed page whatever its length, so reading one
                // byte more than biSizeImage faults. For an empty frame the pointer is the closed
                // page itself, and nothing may be read at all.
                uint8_t* at = end - frame.size();
                if (!frame.empty()) std::memcpy(at, frame.data(), frame.size());
                // Success is no error here: damage may hit a chunk the decoder can ignore, or
                // pixels. The point of each round is that the call returns without touching the
                // closed pages.
                if (decompressInto(d, at, frame.size(), k.w, k.h, frameOut) == ICERR_OK) {
                    ++decoded;
                } else {
                    ++failed;
                }
            }
            ICClose(d);
            // Cut frames make up 500 of the 1500 rounds of the small picture, so more than 500
            // failures mean that at least one frame with only changed bytes was refused too.
            EXPECT_GT(failed, k.rounds / 3) << "damage is noticed";
            std::printf("%ldx%ld on %d threads: %d damaged frames refused, %d decoded (damage in ancillary bytes "
                        "or pixels)\n",
                        static_cast<long>(k.w), static_cast<long>(k.h), threads, failed, decoded);
            // The undamaged frame still decodes on the same handle.
            ASSERT_EQ(decompress(good.data(), good.size(), k.w, k.h, out, threads), ICERR_OK);
            EXPECT_EQ(out, pixels);
        }
        VirtualFree(base, 0, MEM_RELEASE);
    }
}

} // namespace
