// Test PCM: 16-bit stereo whose sample frame n holds the 32-bit value n, so a
// converter's first source word tells which frame a conversion started at.
#pragma once

#include <cstdint>
#include <vector>

namespace pcm {

inline uint8_t counterByte(uint64_t pos) { return static_cast<uint8_t>((pos / 4) >> (8 * (pos % 4))); }

// bytes of the counter stream from byte position pos.
inline std::vector<uint8_t> counter(uint64_t pos, size_t bytes) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) out[i] = counterByte(pos + i);
    return out;
}

// A tone with some noise, as 16-bit interleaved samples.
inline std::vector<int16_t> music(size_t frames, int channels, uint32_t seed = 1) {
    std::vector<int16_t> out(frames * channels);
    uint32_t r = seed;
    for (size_t n = 0; n < frames; ++n) {
        for (int c = 0; c < channels; ++c) {
            r = r * 1664525u + 1013904223u;
            double t = static_cast<double>(n) / 44100.0;
            double v = 9000.0 * __builtin_sin(2 * 3.14159265358979 * (440.0 + 220.0 * c) * t) +
                       5000.0 * __builtin_sin(2 * 3.14159265358979 * 1234.5 * t) +
                       static_cast<double>(static_cast<int32_t>(r >> 16) - 32768) / 16.0;
            out[n * channels + c] = static_cast<int16_t>(v);
        }
    }
    return out;
}

inline std::vector<uint8_t> bytesOf(const std::vector<int16_t>& s) {
    std::vector<uint8_t> out(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(s[i]);
        out[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) >> 8);
    }
    return out;
}

} // namespace pcm
