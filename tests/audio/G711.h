// G.711 companding (ITU-T G.711), written out for the tests: the encoded
// byte of a 16-bit linear sample and the linear value it decodes to.
#pragma once

#include <cstdint>

namespace g711 {

// A-law: 13-bit magnitude, segments of doubling step, even bits inverted.
inline uint8_t alawEncode(int16_t sample) {
    int v = sample >> 3;  // 13 significant bits
    uint8_t sign = 0x80;
    if (v < 0) {
        sign = 0;
        v = -v - 1;
    }
    int seg = 0;
    while (seg < 8 && v >= (32 << seg)) ++seg;  // segment end points 31, 63, ... 4095
    uint8_t code;
    if (seg >= 8)
        code = 0x7F;
    else if (seg < 2)
        code = static_cast<uint8_t>((seg << 4) | ((v >> 1) & 0x0F));
    else
        code = static_cast<uint8_t>((seg << 4) | ((v >> seg) & 0x0F));
    return static_cast<uint8_t>((code | sign) ^ 0x55);
}

inline int16_t alawDecode(uint8_t byte) {
    int a = byte ^ 0x55;
    int seg = (a >> 4) & 7;
    int t = (a & 0x0F) << 4;
    if (seg == 0)
        t += 8;
    else if (seg == 1)
        t += 0x108;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// mu-law: G.711 takes 14-bit samples; the 16-bit sample loses its two low
// bits (an arithmetic shift), the magnitude is biased by 33 and coded as a
// segment of doubling step and a 4-bit mantissa, all bits inverted.
inline uint8_t ulawEncode(int16_t sample) {
    int v = sample >> 2;
    uint8_t mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    if (v > 8159) v = 8159;
    v += 33;
    int seg = 0;
    while (seg < 8 && v >= (0x40 << seg)) ++seg;  // segment end points 63, 127, ... 8191
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    return static_cast<uint8_t>(((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask);
}

inline int16_t ulawDecode(uint8_t byte) {
    int u = ~byte & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

} // namespace g711
