/*
 * Packs one record per chunk into fixed-size blocks: size and key-frame flag share a word, the
 * stream takes one bit. reserveOne grows the storage, add fills the next slot unchecked, and at
 * unpacks a record. The entry count doubles as the next free position.
 */
#include "avi/AVIIndex.h"

#include <new>

namespace {

AVIIndex::AllocationGate allocationGate = nullptr;

} // namespace

void AVIIndex::setAllocationGate(AllocationGate gate) { allocationGate = gate; }

bool AVIIndex::reserveOne() {
    if (entries < blockCount() * AVIIndexBlock::kEntries) return true;
    if (allocationGate && !allocationGate(sizeof(AVIIndexBlock))) return false;
    std::unique_ptr<AVIIndexBlock> block(new (std::nothrow) AVIIndexBlock);
    if (!block) return false;
    try {
        // If this throws, block still owns its memory and frees it on return.
        blocks.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void AVIIndex::add(int stream, uint32_t size, bool isKeyFrame) {
    AVIIndexBlock& b = *blocks[static_cast<size_t>(entries / AVIIndexBlock::kEntries)];
    // Entry 16420 lands in block 1 at i = 36, so its stream bit is bit 4 of audio[1].
    const int i = entries % AVIIndexBlock::kEntries;
    b.sizes[i] = (size & kSizeMask) | (isKeyFrame ? 0 : kNotKeyFrame);
    const uint32_t bit = 1u << (i % 32);
    // Both branches write the bit, because a new block starts uninitialised and a slot given back
    // by removeLast keeps its old one.
    if (stream == 1)
        b.audio[i / 32] |= bit;
    else
        b.audio[i / 32] &= ~bit;
    ++entries;
}

void AVIIndex::removeLast() {
    if (entries == 0) return;
    --entries;
    // A block left empty goes, so that memory follows the entries kept.
    if (entries % AVIIndexBlock::kEntries == 0 && blockCount() > entries / AVIIndexBlock::kEntries)
        blocks.pop_back();
}

// i must lie from 0 to count() - 1; nothing here checks it.
AVIIndexEntry AVIIndex::at(int32_t i) const {
    const AVIIndexBlock& b = *blocks[static_cast<size_t>(i / AVIIndexBlock::kEntries)];
    const int k = i % AVIIndexBlock::kEntries;
    AVIIndexEntry e;
    e.stream = (b.audio[k / 32] >> (k % 32)) & 1;
    e.size = b.sizes[k] & kSizeMask;
    e.keyFrame = (b.sizes[k] & kNotKeyFrame) == 0;
    return e;
}
