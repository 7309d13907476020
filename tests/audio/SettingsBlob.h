// The settings blob of an audio choice as a host hands it back: uncompressed
// video, this audio format of this driver, no codec records. Written byte by
// byte, as the blob's layout gives it.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstdint>
#include <vector>

namespace audiotest {

inline std::vector<uint8_t> settingsBlob(uint32_t driverId, const std::vector<uint8_t>& format) {
    std::vector<uint8_t> b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(0x00106600);
    put32(static_cast<uint32_t>(24 + format.size()));
    put32(0);  // video FourCC: uncompressed
    put32(driverId);
    put32(static_cast<uint32_t>(format.size()));
    b.insert(b.end(), format.begin(), format.end());
    put32(0);  // no codec records
    return b;
}

// A driver identifier as the blob keeps it, in a 32-bit word.
inline uint32_t idWord(HACMDRIVERID id) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id)); }

} // namespace audiotest
