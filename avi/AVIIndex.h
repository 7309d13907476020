// The in-memory record of every chunk written, kept in write order in blocks
// of 2,048 entries and exported once into the array an index chunk is built
// from: "idx1" records for the legacy index, or the entries unchanged for the
// OpenDML standard index chunks.
#pragma once

#include <cstdint>
#include <memory>

struct AVIIndexEntry {
    // Offset of the chunk's id relative to the first "movi" list's data
    // (its offset + 8), as "idx1" counts it.
    int64_t position = 0;
    uint32_t chunkId = 0;
    // Data size in bits 0-30; bit 31 set for a chunk that is not a key frame,
    // as in a standard index entry's dwSize.
    uint32_t size = 0;
};

struct AVIIndexBlock {
    static constexpr int kCapacity = 2048;
    AVIIndexBlock* next = nullptr;
    AVIIndexEntry entries[kCapacity];
    int used = 0;
};

class AVIIndex {
public:
    static constexpr uint32_t kNotKeyFrame = 0x80000000u;
    static constexpr uint32_t kSizeMask = 0x7FFFFFFFu;
    static constexpr int kLegacyRecordBytes = 16;

    AVIIndex() = default;
    ~AVIIndex();
    AVIIndex(const AVIIndex&) = delete;
    AVIIndex& operator=(const AVIIndex&) = delete;

    // Appends one entry; false when a new block was needed and none could be
    // obtained.
    bool add(uint32_t chunkId, int64_t position, uint32_t size, bool isKeyFrame);
    // Takes back the entry added last (a chunk that could not be completed).
    void removeLast();

    // Builds the "idx1" records (16 bytes each) and frees the blocks; false
    // when the array cannot be allocated, the blocks are then kept.
    bool buildLegacyArray();
    // Builds the array of entries unchanged and frees the blocks; false as
    // above.
    bool buildStandardArray();

    int32_t entryCount() const { return count; }
    int32_t arrayCount() const { return arrayEntries; }
    const uint8_t* legacyArray() const { return legacy.get(); }
    const AVIIndexEntry* standardArray() const { return standard.get(); }
    int blockCount() const;

    // Consulted before each block or array allocation: answering false makes
    // that allocation fail as if memory had run out. Null (the default) lets
    // every allocation through to operator new.
    using AllocationGate = bool (*)(size_t bytes);
    static void setAllocationGate(AllocationGate gate);

private:
    void freeBlocks();
    // An array of n elements, or null when the gate or operator new refuses.
    template <typename T>
    static std::unique_ptr<T[]> allocateArray(size_t n);
    // Hands every entry in write order to copy, freeing the blocks as it goes.
    template <typename Copy>
    void drainBlocks(Copy copy);

    AVIIndexBlock* firstBlock = nullptr;
    AVIIndexBlock* lastBlock = nullptr;
    int32_t count = 0;
    std::unique_ptr<uint8_t[]> legacy;
    std::unique_ptr<AVIIndexEntry[]> standard;
    int32_t arrayEntries = 0;
};
