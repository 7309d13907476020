// A private copy of a block of bytes, as the plug-in keeps formats and codec
// states: `size` bytes, zeros where there is no source. Throws std::bad_alloc
// when there is no memory for it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

inline std::unique_ptr<uint8_t[]> copyOfBytes(const void* bytes, size_t size) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[size ? size : 1]());
    if (size && bytes) std::memcpy(out.get(), bytes, size);
    return out;
}
