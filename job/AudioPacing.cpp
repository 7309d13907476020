#include "job/AudioPacing.h"

#include <limits>

int64_t audioTarget(int64_t frames, int32_t samplesPerSec, int32_t rate, int32_t scale) {
    return mulDivRound(frames, samplesPerSec, rate) * scale;
}

int64_t audioEnd(int64_t frames, int32_t samplesPerSec, int32_t rate, int32_t scale) {
    if (frames <= 0 || samplesPerSec <= 0 || rate <= 0 || scale <= 0) return 0;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const uint64_t n = static_cast<uint64_t>(frames), s = static_cast<uint64_t>(scale);
    const uint64_t sps = static_cast<uint64_t>(samplesPerSec), r = static_cast<uint64_t>(rate);
    if (n > kMax / s) return std::numeric_limits<int64_t>::max();
    // Whole periods of `rate` apart from the rest, so that no product passes
    // 64 bits: duration * sps / r = q * sps + rest * sps / r.
    const uint64_t duration = n * s, q = duration / r, rest = duration % r;
    if (q > (kMax - sps) / sps) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(q * sps + (2 * rest * sps + r) / (2 * r));
}
