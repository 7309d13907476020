/*
 * Builds and frees a growable array of fixed-size string elements, written at fixed byte offsets
 * so that the host can read it. The record's three addresses bound the elements in use and the
 * room allocated. An append first secures room, then fills the element at the end address. Storage
 * and long texts come from malloc, so they must be released here with the matching free.
 */
#include "plugin/HostStringList.h"

#include <cstdlib>
#include <cstring>

namespace host {

namespace {

uint8_t* begin(void* list) { return static_cast<uint8_t*>(le::ptr(list, strlist::kBegin)); }
uint8_t* end(void* list) { return static_cast<uint8_t*>(le::ptr(list, strlist::kEnd)); }
uint8_t* capacityEnd(void* list) { return static_cast<uint8_t*>(le::ptr(list, strlist::kCapacityEnd)); }

bool textOnHeap(const uint8_t* element) { return le::u32(element, strlist::kCapacity) >= 16; }

// Moves the elements into storage for at least one more; the elements are
// plain bytes (in-place texts move with them, heap texts keep their address).
bool grow(void* list) {
    size_t count = static_cast<size_t>(end(list) - begin(list)) / strlist::kElementSize;
    size_t capacity = static_cast<size_t>(capacityEnd(list) - begin(list)) / strlist::kElementSize;
    if (count < capacity) return true;
    // Room for 8 elements at first, then doubling: a full list of 8 moves to room for 16.
    size_t newCapacity = capacity ? capacity * 2 : 8;
    uint8_t* storage = static_cast<uint8_t*>(std::malloc(newCapacity * strlist::kElementSize));
    if (!storage) return false;
    if (count) std::memcpy(storage, begin(list), count * strlist::kElementSize);
    std::free(begin(list));
    le::putPtr(list, strlist::kBegin, storage);
    le::putPtr(list, strlist::kEnd, storage + count * strlist::kElementSize);
    le::putPtr(list, strlist::kCapacityEnd, storage + newCapacity * strlist::kElementSize);
    return true;
}

} // namespace

void* createStringList() {
    // Zeroed addresses give a count and capacity of 0, so the first append allocates the storage.
    void* list = std::calloc(1, strlist::kSize);
    return list;
}

void appendString(void* list, const char* text) {
    if (!list || !grow(list)) return;
    uint8_t* element = end(list);
    std::memset(element, 0, strlist::kElementSize);
    size_t length = std::strlen(text);
    if (length <= strlist::kInPlaceCapacity) {
        std::memcpy(element + strlist::kText, text, length + 1);
        le::put32(element, strlist::kCapacity, strlist::kInPlaceCapacity);
    } else {
        char* copy = static_cast<char*>(std::malloc(length + 1));
        if (!copy) return;
        std::memcpy(copy, text, length + 1);
        le::putPtr(element, strlist::kText, copy);
        // The capacity also marks where the text is: 16 characters give 16, which textOnHeap takes
        // as an address to free.
        le::put32(element, strlist::kCapacity, static_cast<uint32_t>(length));
    }
    le::put32(element, strlist::kLength, static_cast<uint32_t>(length));
    // The end moves last, so a failed copy above leaves the list as it was.
    le::putPtr(list, strlist::kEnd, element + strlist::kElementSize);
}

void destroyStringList(void* list) {
    if (!list) return;
    for (uint8_t* e = begin(list); e && e < end(list); e += strlist::kElementSize)
        if (textOnHeap(e)) std::free(le::ptr(e, strlist::kText));
    std::free(begin(list));
    std::free(list);
}

} // namespace host
