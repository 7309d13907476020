// How one stream's chunks are divided among its OpenDML standard index
// chunks, decided chunk by chunk while the data is written. A chunk joins
// the stream's last index chunk while that one is not yet written, holds
// fewer entries than the capacity, and the chunk's offset from its base
// still fits the 32-bit dwOffset; otherwise it begins the next index chunk.
//
// Index chunks are written as the data goes: at each checkpoint the writer
// writes the ones not yet written into the "movi" list it has open. When the
// stream's super index runs short of entries, two neighbouring index chunks
// are merged into one written anew (the smallest such pair, so that a chunk's
// entry is rewritten only a few times over a long job), and the two copies
// it replaces become padding. So the writer knows, before it writes a chunk,
// whether the chunk can be indexed and how many bytes the indexes still to
// be written take, and finalize writes exactly this plan.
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
        // Legacy-style positions of the first and the last chunk indexed;
        // the first is its qwBaseOffset.
        int64_t base = 0;
        int64_t last = 0;
        // The chunk record's entry of its first chunk.
        int32_t firstEntry = 0;
        uint32_t entries = 0;
        // Sum of the data sizes, for the super index entry's duration.
        uint64_t dataBytes = 0;
        // File offset of its id once written; -1 while it is not.
        int64_t fileOffset = -1;
        bool written() const { return fileOffset >= 0; }
    };

    // moviOffset: the file offset of the first "movi" list, which every
    // dwOffset carries; capacity: the most entries an index chunk gathers as
    // the data goes; mergedCapacity: the most a merged one may hold.
    // limit: the most index chunks (super index entries) of the stream.
    void reset(int64_t moviOffset, uint32_t capacity, uint32_t mergedCapacity = 0,
               int limit = kMaxIndexChunks);

    // Whether a chunk at this position can be indexed: it fits the last
    // index chunk, or another index chunk may still begin.
    bool canIndex(int64_t position) const;
    // Whether a chunk at this position begins a new index chunk.
    bool beginsIndexChunk(int64_t position) const;
    // entry: the chunk's entry in the chunk record.
    void add(int64_t position, uint32_t size, int32_t entry = 0);
    // Takes back the chunk added last; an index chunk that loses it is no
    // longer the one written.
    void removeLast(uint32_t size);

    int indexChunkCount() const { return used; }
    int limit() const { return most; }
    const IndexChunk& indexChunk(int i) const { return chunks[i]; }
    uint64_t entryCount() const { return entries; }
    // Bytes of all the standard index chunks (headers and entries).
    int64_t indexBytes() const {
        return int64_t(kIndexHeaderBytes) * used + int64_t(kEntryBytes) * int64_t(entries);
    }
    // Whether the last index chunk, not yet written, has reached the
    // capacity: it is complete.
    bool lastIsFull() const {
        return used > 0 && !chunks[used - 1].written() && chunks[used - 1].entries >= perChunk;
    }

    // The index chunks not yet written: their number and bytes.
    int unwrittenCount() const { return unwrittenChunks; }
    int64_t unwrittenBytes() const { return unwrittenTotal; }
    void markWritten(int i, int64_t fileOffset);
    // Forgets every copy written at or past this offset (the file was cut
    // there, or the writes that put them there failed).
    void forgetWrittenFrom(int64_t fileOffset);

    // The first of two written neighbours that one index chunk may hold,
    // with the fewest entries between them; -1 when there is none.
    int mergeCandidate() const;
    // Replaces index chunks i and i + 1 by one, not yet written.
    void merge(int i);

    // A standard index entry's dwOffset for a chunk this far (in legacy
    // positions) past its index chunk's base: qwBaseOffset + dwOffset is the
    // chunk's data, 8 bytes past its id, which lies 8 bytes past the first
    // "movi" list's offset plus its position.
    static constexpr int64_t dwOffset(int64_t fromBase, int64_t moviOffset) {
        return fromBase + moviOffset + 16;
    }
    // Whether dwOffset of a chunk at position fits 32 bits in an index chunk
    // whose base is the position basePosition.
    bool fits(int64_t basePosition, int64_t position) const;

private:
    IndexChunk chunks[kMaxIndexChunks];
    int used = 0;
    uint64_t entries = 0;
    int64_t movi0 = 0;
    uint32_t perChunk = 1;
    uint32_t perMerged = 1;
    int most = kMaxIndexChunks;
    // The index chunks not yet written, kept as they change: asked for
    // every chunk.
    int unwrittenChunks = 0;
    int64_t unwrittenTotal = 0;
};
