// What sits between the host's frames and the compressor or the file: the
// packing of 32-bit pixels into 24-bit ones (the layout table itself is in
// video/FrameLayouts.h).
#pragma once

#include "video/FrameLayouts.h"

#include <cstdint>

// Bytes in one row of a 24-bit frame as the job stores it: three per pixel,
// padded to a whole 32-bit word as every BI_RGB bitmap row is.
uint32_t rgb24RowBytes(uint32_t width);

// Packs pixelCount 4-byte pixels (blue, green, red, ignored) into 3-byte
// pixels. Reads exactly 4 * pixelCount bytes and writes exactly
// 3 * pixelCount bytes; source and destination must not overlap. Uses the
// processor's byte shuffle where it has one, the word loop otherwise; both
// give the same bytes.
void ConvertRgb32To24(const void* src, void* dst, uint32_t pixelCount);

namespace frameprep {
// Four source words become three destination words; the last one to three
// pixels go one by one.
void convertWords(const void* src, void* dst, uint32_t pixelCount);
// Whether the processor has SSSE3's byte shuffle.
bool haveByteShuffle();
// Sixteen pixels per step through the byte shuffle, the rest through
// convertWords. Only where haveByteShuffle() holds.
void convertShuffled(const void* src, void* dst, uint32_t pixelCount);
} // namespace frameprep

// Packs a whole frame of width x height 4-byte pixels (rows without padding)
// into 24-bit rows of rgb24RowBytes(width) bytes each. The pad bytes at the
// end of each row are left as they are, so a buffer cleared once keeps them 0.
void ConvertFrameRgb32To24(const void* src, void* dst, uint32_t width, uint32_t height);
