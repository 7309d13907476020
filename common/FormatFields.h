// The fields of the records an AVI file carries for each stream, by offset:
// the BITMAPINFOHEADER and WAVEFORMATEX of the stream formats and the 56-byte
// "strh" data of the stream headers. The job builds them, the writer
// completes them.
#pragma once

#include <cstddef>

namespace bih {
constexpr size_t kSize = 0, kWidth = 4, kHeight = 8, kPlanes = 12, kBitCount = 14, kCompression = 16,
                 kSizeImage = 20;
constexpr size_t kBytes = 40;
} // namespace bih

namespace wfx {
constexpr size_t kFormatTag = 0, kChannels = 2, kSamplesPerSec = 4, kAvgBytesPerSec = 8, kBlockAlign = 12,
                 kBitsPerSample = 14, kCbSize = 16;
constexpr size_t kBytes = 18;
} // namespace wfx

namespace strh {
constexpr size_t kType = 0, kHandler = 4, kScale = 20, kRate = 24, kLength = 32, kSuggestedBufferSize = 36,
                 kQuality = 40, kSampleSize = 44, kFrameRight = 52, kFrameBottom = 54;
constexpr size_t kBytes = 56;
} // namespace strh

static_assert(strh::kFrameBottom + 2 == strh::kBytes, "rcFrame closes the stream header");
