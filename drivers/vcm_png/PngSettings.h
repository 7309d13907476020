// The codec's settings and the state that carries them between a host's
// sessions (ICM_GETSTATE / ICM_SETSTATE).
//
// State, 16 bytes: the characters "MPNG", a version byte (2), the zlib
// compression level (0..9), the row filter (png::Filter 0..4, or one of the
// two per-row choices, 5 and 6), the zlib strategy (0 default, 1 filtered,
// 2 Huffman only, 3 run-length), the thread count (0: as many as the machine
// has cores, else 1..64), three zero bytes, and the CRC-32 of the twelve
// bytes before it, little-endian. A state of version 1 (8 bytes: "MPNG", 1,
// level, filter 0..5, 0), which earlier builds wrote, is still read: it keeps
// its level and filter with the default strategy and the machine's cores.
#pragma once

#include "PngFormat.h"

#include <cstddef>
#include <cstdint>

namespace mpng {

constexpr uint8_t kMaxLevel = 9;
constexpr uint8_t kMaxThreads = 64;
constexpr uint8_t kAutoThreads = 0;

enum Strategy : uint8_t { STRATEGY_DEFAULT = 0, STRATEGY_FILTERED = 1, STRATEGY_HUFFMAN = 2, STRATEGY_RLE = 3 };
constexpr uint8_t kMaxStrategy = STRATEGY_RLE;

struct Settings {
    // Run-length matches on rows filtered for the smallest estimated size:
    // the benchmark's figures (bench/video) chose these.
    uint8_t level = 6;
    uint8_t filter = png::FILTER_ESTIMATED;
    uint8_t strategy = STRATEGY_RLE;
    uint8_t threads = kAutoThreads;
    bool operator==(const Settings& o) const {
        return level == o.level && filter == o.filter && strategy == o.strategy && threads == o.threads;
    }
};

constexpr size_t kStateBytes = 16;
constexpr size_t kStateV1Bytes = 8;

void writeState(const Settings& s, uint8_t* out);
// The bytes a state of size n used (kStateBytes or kStateV1Bytes), or 0 when
// p holds no state of this codec or a damaged one; s changes only on success.
size_t readState(const uint8_t* p, size_t n, Settings& s);

// The threads a frame is worked on with: the setting, or the machine's cores.
unsigned threadCount(const Settings& s);
unsigned machineCores();

} // namespace mpng
