#include "job/AudioPacing.h"

int64_t mulDivRound(int64_t a, int64_t b, int64_t c) {
    if (c == 0) return -1;
    if (c < 0) {
        a = -a;
        c = -c;
    }
    const int64_t product = a * b;
    return ((a < 0) == (b < 0) ? product + c / 2 : product - c / 2) / c;
}

int64_t audioTarget(int64_t frames, int32_t samplesPerSec, int32_t rate, int32_t scale) {
    return mulDivRound(frames, samplesPerSec, rate) * scale;
}
