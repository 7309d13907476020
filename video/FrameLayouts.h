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
