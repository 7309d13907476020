// The MPNG codec's state (version 2) written from its layout, for the tests
// and the benchmark: "MPNG", version 2, level, filter, strategy, threads,
// three zero bytes, the CRC-32 of the twelve bytes before it, little-endian.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mpng_test {

constexpr size_t kStateBytes = 16;

inline std::vector<uint8_t> state(uint8_t level, uint8_t filter, uint8_t strategy, uint8_t threads) {
    std::vector<uint8_t> st = {'M', 'P', 'N', 'G', 2, level, filter, strategy, threads, 0, 0, 0};
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, st.data(), 12));
    for (int i = 0; i < 4; ++i) st.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return st;
}

} // namespace mpng_test
