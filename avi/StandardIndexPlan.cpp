#include "avi/StandardIndexPlan.h"

namespace {

constexpr int64_t k4GiB = int64_t(1) << 32;
// dwOffset points at a chunk's data: 8 bytes past its id, which lies 8 bytes
// past the first "movi" list's offset plus its legacy-style position.
constexpr int64_t kDataBeyondMovi = 16;

}  // namespace

void StandardIndexPlan::reset(int64_t moviOffset, uint32_t capacity) {
    used = 0;
    entries = 0;
    largest = 0;
    movi0 = moviOffset;
    perChunk = capacity > 0 ? capacity : 1;
}

bool StandardIndexPlan::fits(int64_t basePosition, int64_t position) const {
    return position - basePosition + movi0 + kDataBeyondMovi < k4GiB;
}

bool StandardIndexPlan::beginsIndexChunk(int64_t position) const {
    if (used == 0) return true;
    const IndexChunk& last = chunks[used - 1];
    return last.entries >= perChunk || !fits(last.base, position);
}

bool StandardIndexPlan::canIndex(int64_t position) const {
    return !beginsIndexChunk(position) || used < kMaxIndexChunks;
}

void StandardIndexPlan::add(int64_t position, uint32_t size) {
    if (beginsIndexChunk(position)) {
        if (used == kMaxIndexChunks) return;  // refused by canIndex before
        IndexChunk& c = chunks[used++];
        c.base = position;
        c.entries = 0;
        c.dataBytes = 0;
    }
    IndexChunk& c = chunks[used - 1];
    ++c.entries;
    c.dataBytes += size;
    ++entries;
    if (c.entries > largest) largest = c.entries;
}

void StandardIndexPlan::removeLast(uint32_t size) {
    if (used == 0) return;
    IndexChunk& c = chunks[used - 1];
    --c.entries;
    c.dataBytes -= size;
    --entries;
    if (c.entries == 0) --used;
}
