/*
 * Packs the codec's settings into a fixed 16-byte block and reads such a block back, checking all
 * of it before the caller's settings change. Writer and reader share one set of byte offsets, so
 * the two must be changed together. A thread setting of 0 is stored as it is and becomes a core
 * count only when threadCount is asked, so a state carried to another machine follows that
 * machine's cores.
 */
#include "PngSettings.h"

#include <windows.h>
#include <zlib.h>

#include <cstring>

namespace mpng {
namespace {

constexpr uint8_t kTag[4] = {'M', 'P', 'N', 'G'};
constexpr uint8_t kVersion1 = 1, kVersion2 = 2;
constexpr size_t kVersionAt = 4, kLevelAt = 5, kFilterAt = 6, kStrategyAt = 7, kThreadsAt = 8;
constexpr size_t kReservedAt = 9, kReservedBytes = 3, kCrcAt = 12;
static_assert(kCrcAt + 4 == kStateBytes, "the CRC closes the state");
static_assert(kReservedAt + kReservedBytes == kCrcAt, "the reserved bytes come right before the CRC");

uint32_t crcOf(const uint8_t* p) { return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(kCrcAt))); }

bool validFields(uint8_t level, uint8_t filter, uint8_t strategy, uint8_t threads) {
    return level <= kMaxLevel && filter <= png::FILTER_ESTIMATED && strategy <= kMaxStrategy &&
           threads <= kMaxThreads;
}

} // namespace

void writeState(const Settings& s, uint8_t* out) {
    std::memcpy(out, kTag, sizeof kTag);
    out[kVersionAt] = kVersion2;
    out[kLevelAt] = s.level;
    out[kFilterAt] = s.filter;
    out[kStrategyAt] = s.strategy;
    out[kThreadsAt] = s.threads;
    std::memset(out + kReservedAt, 0, kReservedBytes);
    // The CRC covers bytes 0 to 11, so it is taken after the reserved bytes are zeroed. Its low
    // byte goes first: 0x12345678 is stored as 78 56 34 12.
    const uint32_t crc = crcOf(out);
    for (size_t i = 0; i < 4; ++i) out[kCrcAt + i] = static_cast<uint8_t>(crc >> (8 * i));
}

size_t readState(const uint8_t* p, size_t n, Settings& s) {
    if (!p || n < kStateV1Bytes || std::memcmp(p, kTag, sizeof kTag) != 0) return 0;
    if (p[kVersionAt] == kVersion1) {
        // Version 1 knew the five PNG filters and the per-row sum of differences.
        if (p[kLevelAt] > kMaxLevel || p[kFilterAt] > png::FILTER_ADAPTIVE || p[7] != 0) return 0;
        // Fresh defaults give the thread count, which the 8-byte form has no field for. The
        // strategy is then set by hand, as a new Settings starts with run-length.
        s = Settings();
        s.level = p[kLevelAt];
        s.filter = p[kFilterAt];
        s.strategy = STRATEGY_DEFAULT;
        return kStateV1Bytes;
    }
    if (p[kVersionAt] != kVersion2 || n < kStateBytes) return 0;
    uint32_t crc = 0;
    for (size_t i = 0; i < 4; ++i) crc |= static_cast<uint32_t>(p[kCrcAt + i]) << (8 * i);
    if (crc != crcOf(p)) return 0;
    for (size_t i = 0; i < kReservedBytes; ++i)
        if (p[kReservedAt + i] != 0) return 0;
    if (!validFields(p[kLevelAt], p[kFilterAt], p[kStrategyAt], p[kThreadsAt])) return 0;
    s.level = p[kLevelAt];
    s.filter = p[kFilterAt];
    s.strategy = p[kStrategyAt];
    s.threads = p[kThreadsAt];
    return kStateBytes;
}

unsigned machineCores() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const unsigned n = info.dwNumberOfProcessors;
    return n < 1 ? 1 : n > kMaxThreads ? kMaxThreads : n;
}

unsigned threadCount(const Settings& s) { return s.threads == kAutoThreads ? machineCores() : s.threads; }

} // namespace mpng
