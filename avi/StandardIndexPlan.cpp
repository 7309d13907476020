#include "avi/StandardIndexPlan.h"

namespace {

constexpr int64_t k4GiB = int64_t(1) << 32;
// dwOffset points at a chunk's data: 8 bytes past its id, which lies 8 bytes
// past the first "movi" list's offset plus its legacy-style position.
constexpr int64_t kDataBeyondMovi = 16;

}  // namespace

void StandardIndexPlan::reset(int64_t moviOffset, uint32_t capacity, uint32_t mergedCapacity) {
    used = 0;
    entries = 0;
    movi0 = moviOffset;
    perChunk = capacity > 0 ? capacity : 1;
    perMerged = mergedCapacity > perChunk ? mergedCapacity : perChunk;
}

bool StandardIndexPlan::fits(int64_t basePosition, int64_t position) const {
    return position - basePosition + movi0 + kDataBeyondMovi < k4GiB;
}

bool StandardIndexPlan::beginsIndexChunk(int64_t position) const {
    if (used == 0) return true;
    const IndexChunk& last = chunks[used - 1];
    return last.written() || last.entries >= perChunk || !fits(last.base, position);
}

bool StandardIndexPlan::canIndex(int64_t position) const {
    return !beginsIndexChunk(position) || used < kMaxIndexChunks;
}

void StandardIndexPlan::add(int64_t position, uint32_t size, int32_t entry) {
    if (beginsIndexChunk(position)) {
        if (used == kMaxIndexChunks) return;  // refused by canIndex before
        IndexChunk& c = chunks[used++];
        c = IndexChunk{};
        c.base = position;
        c.firstEntry = entry;
    }
    IndexChunk& c = chunks[used - 1];
    ++c.entries;
    c.dataBytes += size;
    c.last = position;
    ++entries;
}

void StandardIndexPlan::removeLast(uint32_t size) {
    if (used == 0) return;
    IndexChunk& c = chunks[used - 1];
    --c.entries;
    c.dataBytes -= size;
    c.fileOffset = -1;
    --entries;
    if (c.entries == 0) --used;
}

int StandardIndexPlan::unwrittenCount() const {
    int n = 0;
    for (int i = 0; i < used; ++i) n += chunks[i].written() ? 0 : 1;
    return n;
}

int64_t StandardIndexPlan::unwrittenBytes() const {
    int64_t n = 0;
    for (int i = 0; i < used; ++i)
        if (!chunks[i].written()) n += indexChunkBytes(chunks[i].entries);
    return n;
}

void StandardIndexPlan::forgetWrittenFrom(int64_t fileOffset) {
    for (int i = 0; i < used; ++i)
        if (chunks[i].fileOffset >= fileOffset) chunks[i].fileOffset = -1;
}

int StandardIndexPlan::mergeCandidate() const {
    int best = -1;
    uint64_t fewest = 0;
    for (int i = 0; i + 1 < used; ++i) {
        const IndexChunk& a = chunks[i];
        const IndexChunk& b = chunks[i + 1];
        const uint64_t n = uint64_t(a.entries) + b.entries;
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
    for (int k = i + 1; k + 1 < used; ++k) chunks[k] = chunks[k + 1];
    --used;
}
