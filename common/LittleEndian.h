// Little-endian byte access for records that cross the host boundary or go
// into a file. Every such record is read and written through these helpers,
// never by casting a structure onto foreign bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace le {

inline uint8_t  u8(const void* p, size_t off) { return static_cast<const uint8_t*>(p)[off]; }

inline uint16_t u16(const void* p, size_t off) {
    const uint8_t* b = static_cast<const uint8_t*>(p) + off;
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t u32(const void* p, size_t off) {
    const uint8_t* b = static_cast<const uint8_t*>(p) + off;
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline int32_t  i32(const void* p, size_t off) { return static_cast<int32_t>(u32(p, off)); }

inline uint64_t u64(const void* p, size_t off) {
    return static_cast<uint64_t>(u32(p, off)) | (static_cast<uint64_t>(u32(p, off + 4)) << 32);
}

inline void put8(void* p, size_t off, uint8_t v) { static_cast<uint8_t*>(p)[off] = v; }

inline void put16(void* p, size_t off, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p) + off;
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

inline void put32(void* p, size_t off, uint32_t v) {
    uint8_t* b = static_cast<uint8_t*>(p) + off;
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}

inline void put64(void* p, size_t off, uint64_t v) {
    put32(p, off, static_cast<uint32_t>(v));
    put32(p, off + 4, static_cast<uint32_t>(v >> 32));
}

// A pointer stored in a 32-bit word of a host record (the plug-in is 32-bit).
inline void* ptr(const void* p, size_t off) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(u32(p, off)));
}
inline void putPtr(void* p, size_t off, const void* v) {
    put32(p, off, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v)));
}

// Four-character code with the first character in the low byte, as stored.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

static_assert(sizeof(void*) == 4, "the host boundary is 32-bit");

} // namespace le
