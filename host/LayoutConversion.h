// Frames of one host layout delivered in another, when the user asks for a
// layout the source does not have (a codec that takes RGB only, fed from a
// YUV4MPEG2 file). YUV is BT.601, limited range (16..235 luma, 16..240
// chroma) unless the source says it uses the full range: what ffmpeg assumes
// for a file without a tag. Chroma is taken from the sample that covers a
// pixel when it is widened to RGB, drawn between the two nearest rows when
// 4:2:0 becomes 4:2:2, and averaged over the pixels it covers when it is
// narrowed.
#pragma once

#include "host/source.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The arithmetic, one frame at a time, on frames in the host's layouts
// (RGB 4-byte pixels bottom row first, YV12 planes Y V U, YUY2 pairs).
struct YuvRange {
    bool full = false;
};
void yuvToRgb(int32_t fromLayout, int32_t width, int32_t height, YuvRange range, const uint8_t* in, uint8_t* out);
void rgbToYuv(int32_t toLayout, int32_t width, int32_t height, YuvRange range, const uint8_t* in, uint8_t* out);
void yv12ToYuy2(int32_t width, int32_t height, const uint8_t* in, uint8_t* out);
void yuy2ToYv12(int32_t width, int32_t height, const uint8_t* in, uint8_t* out);
// Full-range YUV samples (0..255) to the limited range Video for Windows
// YUV has (16..235 luma, 16..240 chroma), in place.
void fullToLimitedRange(int32_t layout, int32_t width, int32_t height, uint8_t* frame);

// A source delivered in another layout. A full-range YUV source delivered
// as YUV is brought to the limited range, also in its own layout: an AVI
// file has no field that says a YUV stream uses the full range.
class ConvertedVideo : public VideoSource {
public:
    ConvertedVideo(std::unique_ptr<VideoSource> source, int32_t layout);
    bool canRewind() const override { return source->canRewind(); }
    const InputFile* input() const override { return source->input(); }
    // "yv12 to rgb (BT.601, limited range)", "yv12, full range to limited
    // range", for the user.
    std::string description() const;
    // Whether frames of the source in this layout need converting.
    static bool needed(const VideoSource& source, int32_t layout);
    // Another layout for the frames, before the first is read.
    void retarget(int32_t layout);

protected:
    const uint8_t* readFrame() override;
    bool restart() override;

private:
    std::unique_ptr<VideoSource> source;
    std::vector<uint8_t> buffer;
};
