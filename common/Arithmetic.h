// Integer arithmetic on the values a job computes from the host's fields:
// products through a wide intermediate, and results brought into 32 bits.
#pragma once

#include <cstdint>
#include <limits>

// a * b / c rounded to the nearest integer, halves away from zero, through a
// wide intermediate (the rounding of Win32 MulDiv, without its 32-bit
// limit); -1 when c is 0, as MulDiv answers.
inline int64_t mulDivRound(int64_t a, int64_t b, int64_t c) {
    if (c == 0) return -1;
    if (c < 0) {
        a = -a;
        c = -c;
    }
    const int64_t product = a * b;
    return ((a < 0) == (b < 0) ? product + c / 2 : product - c / 2) / c;
}

// v as the nearest value a signed 32-bit field holds.
inline int32_t clampToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}
