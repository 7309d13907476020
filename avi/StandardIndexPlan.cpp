/*
 * Divides a stream's chunks among an ordered array of index chunks, where new entries go only to
 * the last one. beginsIndexChunk makes the decision that both canIndex and add follow, so a
 * position canIndex accepts is not dropped by add. A fileOffset of -1 marks an index chunk as
 * unwritten, and methods that change that state also adjust the running unwritten count and bytes.
 */
#include "avi/StandardIndexPlan.h"

namespace {

// The first value a 32-bit dwOffset cannot hold.
constexpr int64_t kDwOffsetLimit = int64_t(1) << 32;

}  // namespace

void StandardIndexPlan::reset(int64_t moviOffset, uint32_t capacity, uint32_t mergedCapacity,
                              int limit) {
    most = limit > 0 && limit <= kMaxIndexChunks ? limit : kMaxIndexChunks;
    used = 0;
    entries = 0;
    unwrittenChunks = 0;
    unwrittenTotal = 0;
    movi0 = moviOffset;
    perChunk = capacity > 0 ? capacity : 1;
    perMerged = mergedCapacity > perChunk ? mergedCapacity : perChunk;
}

// With movi0 at 10240 the distance from the base must stay below 2^32 - 10256.
bool StandardIndexPlan::fits(int64_t basePosition, int64_t position) const {
    return dwOffset(position - basePosition, movi0) < kDwOffsetLimit;
}

bool StandardIndexPlan::beginsIndexChunk(int64_t position) const {
    if (used == 0) return true;
    const IndexChunk& last = chunks[used - 1];
    return last.written() || last.entries >= perChunk || !fits(last.base, position);
}

bool StandardIndexPlan::canIndex(int64_t position) const {
    return !beginsIndexChunk(position) || used < most;
}

void StandardIndexPlan::add(int64_t position, uint32_t size, int32_t entry) {
    if (beginsIndexChunk(position)) {
        if (used == most) return;  // refused by canIndex before
        IndexChunk& c = chunks[used++];
        c = IndexChunk{};
        c.base = position;
        c.firstEntry = entry;
        ++unwrittenChunks;
        unwrittenTotal += kIndexHeaderBytes;
    }
    IndexChunk& c = chunks[used - 1];
    unwrittenTotal += kEntryBytes;
    ++c.entries;
    c.dataBytes += size;
    c.last = position;
    ++entries;
}

void StandardIndexPlan::removeLast(uint32_t size) {
    if (used == 0) return;
    IndexChunk& c = chunks[used - 1];
    // A written index chunk first returns to the unwritten totals at its old size, then shrinks
    // like any other: with 3 entries, 56 bytes are added and 8 taken off. size must be the one
    // given to add.
    if (c.written()) {
        c.fileOffset = -1;
        ++unwrittenChunks;
        unwrittenTotal += indexChunkBytes(c.entries);
    }
    --c.entries;
    unwrittenTotal -= kEntryBytes;
    c.dataBytes -= size;
    --entries;
    if (c.entries == 0) {
        --used;
        --unwrittenChunks;
        unwrittenTotal -= kIndexHeaderBytes;
    }
}

void StandardIndexPlan::markWritten(int i, int64_t fileOffset) {
    IndexChunk& c = chunks[i];
    if (!c.written()) {
        --unwrittenChunks;
        unwrittenTotal -= indexChunkBytes(c.entries);
    }
    c.fileOffset = fileOffset;
}

void StandardIndexPlan::forgetWrittenFrom(int64_t fileOffset) {
    for (int i = 0; i < used; ++i)
        if (chunks[i].written() && chunks[i].fileOffset >= fileOffset) {
            chunks[i].fileOffset = -1;
            ++unwrittenChunks;
            unwrittenTotal += indexChunkBytes(chunks[i].entries);
        }
}

int StandardIndexPlan::mergeCandidate() const {
    int best = -1;
    uint64_t fewest = 0;
    for (int i = 0; i + 1 < used; ++i) {
        const IndexChunk& a = chunks[i];
        const IndexChunk& b = chunks[i + 1];
        const uint64_t n = uint64_t(a.entries) + b.entries;
        // Both must be written, as merge counts the result as wholly new. The second one's entries
        // will be measured from the first one's base, hence the check of b.last. Equal sums keep
        // the earlier pair.
        if (!a.written() || !b.written() || n > perMerged || !fits(a.base, b.last)) continue;
        if (best < 0 || n < fewest) {
            best = i;
            fewest = n;
        }
    }
    return best;
}

void StandardIndexPlan::merge(int i) {
    IndexChunk& a = chunks[i];
    const IndexChunk& b = chunks[i + 1];
    a.entries += b.entries;
    a.dataBytes += b.dataBytes;
    a.last = b.last;
    a.fileOffset = -1;
    ++unwrittenChunks;
    unwrittenTotal += indexChunkBytes(a.entries);
    // b refers to the slot this loop overwrites, so its values have to be taken over before.
    // Merging 10 and 20 entries adds 272 unwritten bytes and leaves the entry total unchanged.
    for (int k = i + 1; k + 1 < used; ++k) chunks[k] = chunks[k + 1];
    --used;
}
