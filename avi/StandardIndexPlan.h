// How one stream's chunks are divided among its OpenDML standard index
// chunks, decided chunk by chunk while the data is written: a chunk joins the
// stream's last index chunk while that holds fewer entries than its capacity
// and the chunk's offset from the index chunk's base still fits the 32-bit
// dwOffset; otherwise it begins the next index chunk. So the writer knows,
// before it writes a chunk, whether the chunk can be indexed and how many
// bytes the indexes will take, and finalize writes exactly this plan.
#pragma once

#include <cstdint>

class StandardIndexPlan {
public:
    static constexpr int kMaxIndexChunks = 256;
    static constexpr int kIndexHeaderBytes = 32;
    static constexpr int kEntryBytes = 8;
    // Bytes of one standard index chunk of n entries, its header included.
    static constexpr int64_t indexChunkBytes(uint64_t n) {
        return kIndexHeaderBytes + int64_t(kEntryBytes) * int64_t(n);
    }

    struct IndexChunk {
        // Legacy-style position of the first chunk indexed: its qwBaseOffset.
        int64_t base = 0;
        uint32_t entries = 0;
        // Sum of the data sizes, for the super index entry's duration.
        uint64_t dataBytes = 0;
    };

    // moviOffset: the file offset of the first "movi" list, which every
    // dwOffset carries; capacity: the most entries one index chunk holds.
    void reset(int64_t moviOffset, uint32_t capacity);

    // Whether a chunk at this position can be indexed: it fits the last
    // index chunk, or another index chunk may still begin.
    bool canIndex(int64_t position) const;
    // Whether a chunk at this position begins a new index chunk.
    bool beginsIndexChunk(int64_t position) const;
    void add(int64_t position, uint32_t size);
    // Takes back the chunk added last.
    void removeLast(uint32_t size);

    int indexChunkCount() const { return used; }
    const IndexChunk& indexChunk(int i) const { return chunks[i]; }
    uint64_t entryCount() const { return entries; }
    // Bytes of all the standard index chunks (headers and entries).
    int64_t indexBytes() const {
        return int64_t(kIndexHeaderBytes) * used + int64_t(kEntryBytes) * int64_t(entries);
    }
    // Bytes of the largest index chunk planned so far.
    int64_t largestIndexChunkBytes() const { return indexChunkBytes(largest); }

    // Whether dwOffset of a chunk at position fits 32 bits in an index chunk
    // whose base is the position basePosition.
    bool fits(int64_t basePosition, int64_t position) const;

private:
    IndexChunk chunks[kMaxIndexChunks];
    int used = 0;
    uint64_t entries = 0;
    uint32_t largest = 0;
    int64_t movi0 = 0;
    uint32_t perChunk = 1;
};
