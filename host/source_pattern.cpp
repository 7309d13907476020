#include "host/source_pattern.h"

#include "avi/RiffLayout.h"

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

bool pictureDeliverable(int32_t width, int32_t height, std::string& error) {
    // A frame is one chunk, and no chunk is larger than the bytes the writer
    // puts into one RIFF chunk.
    constexpr uint64_t kLargestFrameBytes = RiffLayout::kByteLimit;
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
    if (width > 0 && height > 0 && bytes <= kLargestFrameBytes) return true;
    error = "a " + std::to_string(width) + "x" + std::to_string(height) +
            " picture is too large: the plug-in stores frames of up to " + std::to_string(kLargestFrameBytes) +
            " bytes at 4 bytes a pixel";
    return false;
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

std::string fourccText(uint32_t code) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((code >> (8 * i)) & 0xFF);
        s.push_back(c >= 32 && c < 127 ? c : '.');
    }
    return s;
}

std::string layoutListText(uint32_t mask) {
    std::string s;
    for (int32_t layout : {1, 2, 4})
        if (mask & static_cast<uint32_t>(layout)) s += std::string(s.empty() ? "" : " ") + layoutName(layout);
    return s.empty() ? "none" : s;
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

// The picture scrolls up by kScrollRows rows per frame and repeats every
// period() rows, so that any frame is a window of rows of one precomputed
// image; only the counter is drawn per frame. The period and the scroll are
// even, so the chroma rows of 4:2:0 scroll with their luma rows.
constexpr int32_t kScrollRows = 4;

int32_t period(int32_t h) { return 2 * ((h + 1) / 2); }

// The first pattern row of frame n.
int32_t scrollOf(int32_t h, uint32_t n) {
    return static_cast<int32_t>((static_cast<uint64_t>(n) * kScrollRows) % static_cast<uint32_t>(period(h)));
}

struct Rgb { uint8_t r, g, b; };

// The colours at column x of pattern row yy (0 <= yy < period).
Rgb rgbAt(int32_t x, int32_t yy, int32_t w, int32_t p) {
    Rgb c;
    c.b = static_cast<uint8_t>(static_cast<int64_t>(x) * 256 / w);
    c.g = static_cast<uint8_t>(static_cast<int64_t>(yy) * 256 / p);
    c.r = static_cast<uint8_t>(static_cast<int64_t>(x + yy) * 256 / (w + p) + 128);
    return c;
}

uint8_t lumaAt(int32_t x, int32_t yy, int32_t w, int32_t p) {
    return static_cast<uint8_t>(16 + static_cast<int64_t>(x + yy) * 220 / (w + p));
}

// Chroma at the luma position of its sample.
uint8_t blueDiffAt(int32_t x, int32_t w) { return static_cast<uint8_t>(16 + static_cast<int64_t>(x) * 225 / w); }
uint8_t redDiffAt(int32_t yy, int32_t p) { return static_cast<uint8_t>(16 + static_cast<int64_t>(yy) * 225 / p); }

// One row of the picture in a layout's own form, at pattern row yy: an RGB
// row of 4-byte pixels, a luma row, a row of the V or U plane (yy the luma
// row of the chroma samples), or a YUY2 row.
enum class Row { Rgb, Luma, V, U, Yuy2 };

void renderRow(Row kind, int32_t w, int32_t p, int32_t yy, uint8_t* out) {
    switch (kind) {
    case Row::Rgb:
        for (int32_t x = 0; x < w; ++x, out += 4) {
            const Rgb c = rgbAt(x, yy, w, p);
            out[0] = c.b;
            out[1] = c.g;
            out[2] = c.r;
            out[3] = 0;
        }
        break;
    case Row::Luma:
        for (int32_t x = 0; x < w; ++x) *out++ = lumaAt(x, yy, w, p);
        break;
    case Row::V:
        for (int32_t cx = 0; cx < (w + 1) / 2; ++cx) *out++ = redDiffAt(yy, p);
        break;
    case Row::U:
        for (int32_t cx = 0; cx < (w + 1) / 2; ++cx) *out++ = blueDiffAt(2 * cx, w);
        break;
    case Row::Yuy2:
        for (int32_t x = 0; x < w; x += 2) {
            *out++ = lumaAt(x, yy, w, p);
            *out++ = blueDiffAt(x, w);
            *out++ = x + 1 < w ? lumaAt(x + 1, yy, w, p) : 16;
            *out++ = redDiffAt(yy, p);
        }
        break;
    }
}

// A plane of the host's frame: its row kind, bytes per row, rows, offset in
// the frame, and whether its rows run bottom-up (RGB).
struct Plane {
    Row kind = Row::Rgb;
    size_t rowBytes = 0;
    int32_t rows = 0;
    size_t offset = 0;
    bool bottomUp = false;
    int32_t rowStep = 1;  // luma rows per row of the plane: 2 for 4:2:0 chroma
};

// The planes of a layout, at most three, held by value: the counter is drawn
// through them every frame, which must not allocate.
struct Planes {
    Plane items[3];
    size_t count = 0;
    size_t size() const { return count; }
    const Plane& operator[](size_t i) const { return items[i]; }
    const Plane* begin() const { return items; }
    const Plane* end() const { return items + count; }
};

Planes planesOf(int32_t layout, int32_t w, int32_t h) {
    const size_t cw = static_cast<size_t>((w + 1) / 2);
    const int32_t ch = (h + 1) / 2;
    const size_t luma = static_cast<size_t>(w) * h;
    switch (layout) {
    case 1: return {{{Row::Rgb, static_cast<size_t>(w) * 4, h, 0, true, 1}}, 1};
    case 2:
        return {{{Row::Luma, static_cast<size_t>(w), h, 0, false, 1},
                 {Row::V, cw, ch, luma, false, 2},
                 {Row::U, cw, ch, luma + cw * ch, false, 2}},
                3};
    case 4: return {{{Row::Yuy2, cw * 4, h, 0, false, 1}}, 1};
    default: return {};
    }
}

// The counter's box over the picture, in the host's layout.
void drawCounter(int32_t layout, int32_t w, int32_t h, uint32_t n, uint8_t* out) {
    const Counter counter(w, h, n);
    const int32_t right = counter.boxRight < w ? counter.boxRight : w;
    const int32_t bottom = counter.boxBottom < h ? counter.boxBottom : h;
    for (const Plane& plane : planesOf(layout, w, h)) {
        for (int32_t r = 0; r * plane.rowStep < bottom && r < plane.rows; ++r) {
            const int32_t y = r * plane.rowStep;
            uint8_t* row = out + plane.offset + plane.rowBytes * static_cast<size_t>(plane.bottomUp ? h - 1 - r : r);
            for (int32_t x = 0; x < right; x += plane.kind == Row::V || plane.kind == Row::U ? 2 : 1) {
                const bool ink = counter.ink(x, y);
                switch (plane.kind) {
                case Row::Rgb: std::memset(row + 4 * x, ink ? 255 : 0, 3); break;
                case Row::Luma: row[x] = ink ? 235 : 16; break;
                case Row::V:
                case Row::U: row[x / 2] = 128; break;
                case Row::Yuy2:
                    row[2 * x] = ink ? 235 : 16;       // Y of this pixel
                    row[4 * (x / 2) + 1] = 128;        // its pair's U
                    row[4 * (x / 2) + 3] = 128;        // and V
                    break;
                }
            }
        }
    }
}

} // namespace

void renderHostFrame(int32_t layout, int32_t w, int32_t h, uint32_t n, uint8_t* out) {
    const int32_t p = period(h), s = scrollOf(h, n);
    for (const Plane& plane : planesOf(layout, w, h))
        for (int32_t r = 0; r < plane.rows; ++r) {
            const int32_t y = r * plane.rowStep;
            uint8_t* row = out + plane.offset + plane.rowBytes * static_cast<size_t>(plane.bottomUp ? h - 1 - r : r);
            renderRow(plane.kind, w, p, (y + s) % p, row);
        }
    drawCounter(layout, w, h, n, out);
}

uint64_t decodedFrameBytes(int32_t layout, int32_t width, int32_t height) {
    if (layout == 1) return static_cast<uint64_t>(width) * height * 3;
    return hostFrameBytes(layout, width, height);
}

void renderDecodedFrame(int32_t layout, int32_t w, int32_t h, uint32_t n, uint8_t* out) {
    std::vector<uint8_t> host(static_cast<size_t>(hostFrameBytes(layout, w, h)));
    renderHostFrame(layout, w, h, n, host.data());
    switch (layout) {
    case 1:  // top row first, three bytes a pixel
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* row = host.data() + static_cast<size_t>(h - 1 - y) * w * 4;
            for (int32_t x = 0; x < w; ++x, row += 4) {
                *out++ = row[0];
                *out++ = row[1];
                *out++ = row[2];
            }
        }
        break;
    case 2: {  // U before V
        const size_t luma = static_cast<size_t>(w) * h;
        const size_t chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
        std::memcpy(out, host.data(), luma);
        std::memcpy(out + luma, host.data() + luma + chroma, chroma);
        std::memcpy(out + luma + chroma, host.data() + luma, chroma);
        break;
    }
    default: std::memcpy(out, host.data(), host.size()); break;
    }
}

int64_t toneValue(uint64_t phase, int32_t rate, int32_t bits) {
    const double twoPi = 6.283185307179586476925;
    const double s = std::sin(twoPi * static_cast<double>(phase) / rate);
    const int64_t v = std::llround(s * std::ldexp(1.0, bits - 2));
    return bits == 8 ? v + 128 : v;
}

uint64_t tonePhase(uint64_t k, int32_t channel, int32_t rate) {
    // The phase is reduced in integers, so sample k is the same value
    // whether it is rendered early or after hours of audio.
    const uint64_t frequency = 220u * static_cast<uint64_t>(channel + 2);
    return (k * frequency) % static_cast<uint64_t>(rate);
}

void putSample(int64_t v, int32_t bytes, uint8_t*& out) {
    for (int32_t b = 0; b < bytes; ++b) *out++ = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * b));
}

void renderTone(int32_t rate, int32_t channels, int32_t bits, uint64_t first, uint32_t count,
                uint8_t* out) {
    for (uint64_t k = first; k < first + count; ++k)
        for (int32_t c = 0; c < channels; ++c) putSample(toneValue(tonePhase(k, c, rate), rate, bits), bits / 8, out);
}

} // namespace pattern

PatternVideo::PatternVideo(int32_t w, int32_t h, int32_t l, int32_t r, int32_t s, bool still)
    : buffer(hostFrameBytes(l, w, h)), still(still) {
    width = w;
    height = h;
    layout = l;
    rate = r;
    scale = s;
    if (still) {
        pattern::renderHostFrame(layout, width, height, 0, buffer.data());
        return;
    }
    // Each plane drawn once over a period and a frame more, its rows in the
    // order they have in the frame, so that a frame's plane is one copy.
    const int32_t p = pattern::period(h);
    const pattern::Planes planes = pattern::planesOf(layout, w, h);
    size_t size = 0;
    for (const pattern::Plane& plane : planes) {
        PlaneWindow win;
        win.tallOffset = size;
        win.frameOffset = plane.offset;
        win.rowBytes = plane.rowBytes;
        win.frameRows = plane.rows;
        win.tallRows = (p + h) / plane.rowStep;
        win.rowStep = plane.rowStep;
        win.bottomUp = plane.bottomUp;
        windows.push_back(win);
        size += win.rowBytes * static_cast<size_t>(win.tallRows);
    }
    tall.resize(size);
    for (size_t i = 0; i < planes.size(); ++i) {
        const PlaneWindow& win = windows[i];
        for (int32_t k = 0; k < win.tallRows; ++k) {
            const int32_t row = win.bottomUp ? win.tallRows - 1 - k : k;
            pattern::renderRow(planes[i].kind, w, p, (row * win.rowStep) % p,
                               tall.data() + win.tallOffset + win.rowBytes * static_cast<size_t>(k));
        }
    }
}

const uint8_t* PatternVideo::readFrame() {
    if (!still) {
        const int32_t s = pattern::scrollOf(height, position);
        for (const PlaneWindow& win : windows) {
            const int32_t first = s / win.rowStep;
            const int32_t k = win.bottomUp ? win.tallRows - win.frameRows - first : first;
            std::memcpy(buffer.data() + win.frameOffset, tall.data() + win.tallOffset + win.rowBytes * static_cast<size_t>(k),
                        win.rowBytes * static_cast<size_t>(win.frameRows));
        }
        pattern::drawCounter(layout, width, height, position, buffer.data());
    }
    ++position;
    return buffer.data();
}

bool PatternVideo::restart() {
    position = 0;
    return true;
}

ToneAudio::ToneAudio(int32_t r, int32_t c, int32_t b) {
    rate = r;
    channels = c;
    bits = b;
    // The tone repeats every `rate` sample frames: its values by phase, once,
    // where the table stays small.
    if (rate <= kMaxTableRate) {
        byPhase.resize(static_cast<size_t>(rate));
        for (int32_t p = 0; p < rate; ++p) byPhase[static_cast<size_t>(p)] = pattern::toneValue(static_cast<uint64_t>(p), rate, bits);
    }
}

uint32_t ToneAudio::read(uint8_t* out, uint32_t count) {
    if (byPhase.empty()) {
        pattern::renderTone(rate, channels, bits, position, count, out);
    } else {
        for (uint64_t k = position; k < position + count; ++k)
            for (int32_t c = 0; c < channels; ++c)
                pattern::putSample(byPhase[static_cast<size_t>(pattern::tonePhase(k, c, rate))], bits / 8, out);
    }
    position += count;
    return count;
}

bool ToneAudio::rewind() {
    position = 0;
    return true;
}
