#include "job/FramePrep.h"

#include <cstring>
#include <tmmintrin.h>

namespace {

// Pixel words are loaded and stored whole; the target is little-endian, so
// a word's low byte is the pixel's blue byte, as the packing below assumes.
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

} // namespace

uint32_t rgb24RowBytes(uint32_t width) { return static_cast<uint32_t>(dibRowBytes(width, 24)); }

namespace frameprep {

void convertWords(const void* src, void* dst, uint32_t pixelCount) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (uint32_t groups = pixelCount / 4; groups != 0; --groups) {
        const uint32_t p0 = load32(s), p1 = load32(s + 4), p2 = load32(s + 8), p3 = load32(s + 12);
        store32(d, (p0 & 0xFFFFFF) | (p1 << 24));
        store32(d + 4, ((p1 >> 8) & 0xFFFF) | (p2 << 16));
        store32(d + 8, ((p2 >> 16) & 0xFF) | (p3 << 8));
        s += 16;
        d += 12;
    }
    // The last one to three pixels one by one: a word load here could reach
    // past the end of the host's frame.
    for (uint32_t rest = pixelCount % 4; rest != 0; --rest) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        s += 4;
        d += 3;
    }
}

bool haveByteShuffle() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

// Each 16-byte load of four pixels is shuffled into its 12 bytes; four of
// them are joined into three whole 16-byte stores, so nothing is read or
// written outside the 64 source and 48 destination bytes of a step.
__attribute__((target("ssse3"))) void convertShuffled(const void* src, void* dst, uint32_t pixelCount) {
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    for (uint32_t steps = pixelCount / 16; steps != 0; --steps) {
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), pack);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), pack);
        const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), pack);
        const __m128i e = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
        s += 64;
        d += 48;
    }
    convertWords(s, d, pixelCount % 16);
}

} // namespace frameprep

void ConvertRgb32To24(const void* src, void* dst, uint32_t pixelCount) {
    if (frameprep::haveByteShuffle())
        frameprep::convertShuffled(src, dst, pixelCount);
    else
        frameprep::convertWords(src, dst, pixelCount);
}

void ConvertFrameRgb32To24(const void* src, void* dst, uint32_t width, uint32_t height) {
    const uint32_t rowBytes = rgb24RowBytes(width);
    if (rowBytes == width * 3) {
        // Rows need no padding: the frame is one run of pixels.
        ConvertRgb32To24(src, dst, width * height);
        return;
    }
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    for (uint32_t y = 0; y < height; ++y) {
        ConvertRgb32To24(s, d, width);
        s += static_cast<size_t>(width) * 4;
        d += rowBytes;
    }
}
