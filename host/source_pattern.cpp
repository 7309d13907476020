#include "host/source_pattern.h"

#include <cmath>
#include <cstring>
#include <string>

uint64_t hostFrameBytes(int32_t layout, int32_t width, int32_t height) {
    const uint64_t w = static_cast<uint64_t>(width), h = static_cast<uint64_t>(height);
    switch (layout) {
    case 1: return w * h * 4;
    case 2: return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    case 4: return (w + 1) / 2 * 4 * h;  // rows of whole pixel pairs
    default: return 0;
    }
}

int32_t layoutFromName(const std::string& name) {
    if (name == "rgb") return 1;
    if (name == "yv12") return 2;
    if (name == "yuy2") return 4;
    return 0;
}

const char* layoutName(int32_t layout) {
    switch (layout) {
    case 1: return "rgb";
    case 2: return "yv12";
    case 4: return "yuy2";
    default: return "?";
    }
}

namespace pattern {
namespace {

// 3 x 5 digits, one row per 3-bit group, top row in the high bits.
const uint16_t kGlyphs[10] = {
    0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9, 0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF,
};

// Where and how the frame number is drawn: a black box in the top left
// corner holding the digits in white.
struct Counter {
    explicit Counter(int32_t width, int32_t height, uint32_t n) : digits(std::to_string(n)) {
        scale = height / 60 > 1 ? height / 60 : 1;
        boxRight = scale + static_cast<int32_t>(digits.size()) * 4 * scale;
        boxBottom = 7 * scale;
        (void)width;
    }
    bool inBox(int32_t x, int32_t y) const { return x < boxRight && y < boxBottom; }
    bool ink(int32_t x, int32_t y) const {
        int32_t gx = (x - scale), gy = (y - scale);
        if (gx < 0 || gy < 0) return false;
        gx /= scale;
        gy /= scale;
        const size_t digit = static_cast<size_t>(gx / 4);
        const int32_t col = gx % 4;
        if (digit >= digits.size() || col == 3 || gy > 4) return false;
        const uint16_t glyph = kGlyphs[digits[digit] - '0'];
        return (glyph >> ((4 - gy) * 3 + (2 - col))) & 1;
    }
    std::string digits;
    int32_t scale, boxRight, boxBottom;
};

struct Rgb { uint8_t r, g, b; };

// A white bar that moves across the picture, 8 pixels per frame.
bool inBar(int32_t x, int32_t width, uint32_t n) {
    const int32_t barWidth = width / 20 > 1 ? width / 20 : 1;
    const int32_t left = static_cast<int32_t>((static_cast<uint64_t>(n) * 8) % static_cast<uint32_t>(width));
    return x >= left && x < left + barWidth;
}

Rgb rgbAt(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t n, const Counter& counter) {
    if (counter.inBox(x, y)) {
        const uint8_t v = counter.ink(x, y) ? 255 : 0;
        return {v, v, v};
    }
    if (inBar(x, w, n)) return {255, 255, 255};
    Rgb p;
    p.b = static_cast<uint8_t>(static_cast<int64_t>(x) * 256 / w + 3 * static_cast<int64_t>(n));
    p.g = static_cast<uint8_t>(static_cast<int64_t>(y) * 256 / h + 5 * static_cast<int64_t>(n));
    p.r = static_cast<uint8_t>(static_cast<int64_t>(x + y) * 256 / (w + h) + 7 * static_cast<int64_t>(n) + 128);
    return p;
}

uint8_t lumaAt(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t n, const Counter& counter) {
    if (counter.inBox(x, y)) return counter.ink(x, y) ? 235 : 16;
    if (inBar(x, w, n)) return 235;
    return static_cast<uint8_t>(16 + (static_cast<int64_t>(x + y) * 220 / (w + h) + 4 * static_cast<int64_t>(n)) % 220);
}

// Chroma at the luma position of its sample.
uint8_t blueDiffAt(int32_t x, int32_t y, int32_t w, uint32_t n, const Counter& counter) {
    if (counter.inBox(x, y)) return 128;
    return static_cast<uint8_t>(16 + (static_cast<int64_t>(x) * 225 / w + 3 * static_cast<int64_t>(n)) % 225);
}

uint8_t redDiffAt(int32_t x, int32_t y, int32_t h, uint32_t n, const Counter& counter) {
    if (counter.inBox(x, y)) return 128;
    return static_cast<uint8_t>(16 + (static_cast<int64_t>(y) * 225 / h + 5 * static_cast<int64_t>(n)) % 225);
}

// Planar 4:2:0 with the chroma planes in the order asked for.
void renderPlanar420(int32_t w, int32_t h, uint32_t n, uint8_t* out, bool vFirst) {
    const Counter counter(w, h, n);
    uint8_t* luma = out;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) *luma++ = lumaAt(x, y, w, h, n, counter);
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* first = out + static_cast<size_t>(w) * h;
    uint8_t* second = first + static_cast<size_t>(cw) * ch;
    uint8_t* u = vFirst ? second : first;
    uint8_t* v = vFirst ? first : second;
    for (int32_t cy = 0; cy < ch; ++cy)
        for (int32_t cx = 0; cx < cw; ++cx) {
            *u++ = blueDiffAt(2 * cx, 2 * cy, w, n, counter);
            *v++ = redDiffAt(2 * cx, 2 * cy, h, n, counter);
        }
}

void renderYuy2(int32_t w, int32_t h, uint32_t n, uint8_t* out) {
    const Counter counter(w, h, n);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; x += 2) {
            *out++ = lumaAt(x, y, w, h, n, counter);
            *out++ = blueDiffAt(x, y, w, n, counter);
            *out++ = x + 1 < w ? lumaAt(x + 1, y, w, h, n, counter) : 16;
            *out++ = redDiffAt(x, y, h, n, counter);
        }
}

} // namespace

void renderHostFrame(int32_t layout, int32_t w, int32_t h, uint32_t n, uint8_t* out) {
    switch (layout) {
    case 1: {
        const Counter counter(w, h, n);
        for (int32_t y = 0; y < h; ++y) {
            uint8_t* row = out + static_cast<size_t>(h - 1 - y) * w * 4;
            for (int32_t x = 0; x < w; ++x) {
                const Rgb p = rgbAt(x, y, w, h, n, counter);
                row[0] = p.b;
                row[1] = p.g;
                row[2] = p.r;
                row[3] = 0;
                row += 4;
            }
        }
        break;
    }
    case 2: renderPlanar420(w, h, n, out, true); break;
    case 4: renderYuy2(w, h, n, out); break;
    default: break;
    }
}

uint64_t decodedFrameBytes(int32_t layout, int32_t width, int32_t height) {
    if (layout == 1) return static_cast<uint64_t>(width) * height * 3;
    return hostFrameBytes(layout, width, height);
}

void renderDecodedFrame(int32_t layout, int32_t w, int32_t h, uint32_t n, uint8_t* out) {
    switch (layout) {
    case 1: {
        const Counter counter(w, h, n);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const Rgb p = rgbAt(x, y, w, h, n, counter);
                *out++ = p.b;
                *out++ = p.g;
                *out++ = p.r;
            }
        break;
    }
    case 2: renderPlanar420(w, h, n, out, false); break;
    case 4: renderYuy2(w, h, n, out); break;
    default: break;
    }
}

void renderTone(int32_t rate, int32_t channels, int32_t bits, uint64_t first, uint32_t count,
                uint8_t* out) {
    const double twoPi = 6.283185307179586476925;
    const int32_t bytes = bits / 8;
    const double amplitude = std::ldexp(1.0, bits - 2);
    for (uint64_t k = first; k < first + count; ++k) {
        for (int32_t c = 0; c < channels; ++c) {
            // The phase is reduced in integers, so sample k is the same value
            // whether it is rendered early or after hours of audio.
            const uint64_t frequency = 220u * static_cast<uint64_t>(c + 2);
            const uint64_t phase = (k * frequency) % static_cast<uint64_t>(rate);
            const double s = std::sin(twoPi * static_cast<double>(phase) / rate);
            int64_t v = std::llround(s * amplitude);
            if (bits == 8) v += 128;
            for (int32_t b = 0; b < bytes; ++b) *out++ = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * b));
        }
    }
}

} // namespace pattern

PatternVideo::PatternVideo(int32_t w, int32_t h, int32_t l, int32_t r, int32_t s, bool still)
    : buffer(hostFrameBytes(l, w, h)), still(still) {
    width = w;
    height = h;
    layout = l;
    rate = r;
    scale = s;
    if (still) pattern::renderHostFrame(layout, width, height, 0, buffer.data());
}

const uint8_t* PatternVideo::next() {
    if (!still) pattern::renderHostFrame(layout, width, height, position, buffer.data());
    ++position;
    return buffer.data();
}

bool PatternVideo::rewind() {
    position = 0;
    return true;
}

ToneAudio::ToneAudio(int32_t r, int32_t c, int32_t b) {
    rate = r;
    channels = c;
    bits = b;
}

uint32_t ToneAudio::read(uint8_t* out, uint32_t count) {
    pattern::renderTone(rate, channels, bits, position, count, out);
    position += count;
    return count;
}

bool ToneAudio::rewind() {
    position = 0;
    return true;
}
