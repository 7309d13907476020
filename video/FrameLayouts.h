// The host's pixel layouts as the codecs and the file see them: for each
// layout code the frame's biCompression and biBitCount. The same table
// decides which layouts a codec accepts and how the job describes its frames.
#pragma once

#include "common/LittleEndian.h"
#include "video/VideoCodecEntry.h"

#include <cstdint>

struct FrameLayout {
    int32_t layout;        // the host's code (LAYOUT_RGB, LAYOUT_YV12, LAYOUT_YUY2)
    uint32_t compression;  // biCompression the codec and the file receive
    int32_t bitCount;      // biBitCount of the frames the codec and the file receive
};

constexpr uint32_t kCompressionYV12 = le::fourcc("YV12");
constexpr uint32_t kCompressionYUY2 = le::fourcc("YUY2");

// In the order a codec is asked about them.
constexpr FrameLayout kFrameLayouts[] = {
    {LAYOUT_RGB, 0, 24},
    {LAYOUT_YV12, kCompressionYV12, 12},
    {LAYOUT_YUY2, kCompressionYUY2, 16},
};

// The table row for a host layout code, or null when the code is not in it.
inline const FrameLayout* findFrameLayout(int32_t layout) {
    for (const FrameLayout& row : kFrameLayouts)
        if (row.layout == layout) return &row;
    return nullptr;
}

// Bytes in one row of an uncompressed DIB: rows are padded to whole 32-bit
// words.
constexpr uint64_t dibRowBytes(uint64_t width, uint32_t bitCount) { return (width * bitCount + 31) / 32 * 4; }

// Bytes of one whole frame in the layouts the host delivers, as every
// buffer that holds one and the file's chunks are sized. YV12 is the full
// Y plane followed by two chroma planes of ceil(w/2) x ceil(h/2); YUY2 rows
// hold ceil(w/2) pixel pairs of 4 bytes; anything else is a DIB of padded
// rows. Odd sizes round the chroma up, as decoders read these layouts.
constexpr uint64_t frameImageBytes(uint32_t compression, uint32_t bitCount, uint64_t width, uint64_t height) {
    if (compression == kCompressionYV12) return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
    if (compression == kCompressionYUY2) return (width + 1) / 2 * 4 * height;
    return dibRowBytes(width, bitCount) * height;
}

static_assert(frameImageBytes(kCompressionYV12, 12, 33, 17) == 867 &&
                  frameImageBytes(kCompressionYUY2, 16, 33, 17) == 1156 &&
                  frameImageBytes(0, 24, 10, 6) == 32 * 6,
              "odd sizes keep their last chroma sample and pixel pair");
