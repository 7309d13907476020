#include "avi/AVIIndex.h"

#include "common/LittleEndian.h"

#include <new>

namespace {

AVIIndex::AllocationGate allocationGate = nullptr;

bool allocationAllowed(size_t bytes) { return !allocationGate || allocationGate(bytes); }

// "idx1" record fields.
constexpr size_t kIdx1ChunkId = 0;
constexpr size_t kIdx1Flags = 4;
constexpr size_t kIdx1Offset = 8;
constexpr size_t kIdx1Length = 12;
constexpr uint32_t kIdx1KeyFrame = 0x10;

} // namespace

void AVIIndex::setAllocationGate(AllocationGate gate) { allocationGate = gate; }

AVIIndex::~AVIIndex() { freeBlocks(); }

void AVIIndex::freeBlocks() {
    // Iterative, so that a long chain never recurses.
    AVIIndexBlock* block = firstBlock;
    while (block) {
        AVIIndexBlock* next = block->next;
        delete block;
        block = next;
    }
    firstBlock = lastBlock = nullptr;
}

int AVIIndex::blockCount() const {
    int n = 0;
    for (const AVIIndexBlock* b = firstBlock; b; b = b->next) ++n;
    return n;
}

bool AVIIndex::add(uint32_t chunkId, int64_t position, uint32_t size, bool isKeyFrame) {
    if (!lastBlock || lastBlock->used >= AVIIndexBlock::kCapacity) {
        if (!allocationAllowed(sizeof(AVIIndexBlock))) return false;
        AVIIndexBlock* block = new (std::nothrow) AVIIndexBlock;
        if (!block) return false;
        if (lastBlock)
            lastBlock->next = block;
        else
            firstBlock = block;
        lastBlock = block;
    }
    AVIIndexEntry& e = lastBlock->entries[lastBlock->used++];
    e.position = position;
    e.chunkId = chunkId;
    e.size = (size & kSizeMask) | (isKeyFrame ? 0 : kNotKeyFrame);
    ++count;
    return true;
}

void AVIIndex::removeLast() {
    if (!lastBlock) return;
    if (lastBlock->used == 0 && lastBlock != firstBlock) {
        // An emptied last block goes; the chain has no back links, so the
        // one before it is found from the start (this happens rarely).
        AVIIndexBlock* before = firstBlock;
        while (before->next != lastBlock) before = before->next;
        delete lastBlock;
        before->next = nullptr;
        lastBlock = before;
    }
    if (lastBlock->used == 0) return;
    --lastBlock->used;
    --count;
}

template <typename T>
std::unique_ptr<T[]> AVIIndex::allocateArray(size_t n) {
    if (!allocationAllowed(n * sizeof(T))) return nullptr;
    return std::unique_ptr<T[]>(new (std::nothrow) T[n ? n : 1]);
}

template <typename Copy>
void AVIIndex::drainBlocks(Copy copy) {
    // Each block goes as soon as it is copied, so that the array and the
    // blocks are never both held whole.
    while (AVIIndexBlock* b = firstBlock) {
        for (int i = 0; i < b->used; ++i) copy(b->entries[i]);
        firstBlock = b->next;
        delete b;
    }
    lastBlock = nullptr;
    arrayEntries = count;
}

bool AVIIndex::buildLegacyArray() {
    // Built once; a second export (after a failed write) reuses the array.
    if (legacy) return true;
    legacy = allocateArray<uint8_t>(static_cast<size_t>(count) * kLegacyRecordBytes);
    if (!legacy) return false;
    uint8_t* out = legacy.get();
    drainBlocks([&out](const AVIIndexEntry& e) {
        le::put32(out, kIdx1ChunkId, e.chunkId);
        le::put32(out, kIdx1Flags, (e.size & kNotKeyFrame) ? 0 : kIdx1KeyFrame);
        le::put32(out, kIdx1Offset, static_cast<uint32_t>(e.position));
        le::put32(out, kIdx1Length, e.size & kSizeMask);
        out += kLegacyRecordBytes;
    });
    return true;
}

bool AVIIndex::buildStandardArray() {
    if (standard) return true;
    standard = allocateArray<AVIIndexEntry>(static_cast<size_t>(count));
    if (!standard) return false;
    AVIIndexEntry* out = standard.get();
    drainBlocks([&out](const AVIIndexEntry& e) { *out++ = e; });
    return true;
}
