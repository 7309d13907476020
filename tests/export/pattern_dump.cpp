// Writes what a decoder must read back from an export of the built-in
// source: the frames as decoded pictures, or the tone as raw PCM.
//   pattern_dump video LAYOUT WIDTH HEIGHT FIRST COUNT OUT
//   pattern_dump audio RATE CHANNELS BITS FIRST COUNT OUT
#include "host/source_pattern.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: pattern_dump video LAYOUT W H FIRST COUNT OUT | audio RATE CH BITS FIRST COUNT OUT\n");
        return 2;
    }
    const std::string kind = argv[1];
    const long long first = std::atoll(argv[5]), count = std::atoll(argv[6]);
    std::FILE* out = std::fopen(argv[7], "wb");
    if (!out) {
        std::fprintf(stderr, "pattern_dump: cannot write %s\n", argv[7]);
        return 1;
    }
    bool ok = true;
    if (kind == "video") {
        const int32_t layout = layoutFromName(argv[2]);
        const int32_t w = std::atoi(argv[3]), h = std::atoi(argv[4]);
        std::vector<uint8_t> frame(static_cast<size_t>(pattern::decodedFrameBytes(layout, w, h)));
        for (long long n = first; ok && n < first + count; ++n) {
            pattern::renderDecodedFrame(layout, w, h, static_cast<uint32_t>(n), frame.data());
            ok = std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
        }
    } else if (kind == "audio") {
        const int32_t rate = std::atoi(argv[2]), channels = std::atoi(argv[3]), bits = std::atoi(argv[4]);
        const uint32_t block = 65536;
        std::vector<uint8_t> pcm(static_cast<size_t>(block) * channels * (bits / 8));
        for (long long k = first; ok && k < first + count; k += block) {
            const uint32_t n = static_cast<uint32_t>(first + count - k < block ? first + count - k : block);
            pattern::renderTone(rate, channels, bits, static_cast<uint64_t>(k), n, pcm.data());
            const size_t bytes = static_cast<size_t>(n) * channels * (bits / 8);
            ok = std::fwrite(pcm.data(), 1, bytes, out) == bytes;
        }
    } else {
        ok = false;
    }
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
