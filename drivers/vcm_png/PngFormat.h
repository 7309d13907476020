// The parts of the PNG format (ISO/IEC 15948) this codec writes and reads:
// the signature, chunks with big-endian lengths and CRCs, IHDR for 8-bit
// RGB(A) without interlacing, and the five per-row filters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace png {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr size_t kChunkOverhead = 12;  // length, type, CRC
constexpr size_t kIhdrBytes = 13;

enum ColorType : uint8_t { COLOR_RGB = 2, COLOR_RGBA = 6 };
enum Filter : uint8_t { FILTER_NONE = 0, FILTER_SUB = 1, FILTER_UP = 2, FILTER_AVERAGE = 3, FILTER_PAETH = 4 };
constexpr uint8_t kFilterTypes = 5;
// Not PNG filter types: ways of choosing one per row. The smallest sum of the
// filtered bytes taken as signed differences, the heuristic the format's
// authors recommend; and the smallest order-0 entropy of the filtered row,
// an estimate of what a Huffman coder makes of it.
constexpr uint8_t FILTER_ADAPTIVE = 5;
constexpr uint8_t FILTER_ESTIMATED = 6;

constexpr uint32_t chunkType(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(d));
}
constexpr uint32_t IHDR = chunkType('I', 'H', 'D', 'R');
constexpr uint32_t IDAT = chunkType('I', 'D', 'A', 'T');
constexpr uint32_t IEND = chunkType('I', 'E', 'N', 'D');
// This codec's band map: ancillary, private, not safe to copy (it describes
// the IDAT bytes, so an editor that changes them must drop it). Body: the
// band count, then per band its deflate bytes and its rows, each 32-bit
// big-endian. Band 0 begins after the 2-byte zlib header of the one IDAT
// chunk; each band is raw deflate ending on a byte boundary (a full flush,
// or the stream's last block) that refers to nothing before its start, and
// the zlib trailer follows the last. Readers that do not know it skip it.
constexpr uint32_t mpBD = chunkType('m', 'p', 'B', 'D');
constexpr size_t kBandMapHeaderBytes = 4;
constexpr size_t kBandMapEntryBytes = 8;
constexpr size_t kZlibHeaderBytes = 2;
constexpr size_t kZlibTrailerBytes = 4;
// The image's zlib stream: deflate with a 32 KiB window (CMF 0x78), which
// every band shares.
constexpr int kWindowBits = 15;
constexpr uint8_t kZlibCmf = 0x78;

inline void putBE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t getBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The predictor of the Paeth filter: of left (a), above (b) and upper left
// (c), the one nearest to a + b - c, ties going in that order.
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int pa = b > c ? b - c : c - b;              // |p - a|
    const int pb = a > c ? a - c : c - a;              // |p - b|
    const int d = a + b - 2 * c, pc = d < 0 ? -d : d;  // |p - c|
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// A row of the codec's 24-bit DIB frames: width BGR pixels, padded to a
// whole number of 4-byte words.
inline size_t dibStride(uint32_t width) { return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3); }

// Bytes of the raw (filtered) image: one filter byte before every row.
inline uint64_t rawBytes(uint32_t width, uint32_t height, uint32_t bytesPerPixel) {
    return (static_cast<uint64_t>(width) * bytesPerPixel + 1) * height;
}

} // namespace png
