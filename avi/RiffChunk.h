// Every RIFF chunk begins with its four-character id and its 32-bit size; a
// list (and a RIFF chunk) then has its four-character type. These lay them,
// in the header region and in the file alike.
#pragma once

#include "common/LittleEndian.h"

#include <cstdint>

constexpr int kChunkHeaderBytes = 8;
constexpr int kListHeaderBytes = 12;

// A chunk's id and size at p (8 bytes).
inline void putChunkHeader(uint8_t* p, uint32_t id, uint32_t size) {
    le::put32(p, 0, id);
    le::put32(p, 4, size);
}

// A list's or RIFF chunk's id, size and type at p (12 bytes).
inline void putListHeader(uint8_t* p, uint32_t id, uint32_t size, uint32_t type) {
    putChunkHeader(p, id, size);
    le::put32(p, 8, type);
}
