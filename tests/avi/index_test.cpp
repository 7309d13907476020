// The chunk index store and the index writers: blocks, the two exported
// forms, standard index chunks and their grouping, super index contents.
#include "FakeDisk.h"
#include "WriterSetup.h"

#include "avi/AVIIndex.h"
#include "avi/AVIOutputFile.h"
#include "common/LittleEndian.h"
#include "common/RiffReader.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using riff::fcc;

namespace {

constexpr int64_t k4GiB = int64_t(1) << 32;

// ------------------------------------------------------------ the store

TEST(IndexStore, SecondBlockAtEntry2049KeepsWriteOrder) {
    AVIIndex a, b;
    for (int i = 0; i < 2048; ++i) {
        a.add(fcc("00dc"), 4 + 100 * i, 92, true);
        b.add(fcc("00dc"), 4 + 100 * i, 92, true);
    }
    EXPECT_EQ(a.blockCount(), 1);
    a.add(fcc("01wb"), 4 + 100 * 2048, 92, true);
    b.add(fcc("01wb"), 4 + 100 * 2048, 92, true);
    EXPECT_EQ(a.blockCount(), 2) << "the 2,049th entry starts a second block";
    EXPECT_EQ(a.entryCount(), 2049);

    ASSERT_TRUE(a.buildStandardArray());
    ASSERT_EQ(a.arrayCount(), 2049);
    EXPECT_EQ(a.blockCount(), 0) << "the blocks are freed after the copy";
    EXPECT_EQ(a.entryCount(), 2049) << "the count is kept";
    for (int i = 0; i < 2049; ++i) ASSERT_EQ(a.standardArray()[i].position, 4 + 100 * i) << i;
    EXPECT_EQ(a.standardArray()[2048].chunkId, fcc("01wb"));

    ASSERT_TRUE(b.buildLegacyArray());
    for (int i = 0; i < 2049; ++i)
        ASSERT_EQ(le::u32(b.legacyArray(), 16 * i + 8), uint32_t(4 + 100 * i)) << i;
    EXPECT_EQ(le::u32(b.legacyArray(), 16 * 2048), fcc("01wb"));
}

TEST(IndexStore, KeyFrameFlagsInBothForms) {
    AVIIndex a, b;
    for (AVIIndex* x : {&a, &b}) {
        x->add(fcc("00dc"), 4, 1000, true);
        x->add(fcc("00dc"), 1012, 1000, false);
    }
    ASSERT_TRUE(a.buildLegacyArray());
    EXPECT_EQ(le::u32(a.legacyArray(), 4), 0x10u) << "key frame: flags 0x10";
    EXPECT_EQ(le::u32(a.legacyArray(), 12), 1000u);
    EXPECT_EQ(le::u32(a.legacyArray(), 16 + 4), 0u) << "not a key frame: flags 0";
    EXPECT_EQ(le::u32(a.legacyArray(), 16 + 12), 1000u) << "the length without the flag bit";

    ASSERT_TRUE(b.buildStandardArray());
    EXPECT_EQ(b.standardArray()[0].size, 1000u) << "key frame: bit 31 clear";
    EXPECT_EQ(b.standardArray()[1].size, 0x80000000u | 1000u) << "not a key frame: bit 31 set";
}

TEST(IndexStore, LegacyRecordKeepsTheLow32BitsOfThePosition) {
    AVIIndex a;
    a.add(fcc("00dc"), 0x123456789LL, 10, true);
    ASSERT_TRUE(a.buildLegacyArray());
    EXPECT_EQ(le::u32(a.legacyArray(), 8), 0x23456789u);
}

int failingGateCalls = 0;
bool failEveryAllocation(size_t) {
    ++failingGateCalls;
    return false;
}

TEST(IndexStore, AllocationFailuresAreResultsAndKeepTheEntries) {
    AVIIndex a;
    for (int i = 0; i < 2048; ++i) ASSERT_TRUE(a.add(fcc("00dc"), i * 8, 0, true));
    failingGateCalls = 0;
    AVIIndex::setAllocationGate(failEveryAllocation);
    EXPECT_TRUE(a.add(fcc("00dc"), 0, 0, true) == false) << "a new block cannot be obtained";
    EXPECT_EQ(failingGateCalls, 1);
    EXPECT_EQ(a.entryCount(), 2048);
    EXPECT_FALSE(a.buildStandardArray());
    EXPECT_FALSE(a.buildLegacyArray());
    AVIIndex::setAllocationGate(nullptr);
    EXPECT_EQ(a.blockCount(), 1) << "a failed export keeps the blocks";
    ASSERT_TRUE(a.buildStandardArray());
    EXPECT_EQ(a.arrayCount(), 2048);
    EXPECT_EQ(a.standardArray()[2047].position, 2047 * 8);
}

TEST(IndexStore, RemoveLastTakesBackAcrossTheBlockBoundary) {
    AVIIndex a;
    for (int i = 0; i < 2049; ++i) a.add(fcc("00dc"), i, 1, true);
    a.removeLast();
    EXPECT_EQ(a.entryCount(), 2048);
    a.removeLast();
    EXPECT_EQ(a.entryCount(), 2047);
    EXPECT_EQ(a.blockCount(), 1) << "the emptied second block is freed";
    a.add(fcc("01wb"), 5000, 1, true);
    EXPECT_EQ(a.blockCount(), 1) << "the entry goes into the first block's freed slot";
    ASSERT_TRUE(a.buildStandardArray());
    ASSERT_EQ(a.arrayCount(), 2048);
    EXPECT_EQ(a.standardArray()[2046].position, 2046);
    EXPECT_EQ(a.standardArray()[2047].position, 5000);
}

// ------------------------------------------------------- the index writers

// A writer with an open (fake) file, RIFF 0 begun, ready for index chunks.
struct Harness {
    FakeDisk disk;
    AVIOutputFile f;
    uint8_t superHeader[32] = {};
    uint8_t superEntries[4096] = {};

    explicit Harness(bool audio = true) {
        StreamSetup s;
        s.audio = audio;
        s.videoChunkId = fcc("00dc");
        setupStreams(f, s);
        EXPECT_EQ(f._init("Z:\\index.avi", 64, 48, 1, audio ? 1 : 0, 100000, 1), 1);
    }
    riff::SuperIndex super() const {
        std::vector<uint8_t> d(superHeader + 8, superHeader + 32);
        d.insert(d.end(), superEntries, superEntries + 4096);
        return riff::SuperIndex::parse(d);
    }
    riff::StandardIndex indexChunkAt(uint64_t offset, uint32_t* id = nullptr) const {
        std::vector<uint8_t> h(8);
        disk.read(offset, h.data(), 8);
        if (id) *id = le::u32(h.data(), 0);
        std::vector<uint8_t> d(le::u32(h.data(), 4));
        disk.read(offset + 8, d.data(), d.size());
        return riff::StandardIndex::parse(d);
    }
    int64_t dataOffsetOf(int64_t position) const { return position + f.moviOffset[0] + 8 + 8; }
};

void fillIndex(AVIIndex& idx, int n, int64_t spacing, uint32_t size = 100,
               uint32_t id = fcc("00dc")) {
    for (int i = 0; i < n; ++i) idx.add(id, 4 + spacing * i, size, i % 3 == 0);
}

TEST(IndexWriters, Chunks3072And3073) {
    for (const int n : {3072, 3073}) {
        Harness h;
        AVIIndex idx;
        fillIndex(idx, n, 108);
        const int count = h.f.buildSuperIndex(&idx, h.superHeader, h.superEntries, false);
        const riff::SuperIndex s = h.super();
        ASSERT_EQ(count, n == 3072 ? 1 : 2) << n << " chunks spanning less than 4 GiB";
        EXPECT_EQ(le::u32(h.superHeader, 0), fcc("indx"));
        EXPECT_EQ(le::u32(h.superHeader, 4), 4120u);
        EXPECT_EQ(s.longsPerEntry, 4);
        EXPECT_EQ(s.subType, 0);
        EXPECT_EQ(s.indexType, 0) << "index of indexes";
        EXPECT_EQ(s.entriesInUse, uint32_t(count));
        EXPECT_EQ(s.chunkId, fcc("00dc"));
        EXPECT_EQ(s.reserved[0] | s.reserved[1] | s.reserved[2], 0u);
        const int expected[2] = {3072, 1};
        int covered = 0;
        for (int c = 0; c < count; ++c) {
            uint32_t id = 0;
            const riff::StandardIndex ix = h.indexChunkAt(s.entries[c].offset, &id);
            EXPECT_EQ(id, fcc("ix00"));
            EXPECT_EQ(ix.entriesInUse, uint32_t(expected[c]));
            EXPECT_EQ(ix.entries.size(), size_t(expected[c]));
            EXPECT_EQ(s.entries[c].size, 32u + 8u * expected[c]) << "the whole index chunk";
            EXPECT_EQ(s.entries[c].duration, uint32_t(expected[c]))
                << "video (sample size 0): the number of chunks";
            EXPECT_EQ(ix.longsPerEntry, 2);
            EXPECT_EQ(ix.indexType, 1) << "index of chunks";
            EXPECT_EQ(ix.chunkId, fcc("00dc"));
            EXPECT_EQ(ix.reserved, 0u);
            for (size_t e = 0; e < ix.entries.size(); ++e, ++covered) {
                const int64_t pos = 4 + 108 * int64_t(covered);
                ASSERT_EQ(int64_t(ix.baseOffset + ix.entries[e].offset), h.dataOffsetOf(pos))
                    << "B + dwOffset is the chunk's data, entry " << covered;
                ASSERT_EQ(ix.entries[e].size, covered % 3 == 0 ? 100u : 0x80000064u)
                    << "key-frame bit, entry " << covered;
            }
        }
        EXPECT_EQ(covered, n);
        for (int c = count; c < 256; ++c)
            EXPECT_EQ(s.entries[c].offset | s.entries[c].size | s.entries[c].duration, 0u)
                << "unused super index entries are zero";
    }
}

TEST(IndexWriters, EmptyOrAbsentIndexTouchesNothing) {
    Harness h;
    AVIIndex idx;
    std::memset(h.superHeader, 0xAB, sizeof h.superHeader);
    std::memset(h.superEntries, 0xCD, sizeof h.superEntries);
    const int64_t position = h.f.filePosition;
    const int writes = h.disk.writeCalls;
    EXPECT_EQ(h.f.buildSuperIndex(&idx, h.superHeader, h.superEntries, false), 0);
    EXPECT_EQ(h.f.buildSuperIndex(nullptr, h.superHeader, h.superEntries, true), 0);
    EXPECT_EQ(std::vector<uint8_t>(h.superHeader, h.superHeader + 32),
              std::vector<uint8_t>(32, 0xAB)) << "the header is left as it was";
    EXPECT_EQ(std::vector<uint8_t>(h.superEntries, h.superEntries + 4096),
              std::vector<uint8_t>(4096, 0xCD)) << "the entries are left as they were";
    EXPECT_EQ(h.disk.writeCalls, writes) << "no index chunk is written";
    EXPECT_EQ(h.f.filePosition, position);
}

// The rule for one index chunk: every entry's offset from the first, plus
// the first movi list's data offset, fits 32 bits.
bool groupFits(const std::vector<int64_t>& pos, size_t first, size_t n, int64_t movi0) {
    return pos[first + n - 1] - pos[first] + movi0 + 16 < k4GiB;
}

TEST(IndexWriters, CapacityDropsUntilEveryGroupSpansLessThan4GiB) {
    // 3,072 chunks close together, then 3,072 chunks 2 MiB apart: groups of
    // 3,072 counted from the first chunk would span 6 GiB.
    Harness h;
    AVIIndex idx;
    std::vector<int64_t> pos;
    for (int i = 0; i < 3072; ++i) pos.push_back(4 + 1024 * int64_t(i));
    for (int i = 0; i < 3072; ++i) pos.push_back(pos[3071] + 2 * 1024 * 1024 * int64_t(i + 1));
    for (int64_t p : pos) idx.add(fcc("00dc"), p, 100, true);
    const int count = h.f.buildSuperIndex(&idx, h.superHeader, h.superEntries, false);
    const riff::SuperIndex s = h.super();

    const int64_t movi0 = h.f.moviOffset[0];
    std::vector<size_t> sizes;
    size_t first = 0;
    for (int c = 0; c < count; ++c) {
        const riff::StandardIndex ix = h.indexChunkAt(s.entries[c].offset);
        sizes.push_back(ix.entries.size());
        EXPECT_TRUE(groupFits(pos, first, ix.entries.size(), movi0)) << "index chunk " << c;
        for (size_t e = 0; e < ix.entries.size(); ++e)
            ASSERT_EQ(int64_t(ix.baseOffset + ix.entries[e].offset),
                      h.dataOffsetOf(pos[first + e]));
        first += ix.entries.size();
    }
    ASSERT_EQ(first, pos.size()) << "every chunk is indexed once, in order";
    const size_t capacity = sizes[0];
    EXPECT_LT(capacity, 3072u);
    for (size_t c = 0; c + 1 < sizes.size(); ++c)
        EXPECT_EQ(sizes[c], capacity) << "groups of one size, counted from the first chunk";
    EXPECT_LE(sizes.back(), capacity);
    EXPECT_EQ(sizes.size(), (pos.size() + capacity - 1) / capacity);
    // No larger capacity would do: each one has a group that does not fit.
    for (size_t larger = capacity + 1; larger <= 3072; ++larger) {
        bool allFit = true;
        for (size_t g = 0; g < pos.size() && allFit; g += larger)
            allFit = groupFits(pos, g, std::min(larger, pos.size() - g), movi0);
        ASSERT_FALSE(allFit) << "capacity " << larger << " would have been enough";
    }
}

TEST(IndexWriters, OffsetThatWouldNotFit32BitsEndsTheIndexChunk) {
    // The second chunk lies less than 4 GiB after the first, but its offset
    // relative to the base (which adds the movi list's data offset) would
    // wrap: it starts the next index chunk instead.
    Harness h;
    const int64_t movi0 = h.f.moviOffset[0];
    AVIIndex idx;
    const int64_t p0 = 4, p1 = p0 + k4GiB - movi0 - 16;
    ASSERT_LT(p1 - p0, k4GiB);
    idx.add(fcc("00dc"), p0, 10, true);
    idx.add(fcc("00dc"), p1, 10, true);
    idx.add(fcc("00dc"), p1 + 18, 10, true);
    ASSERT_TRUE(idx.buildStandardArray());
    const AVIIndexEntry* e = idx.standardArray();
    uint8_t entry[16];
    EXPECT_EQ(h.f.writeStandardIndexChunk(entry, e, 3, fcc("00dc"), 0), 1)
        << "the chunk ends before the entry whose offset would wrap";
    const riff::StandardIndex a = h.indexChunkAt(le::u64(entry, 0));
    EXPECT_EQ(h.f.writeStandardIndexChunk(entry, e + 1, 2, fcc("00dc"), 0), 2);
    const riff::StandardIndex b = h.indexChunkAt(le::u64(entry, 0));
    ASSERT_EQ(a.entries.size(), 1u);
    ASSERT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(int64_t(a.baseOffset + a.entries[0].offset), h.dataOffsetOf(p0));
    EXPECT_EQ(int64_t(b.baseOffset + b.entries[0].offset), h.dataOffsetOf(p1));
    EXPECT_EQ(int64_t(b.baseOffset + b.entries[1].offset), h.dataOffsetOf(p1 + 18));
}

TEST(IndexWriters, SuperIndexOverChunksJustUnder4GiBApartPointsRight) {
    Harness h;
    const int64_t movi0 = h.f.moviOffset[0];
    AVIIndex idx;
    const int64_t step = k4GiB - movi0 - 16;  // one chunk per index chunk
    for (int i = 0; i < 4; ++i) idx.add(fcc("00dc"), 4 + step * i, 10, true);
    ASSERT_EQ(h.f.buildSuperIndex(&idx, h.superHeader, h.superEntries, false), 4);
    const riff::SuperIndex s = h.super();
    for (int i = 0; i < 4; ++i) {
        const riff::StandardIndex ix = h.indexChunkAt(s.entries[i].offset);
        ASSERT_EQ(ix.entries.size(), 1u);
        EXPECT_EQ(int64_t(ix.baseOffset + ix.entries[0].offset), h.dataOffsetOf(4 + step * i));
    }
}

TEST(IndexWriters, The257thIndexChunkRaisesTheError) {
    Harness h;
    AVIIndex idx;
    fillIndex(idx, 256 * 3072 + 1, 18, 2);
    try {
        h.f.buildSuperIndex(&idx, h.superHeader, h.superEntries, false);
        FAIL() << "a stream needing 257 index chunks must raise";
    } catch (const MyError& e) {
        EXPECT_STREQ(e.messageOrEmpty(), "Maximum number of extended AVI indices exceeded (256)\n");
    }
    const riff::SuperIndex s = h.super();
    EXPECT_EQ(s.entriesInUse, 256u) << "the 256 index chunks written stay described";
    const uint64_t last = s.entries[255].offset;
    ASSERT_NE(last, 0u);
    EXPECT_EQ(h.indexChunkAt(last).entries.size(), 3072u);
    EXPECT_EQ(int64_t(last + s.entries[255].size), h.f.filePosition)
        << "nothing follows the 256th index chunk";
}

TEST(IndexWriters, AudioDurationIsBytesOverSampleSize) {
    Harness h;
    AVIIndex idx;
    idx.add(fcc("01wb"), 4, 4000, true);
    idx.add(fcc("01wb"), 4012, 4004, false);  // bit 31 does not count as size
    ASSERT_EQ(h.f.buildSuperIndex(&idx, h.superHeader, h.superEntries, true), 1);
    const riff::SuperIndex s = h.super();
    EXPECT_EQ(s.chunkId, fcc("01wb"));
    EXPECT_EQ(s.entries[0].duration, 2001u) << "(4,000 + 4,004) / 4";
    uint32_t id = 0;
    h.indexChunkAt(s.entries[0].offset, &id);
    EXPECT_EQ(id, fcc("ix01"));
}

TEST(IndexWriters, IndexChunkThatWouldOverflowTheRiffStartsAnAvix) {
    for (const bool overflow : {false, true}) {
        Harness h;
        AVIIndex idx;
        fillIndex(idx, 10, 108);
        ASSERT_TRUE(idx.buildStandardArray());
        // Exactly at the limit fits; one byte more does not.
        h.f.riffBytes = AVIOutputFile::kRiffByteLimit - (8 * 10 + 32) + (overflow ? 1 : 0);
        const int64_t before = h.f.filePosition;
        const int writes = h.disk.writeCalls;
        uint8_t entry[16] = {};
        EXPECT_EQ(h.f.writeStandardIndexChunk(entry, idx.standardArray(), 10, fcc("00dc"), 0),
                  10);
        if (!overflow) {
            EXPECT_EQ(h.f.riffCount, 0);
            EXPECT_EQ(int64_t(le::u64(entry, 0)), before);
            EXPECT_EQ(h.disk.writeCalls - writes, 2) << "the header, then 10 entries at once";
            continue;
        }
        EXPECT_EQ(h.f.riffCount, 1) << "RIFF 0 closed, an AVIX begun";
        const int64_t avix = h.f.riffOffset[1];
        std::vector<uint8_t> hdr(24);
        h.disk.read(avix, hdr.data(), 24);
        EXPECT_EQ(le::u32(hdr.data(), 0), fcc("RIFF"));
        EXPECT_EQ(le::u32(hdr.data(), 8), fcc("AVIX"));
        EXPECT_EQ(le::u32(hdr.data(), 20), fcc("movi"));
        EXPECT_EQ(int64_t(le::u64(entry, 0)), avix + 24)
            << "the index chunk is the first chunk of the new RIFF chunk";
        EXPECT_EQ(h.f.riffBytes, 0) << "index chunks are not charged";
    }
}

TEST(IndexWriters, EntriesGoToTheFile64AtATime) {
    Harness h;
    AVIIndex idx;
    fillIndex(idx, 200, 108);
    ASSERT_TRUE(idx.buildStandardArray());
    const int writes = h.disk.writeCalls;
    uint8_t entry[16];
    h.f.writeStandardIndexChunk(entry, idx.standardArray(), 200, fcc("00dc"), 0);
    EXPECT_EQ(h.disk.writeCalls - writes, 1 + 4) << "the header and 64 + 64 + 64 + 8 entries";
}

} // namespace
