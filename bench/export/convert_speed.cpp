// ConvertRgb32To24 on 1920 x 1080 frames against memcpy of the same frames,
// once with the frames in the cache and once from memory.
//   convert_speed [FRAMES]
#include "job/FramePrep.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Seconds on the performance counter. The frequency stays fixed while Windows runs, so one query
// serves every call; only the difference of two results means anything.
double now() {
    static LARGE_INTEGER f = [] {
        LARGE_INTEGER v;
        QueryPerformanceFrequency(&v);
        return v;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / f.QuadPart;
}

// Seconds taken by the fastest round, where a round is `frames` calls of f, not one. The minimum
// drops rounds slowed by other work on the machine or by a cold first pass.
template <typename F>
double best(int rounds, int frames, F f) {
    double fastest = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = now();
        for (int i = 0; i < frames; ++i) f();
        const double t = now() - t0;
        if (t < fastest) fastest = t;
    }
    return fastest;
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 100;
    const uint32_t w = 1920, h = 1080, pixels = w * h;
    // dst has four bytes per pixel, though the 24-bit result needs three, because the memcpy of
    // the whole 32-bit frame goes into it as well.
    std::vector<uint8_t> src(static_cast<size_t>(pixels) * 4), dst(static_cast<size_t>(pixels) * 4);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131 + 7);
    // Adding a byte of each result to a volatile keeps the compiler from dropping the work as
    // unused. Index pixels, 2,073,600, also lies inside the 24-bit result of 6,220,800 bytes.
    volatile uint8_t sink = 0;
    const double convert = best(5, frames, [&] {
        ConvertRgb32To24(src.data(), dst.data(), pixels);
        sink = sink + dst[pixels];
    });
    const double copySource = best(5, frames, [&] {
        std::memcpy(dst.data(), src.data(), static_cast<size_t>(pixels) * 4);
        sink = sink + dst[pixels];
    });
    const double copyResult = best(5, frames, [&] {
        std::memcpy(dst.data(), src.data(), static_cast<size_t>(pixels) * 3);
        sink = sink + dst[pixels];
    });
    // Eight frames and their results, 116 MB together, so that every frame
    // comes from memory rather than from the cache, as in an export.
    const int ring = 8;
    std::vector<std::vector<uint8_t>> srcs(ring, src), dsts(ring, std::vector<uint8_t>(dst.size()));
    // k runs on through the rounds and into the next measurement: with 100 frames, a round ends
    // 100 % 8 = 4 places further on.
    int k = 0;
    const double convertCold = best(5, frames, [&] {
        ConvertRgb32To24(srcs[k].data(), dsts[k].data(), pixels);
        sink = sink + dsts[k][pixels];
        k = (k + 1) % ring;
    });
    const double copyCold = best(5, frames, [&] {
        std::memcpy(dsts[k].data(), srcs[k].data(), static_cast<size_t>(pixels) * 4);
        sink = sink + dsts[k][pixels];
        k = (k + 1) % ring;
    });
    const double mb = static_cast<double>(pixels) * 4 * frames / 1e6;  // source bytes handled
    std::printf("convert:      ConvertRgb32To24 %.1f frames/s, %.0f MB/s of 32-bit pixels read\n", frames / convert,
                mb / convert);
    std::printf("convert:      memcpy of the 32-bit frame %.1f frames/s (%.0f MB/s); of the 24-bit frame %.1f frames/s\n",
                frames / copySource, mb / copySource, frames / copyResult);
    // Time of memcpy over time of the conversion gives a ratio of speeds: 0.5 s against 1.0 s
    // prints 0.50, half the speed of memcpy.
    std::printf("convert:      ratio %.2f of memcpy of the 32-bit frame, %.2f of memcpy of the 24-bit frame (goal 0.7)\n",
                copySource / convert, copyResult / convert);
    std::printf("convert:      from memory: ConvertRgb32To24 %.1f frames/s, memcpy of the 32-bit frame %.1f frames/s, "
                "ratio %.2f\n", frames / convertCold, frames / copyCold, copyCold / convertCold);
    return sink == 255 ? 3 : 0;
}
