/*
 * Converts frames between bottom-up 4-byte RGB, YV12 and YUY2, and wraps a video source so that
 * its frames come out in another layout or in the limited YUV range. ConvertedVideo pulls a frame
 * from the source it owns, runs it through the matching free function into its own buffer and
 * hands that buffer out. The RGB paths work from coefficients built for the range on each call,
 * while the YUV to YUV paths only move and average samples. Input and output must be separate
 * buffers, except for fullToLimitedRange, which works in place.
 */
#include "host/LayoutConversion.h"

#include <cmath>
#include <cstring>

namespace {

// Each layout is a single bit, so codecLayouts can collect several in one mask.
constexpr int32_t kRgb = 1, kYv12 = 2, kYuy2 = 4;
// BT.601's luma weights of red and blue.
constexpr double kKr = 0.299, kKb = 0.114, kKg = 1 - kKr - kKb;
// With 16 fraction bits the largest product is about 18 million (76309 * 239 for limited luma), so
// the sums of three terms fit int32_t.
constexpr int kShift = 16;
// Added before a right shift by kShift, this rounds to nearest instead of down.
constexpr int32_t kHalf = 1 << (kShift - 1);

int32_t fixed(double v) { return static_cast<int32_t>(std::lround(v * (1 << kShift))); }

uint8_t clamp8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// The scales of a range: luma and chroma steps per 8-bit RGB step, luma's
// black level.
struct Scales {
    double luma, chroma;
    int32_t black;
};
// Limited luma has 219 steps above black and limited chroma 224, against the 255 steps of an RGB
// channel.
Scales scalesOf(YuvRange r) { return r.full ? Scales{1.0, 1.0, 0} : Scales{219.0 / 255, 224.0 / 255, 16}; }

// YUV to RGB, in 16-bit fractions: R = y' + rv V, G = y' - gu U - gv V,
// B = y' + bu U, with y' = yk (Y - black) and U, V centred on 128.
struct ToRgb {
    int32_t yk, rv, gu, gv, bu, black;
    explicit ToRgb(YuvRange r) {
        const Scales s = scalesOf(r);
        yk = fixed(1 / s.luma);
        rv = fixed(2 * (1 - kKr) / s.chroma);
        bu = fixed(2 * (1 - kKb) / s.chroma);
        // Green comes from solving Y = kKr R + kKg G + kKb B for G, so the blue and red gains
        // return weighted by kKb / kKg and kKr / kKg.
        gu = fixed(2 * (1 - kKb) * kKb / kKg / s.chroma);
        gv = fixed(2 * (1 - kKr) * kKr / kKg / s.chroma);
        black = s.black;
    }
    void pixel(int32_t y, int32_t u, int32_t v, uint8_t* bgrx) const {
        // kHalf goes in once and rounds all three channels. Limited white, Y = 235 with U = V =
        // 128, gives 76309 * 219 + 32768 = 16744439, which shifts down to 255.
        const int32_t l = yk * (y - black) + kHalf;
        u -= 128;
        v -= 128;
        bgrx[0] = clamp8((l + bu * u) >> kShift);
        bgrx[1] = clamp8((l - gu * u - gv * v) >> kShift);
        bgrx[2] = clamp8((l + rv * v) >> kShift);
        bgrx[3] = 0;
    }
};

// RGB to YUV in 16-bit fractions; chroma is summed over the pixels a sample
// covers before it is rounded.
struct FromRgb {
    int32_t yr, yg, yb, ur, ug, ub, vr, vg, vb, black;
    explicit FromRgb(YuvRange r) {
        const Scales s = scalesOf(r);
        yr = fixed(kKr * s.luma);
        yg = fixed(kKg * s.luma);
        yb = fixed(kKb * s.luma);
        // These factors make ub and vr exactly half the chroma scale, so pure blue and pure red
        // reach the ends of the U and V ranges.
        const double cu = s.chroma / (2 * (1 - kKb)), cv = s.chroma / (2 * (1 - kKr));
        ur = fixed(-kKr * cu);
        ug = fixed(-kKg * cu);
        ub = fixed((1 - kKb) * cu);
        vr = fixed((1 - kKr) * cv);
        vg = fixed(-kKg * cv);
        vb = fixed(-kKb * cv);
        black = s.black;
    }
    uint8_t luma(const uint8_t* bgrx) const {
        // For limited white, (16829 + 33039 + 6416) * 255 + 32768 shifts down to 219, and black's
        // 16 makes it 235.
        return clamp8(black + ((yr * bgrx[2] + yg * bgrx[1] + yb * bgrx[0] + kHalf) >> kShift));
    }
    // Signed chroma without the 128 offset and unrounded, so that several pixels can be added up
    // and chroma() rounds once.
    int32_t u(const uint8_t* p) const { return ur * p[2] + ug * p[1] + ub * p[0]; }
    int32_t v(const uint8_t* p) const { return vr * p[2] + vg * p[1] + vb * p[0]; }
    // A chroma sample from the sum over n pixels.
    static uint8_t chroma(int64_t sum, int32_t n) {
        // The offset counts n times because the sum holds n pixels. It also keeps the total
        // positive, which the rounding division below relies on. One pure blue pixel in full range
        // gives U = (32768 * 255 + 8388608 + 32768) / 65536 = 256, which clamp8 lowers to 255.
        const int64_t scaled = sum + static_cast<int64_t>(n) * (int64_t(128) << kShift);
        const int64_t d = static_cast<int64_t>(n) << kShift;
        return clamp8(static_cast<int32_t>((scaled + d / 2) / d));
    }
};

// Rounds up so that an odd last column still has a chroma sample: width 5 gives 3.
size_t chromaWidth(int32_t w) { return static_cast<size_t>((w + 1) / 2); }
size_t chromaRows420(int32_t h) { return static_cast<size_t>((h + 1) / 2); }

// A row of 4-byte RGB pixels of image row y (0 at the top).
const uint8_t* rgbRow(const uint8_t* rgb, int32_t w, int32_t h, int32_t y) {
    // Image row 0 lies last in memory: with h = 480 it starts at 479 * w * 4. The product is
    // formed in size_t, so it is not bound by int32_t.
    return rgb + static_cast<size_t>(h - 1 - y) * static_cast<size_t>(w) * 4;
}
uint8_t* rgbRow(uint8_t* rgb, int32_t w, int32_t h, int32_t y) {
    return rgb + static_cast<size_t>(h - 1 - y) * static_cast<size_t>(w) * 4;
}

} // namespace

void yuvToRgb(int32_t from, int32_t w, int32_t h, YuvRange range, const uint8_t* in, uint8_t* out) {
    const ToRgb k(range);
    const size_t cw = chromaWidth(w);
    if (from == kYv12) {
        const uint8_t* yPlane = in;
        // In a 5 x 3 frame Y takes bytes 0 to 14, V 15 to 20 and U 21 to 26, each chroma plane
        // being 3 x 2.
        const uint8_t* vPlane = in + static_cast<size_t>(w) * h;
        const uint8_t* uPlane = vPlane + cw * chromaRows420(h);
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* luma = yPlane + static_cast<size_t>(y) * w;
            const uint8_t* u = uPlane + static_cast<size_t>(y / 2) * cw;
            const uint8_t* v = vPlane + static_cast<size_t>(y / 2) * cw;
            uint8_t* row = rgbRow(out, w, h, y);
            for (int32_t x = 0; x < w; ++x) k.pixel(luma[x], u[x / 2], v[x / 2], row + 4 * x);
        }
        return;
    }
    // Any layout other than kYv12 is read as YUY2 here, so callers must not pass kRgb.
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* pairs = in + static_cast<size_t>(y) * cw * 4;
        uint8_t* row = rgbRow(out, w, h, y);
        for (int32_t x = 0; x < w; ++x) {
            const uint8_t* pair = pairs + 4 * (x / 2);
            // Pixel x = 3 belongs to the second pair: its luma is byte 6 of the row, its U byte 5
            // and its V byte 7.
            k.pixel(pair[x % 2 ? 2 : 0], pair[1], pair[3], row + 4 * x);
        }
    }
}

void rgbToYuv(int32_t to, int32_t w, int32_t h, YuvRange range, const uint8_t* in, uint8_t* out) {
    const FromRgb k(range);
    const size_t cw = chromaWidth(w);
    if (to == kYv12) {
        uint8_t* yPlane = out;
        uint8_t* vPlane = out + static_cast<size_t>(w) * h;
        uint8_t* uPlane = vPlane + cw * chromaRows420(h);
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* row = rgbRow(in, w, h, y);
            for (int32_t x = 0; x < w; ++x) yPlane[static_cast<size_t>(y) * w + x] = k.luma(row + 4 * x);
        }
        for (int32_t cy = 0; cy < static_cast<int32_t>(chromaRows420(h)); ++cy)
            for (int32_t cx = 0; cx < static_cast<int32_t>(cw); ++cx) {
                int64_t su = 0, sv = 0;
                int32_t n = 0;
                // The tests against h and w cut the block at an odd edge, so n ends as 4, 2 or 1.
                // In a 5 x 3 frame the block at cx = 2, cy = 1 covers pixel (4, 2) alone.
                for (int32_t y = 2 * cy; y < 2 * cy + 2 && y < h; ++y)
                    for (int32_t x = 2 * cx; x < 2 * cx + 2 && x < w; ++x, ++n) {
                        const uint8_t* p = rgbRow(in, w, h, y) + 4 * x;
                        su += k.u(p);
                        sv += k.v(p);
                    }
                uPlane[static_cast<size_t>(cy) * cw + cx] = FromRgb::chroma(su, n);
                vPlane[static_cast<size_t>(cy) * cw + cx] = FromRgb::chroma(sv, n);
            }
        return;
    }
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = rgbRow(in, w, h, y);
        uint8_t* pairs = out + static_cast<size_t>(y) * cw * 4;
        for (int32_t cx = 0; cx < static_cast<int32_t>(cw); ++cx) {
            const uint8_t* p0 = row + 8 * cx;
            const bool two = 2 * cx + 1 < w;
            // A one-pixel pair repeats its luma, as the Y4M source packs it.
            const uint8_t* p1 = two ? p0 + 4 : p0;
            uint8_t* pair = pairs + 4 * cx;
            pair[0] = k.luma(p0);
            pair[2] = k.luma(p1);
            // A lone last pixel adds its chroma once and divides by 1; with n = 2 its colour would
            // be pulled halfway to grey.
            const int32_t n = two ? 2 : 1;
            pair[1] = FromRgb::chroma(k.u(p0) + (two ? k.u(p1) : 0), n);
            pair[3] = FromRgb::chroma(k.v(p0) + (two ? k.v(p1) : 0), n);
        }
    }
}

void yv12ToYuy2(int32_t w, int32_t h, const uint8_t* in, uint8_t* out) {
    // A 4:2:0 chroma row lies midway between its two luma rows: row 2k takes
    // 3/4 of chroma row k and 1/4 of row k - 1, row 2k + 1 3/4 of row k and
    // 1/4 of row k + 1 (the edge rows repeat).
    const size_t cw = chromaWidth(w);
    const int32_t rows = static_cast<int32_t>(chromaRows420(h));
    const uint8_t* v = in + static_cast<size_t>(w) * h;
    const uint8_t* u = v + cw * static_cast<size_t>(rows);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* luma = in + static_cast<size_t>(y) * w;
        const int32_t k = y / 2;
        // With h = 4 there are 2 chroma rows: luma row 0 asks for row -1 and gets 0, luma row 3
        // asks for row 2 and gets 1. Near and far are then the same row, and its samples pass
        // unchanged.
        int32_t other = y % 2 ? k + 1 : k - 1;
        if (other < 0) other = 0;
        if (other >= rows) other = rows - 1;
        const size_t near = static_cast<size_t>(k) * cw, far = static_cast<size_t>(other) * cw;
        uint8_t* pair = out + static_cast<size_t>(y) * cw * 4;
        for (size_t cx = 0; cx < cw; ++cx, pair += 4) {
            const size_t x = 2 * cx;
            pair[0] = luma[x];
            // Near 100 and far 200 give (300 + 200 + 2) / 4 = 125.
            pair[1] = static_cast<uint8_t>((3 * u[near + cx] + u[far + cx] + 2) / 4);
            // The last pair of an odd width repeats its luma, as x + 1 would already be in the
            // next row or plane.
            pair[2] = luma[x + 1 < static_cast<size_t>(w) ? x + 1 : x];
            pair[3] = static_cast<uint8_t>((3 * v[near + cx] + v[far + cx] + 2) / 4);
        }
    }
}

void yuy2ToYv12(int32_t w, int32_t h, const uint8_t* in, uint8_t* out) {
    const size_t cw = chromaWidth(w), rows = chromaRows420(h);
    uint8_t* v = out + static_cast<size_t>(w) * h;
    uint8_t* u = v + cw * rows;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* pair = in + static_cast<size_t>(y) * cw * 4;
        // Stopping at w drops the second luma of the last pair when the width is odd.
        for (int32_t x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = pair[4 * (x / 2) + (x % 2 ? 2 : 0)];
    }
    for (size_t cy = 0; cy < rows; ++cy) {
        const uint8_t* top = in + 2 * cy * cw * 4;
        // An odd height leaves the last chroma row a single source row; averaged with itself, (c +
        // c + 1) / 2, it stays c.
        const bool two = 2 * cy + 1 < static_cast<size_t>(h);
        const uint8_t* bottom = two ? top + cw * 4 : top;
        for (size_t cx = 0; cx < cw; ++cx) {
            u[cy * cw + cx] = static_cast<uint8_t>((top[4 * cx + 1] + bottom[4 * cx + 1] + 1) / 2);
            v[cy * cw + cx] = static_cast<uint8_t>((top[4 * cx + 3] + bottom[4 * cx + 3] + 1) / 2);
        }
    }
}

// A second pass over the same frame would narrow it again (luma 235 would become 218), so this
// must run once per frame.
void fullToLimitedRange(int32_t layout, int32_t w, int32_t h, uint8_t* frame) {
    // Each sample value maps to one value: a table per component.
    static const struct Tables {
        uint8_t luma[256], chroma[256];
        Tables() {
            for (int v = 0; v < 256; ++v) {
                // Full-range 0 and 255 become 16 and 235 here; in the chroma table they become 16
                // and 240, and 128 stays 128.
                luma[v] = static_cast<uint8_t>(std::lround(16 + v * 219.0 / 255));
                chroma[v] = static_cast<uint8_t>(std::lround(128 + (v - 128) * 224.0 / 255));
            }
        }
    } t;
    const size_t cw = chromaWidth(w);
    if (layout == kYv12) {
        const size_t luma = static_cast<size_t>(w) * h, chroma = 2 * cw * chromaRows420(h);
        for (size_t i = 0; i < luma; ++i) frame[i] = t.luma[frame[i]];
        // V and U lie back to back and share a table, so one loop covers both planes.
        for (size_t i = luma; i < luma + chroma; ++i) frame[i] = t.chroma[frame[i]];
        return;
    }
    // YUY2: Y0 U Y1 V.
    const size_t pairs = cw * static_cast<size_t>(h);
    for (size_t i = 0; i < pairs; ++i, frame += 4) {
        frame[0] = t.luma[frame[0]];
        frame[1] = t.chroma[frame[1]];
        frame[2] = t.luma[frame[2]];
        frame[3] = t.chroma[frame[3]];
    }
}

// Takes over the source and mirrors its fields. fullRange keeps telling the range of the source,
// not of the delivered frames, because readFrame and description choose by it.
ConvertedVideo::ConvertedVideo(std::unique_ptr<VideoSource> from, int32_t to) : source(std::move(from)) {
    width = source->width;
    height = source->height;
    rate = source->rate;
    scale = source->scale;
    frameCount = source->frameCount;
    fullRange = source->fullRange;
    truncation = source->truncation;
    retarget(to);
}

bool ConvertedVideo::needed(const VideoSource& source, int32_t to) {
    return to != source.layout || (source.fullRange && to != kRgb);
}

void ConvertedVideo::retarget(int32_t to) {
    layout = to;
    // This may move the buffer, so a pointer from an earlier readFrame must not be used
    // afterwards.
    buffer.assign(static_cast<size_t>(hostFrameBytes(layout, width, height)), 0);
}

std::string ConvertedVideo::description() const {
    const bool rangeOnly = source->layout == layout;
    std::string s = layoutName(layout);
    if (!rangeOnly) s = std::string(layoutName(source->layout)) + " to " + s;
    if (source->layout == kRgb || layout == kRgb)
        s += std::string(" (BT.601, ") + (fullRange ? "full" : "limited") + " range)";
    else if (fullRange)
        s += rangeOnly ? ", full range to limited range" : " (full range to limited range)";
    return s;
}

const uint8_t* ConvertedVideo::readFrame() {
    const uint8_t* in = source->next();
    // Copied before the null test, so that the caller also sees what the source reports when it
    // has no frame to give.
    truncation = source->truncation;
    damage = source->damage;
    if (!in) return nullptr;
    const YuvRange range{fullRange};
    // The order matters: RGB to RGB must be caught before the two branches that test one side
    // only, and equal YUV layouts before the last two, which assume the layouts differ.
    if (layout == kRgb && source->layout == kRgb)
        std::memcpy(buffer.data(), in, buffer.size());
    else if (layout == kRgb)
        yuvToRgb(source->layout, width, height, range, in, buffer.data());
    else if (source->layout == kRgb)
        rgbToYuv(layout, width, height, YuvRange{false}, in, buffer.data());
    else if (layout == source->layout)
        std::memcpy(buffer.data(), in, buffer.size());
    else if (layout == kYuy2)
        yv12ToYuy2(width, height, in, buffer.data());
    else
        yuy2ToYv12(width, height, in, buffer.data());
    // Conversions to or from RGB settle the range in their coefficients, so only YUV to YUV frames
    // still need it here.
    if (fullRange && source->layout != kRgb && layout != kRgb) fullToLimitedRange(layout, width, height, buffer.data());
    return buffer.data();
}

bool ConvertedVideo::restart() { return source->rewind(); }
