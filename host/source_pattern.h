// The built-in test source: a scrolling colour pattern with the frame number
// burnt in, and a tone. Both are pure functions of their position, so a test
// can regenerate any frame or sample that went into a file and compare it
// with what a decoder reads back.
#pragma once

#include "host/source.h"

#include <cstdint>
#include <vector>

namespace pattern {

// Frame n as a host delivers it: LAYOUT_RGB 4-byte pixels (blue, green, red,
// 0) with the bottom row first, the row order of a bottom-up bitmap, which
// the file keeps; LAYOUT_YV12 the Y plane, then V, then U (chroma at half
// width and half height, rounded up); LAYOUT_YUY2 Y0 U Y1 V per pixel pair,
// ceil(width/2) pairs a row, the missing Y1 of an odd width's last pair
// black (16). Any width and height from 1 up. out holds
// hostFrameBytes(layout, width, height) bytes.
void renderHostFrame(int32_t layout, int32_t width, int32_t height, uint32_t n, uint8_t* out);

// Frame n as a decoder gives it back, top row first: for LAYOUT_RGB packed
// blue, green, red ("bgr24"), for LAYOUT_YV12 the planes Y, U, V
// ("yuv420p"), for LAYOUT_YUY2 the host's bytes ("yuyv422").
uint64_t decodedFrameBytes(int32_t layout, int32_t width, int32_t height);
void renderDecodedFrame(int32_t layout, int32_t width, int32_t height, uint32_t n, uint8_t* out);

// Sample frames first .. first + count - 1 of the tone: channel c carries a
// sine of 440 * (c + 2) / 2 Hz at half of full scale; 8-bit samples are
// unsigned, 16-, 24- and 32-bit ones signed, little-endian, channels
// interleaved.
void renderTone(int32_t rate, int32_t channels, int32_t bits, uint64_t first, uint32_t count,
                uint8_t* out);

// The pieces of the tone: a sample's value at a phase (0 <= phase < rate),
// the phase of sample frame k of a channel, and a value put out
// little-endian in bytes.
int64_t toneValue(uint64_t phase, int32_t rate, int32_t bits);
uint64_t tonePhase(uint64_t k, int32_t channel, int32_t rate);
void putSample(int64_t value, int32_t bytes, uint8_t*& out);

} // namespace pattern

// The pattern as a video source, the frames of renderHostFrame: each plane is
// drawn once, over a period of the scrolling and a frame more, and a frame is
// a copy of a window of it with the counter drawn over. still repeats frame
// 0 (a source that costs nothing per frame, for measuring the export alone).
class PatternVideo : public VideoSource {
public:
    PatternVideo(int32_t width, int32_t height, int32_t layout, int32_t rate, int32_t scale,
                 bool still);
protected:
    const uint8_t* readFrame() override;
    bool restart() override;


private:
    // One plane of the frame and its rows drawn in tall.
    struct PlaneWindow {
        size_t tallOffset = 0, frameOffset = 0, rowBytes = 0;
        int32_t frameRows = 0, tallRows = 0, rowStep = 1;
        bool bottomUp = false;
    };
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> tall;
    std::vector<PlaneWindow> windows;
    uint32_t position = 0;
    bool still;
};

// The tone as an audio source, the samples of renderTone, from a table of
// its values by phase.
class ToneAudio : public AudioSource {
public:
    ToneAudio(int32_t rate, int32_t channels, int32_t bits);
    uint32_t read(uint8_t* out, uint32_t count) override;
    bool rewind() override;

private:
    static constexpr int32_t kMaxTableRate = 768000;
    std::vector<int64_t> byPhase;
    uint64_t position = 0;
};
