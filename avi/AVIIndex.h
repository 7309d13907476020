// The in-memory record of every data chunk written, in write order: its
// stream, its data size and whether it is a key frame, in 4 bytes and one bit
// a chunk. Positions are not kept: within a "movi" list the chunks follow
// each other without gaps, so the writer derives each position from the
// sizes before it and the start of its RIFF chunk. Both the legacy "idx1" and
// the standard index chunks are written from this one record.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct AVIIndexEntry {
    int stream = 0;  // 0 video, 1 audio
    uint32_t size = 0;
    bool keyFrame = false;
};

// Entries are appended into blocks that are never moved: memory grows by one
// block at a time, with one allocation a block and none an entry.
struct AVIIndexBlock {
    static constexpr int kEntries = 16384;
    // Data size in bits 0-30; bit 31 set for a chunk that is not a key frame,
    // as in a standard index entry's dwSize.
    uint32_t sizes[kEntries];
    // Bit i set: entry i belongs to the audio stream.
    uint32_t audio[kEntries / 32];
};

class AVIIndex {
public:
    static constexpr uint32_t kNotKeyFrame = 0x80000000u;
    static constexpr uint32_t kSizeMask = 0x7FFFFFFFu;

    AVIIndex() = default;
    AVIIndex(const AVIIndex&) = delete;
    AVIIndex& operator=(const AVIIndex&) = delete;

    // Makes room for one more entry, so that the next add cannot fail;
    // false when a new block was needed and none could be obtained.
    bool reserveOne();
    // Appends one entry; reserveOne must have succeeded before.
    void add(int stream, uint32_t size, bool isKeyFrame);
    // Takes back the entry added last.
    void removeLast();

    int32_t count() const { return entries; }
    AVIIndexEntry at(int32_t i) const;
    int blockCount() const { return static_cast<int>(blocks.size()); }
    // Bytes held by the blocks.
    size_t bytesHeld() const { return blocks.size() * sizeof(AVIIndexBlock); }

    // Consulted before each block allocation: answering false makes that
    // allocation fail as if memory had run out. Null (the default) lets
    // every allocation through to operator new.
    using AllocationGate = bool (*)(size_t bytes);
    static void setAllocationGate(AllocationGate gate);

private:
    std::vector<std::unique_ptr<AVIIndexBlock>> blocks;
    int32_t entries = 0;
};
