// The list of display strings returned by the listing requests. The plug-in
// creates and releases it; the host only reads it, through the byte layout:
// a 16-byte record (begin, end and capacity-end addresses at 4, 8, 12) and
// 28-byte elements (text in place at 4 when capacity < 16, else its address
// at 4; length at 20; capacity at 24).
#pragma once

#include "plugin/HostRecords.h"

#include <cstdint>

namespace host {

// A new, empty list on the plug-in's heap.
void* createStringList();
// Appends a copy of text at the end, growing the storage as needed.
void appendString(void* list, const char* text);
// Frees the strings, the element storage and the record. Null does nothing.
void destroyStringList(void* list);

// Readers, for the host side and the tests.
inline uint32_t stringCount(const void* list) {
    return (le::u32(list, strlist::kEnd) - le::u32(list, strlist::kBegin)) /
           strlist::kElementSize;
}
inline const char* stringAt(const void* list, uint32_t i) {
    const uint8_t* e = static_cast<const uint8_t*>(le::ptr(list, strlist::kBegin)) +
                       i * strlist::kElementSize;
    if (le::u32(e, strlist::kCapacity) < 16) return reinterpret_cast<const char*>(e + strlist::kText);
    return static_cast<const char*>(le::ptr(e, strlist::kText));
}

} // namespace host
