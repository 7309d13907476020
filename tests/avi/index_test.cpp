// The chunk record, the plan of each stream's standard index chunks, the
// RIFF bookkeeping, and the index chunks and super indexes a finished file
// carries (through the fake disk, checked by the structure reader).
#include "FakeDisk.h"
#include "WriterJob.h"
#include "WriterProbe.h"

#include "avi/AVIIndex.h"
#include "avi/AVIOutputFile.h"
#include "avi/RiffLayout.h"
#include "avi/StandardIndexPlan.h"
#include "common/LittleEndian.h"
#include "common/RiffReader.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using riff::fcc;

namespace {

constexpr int64_t k4GiB = int64_t(1) << 32;
constexpr int64_t kLimit = AVIOutputFile::kRiffByteLimit;
constexpr int kBlock = AVIIndexBlock::kEntries;

void expectNoProblems(const WriterJob& job) {
    for (const std::string& p : job.problems()) ADD_FAILURE() << p;
}

// ------------------------------------------------------------ the record

TEST(ChunkRecord, KeepsStreamSizeAndKeyFrameInWriteOrderAcrossBlocks) {
    AVIIndex a;
    for (int i = 0; i < kBlock + 3; ++i) {
        ASSERT_TRUE(a.reserveOne());
        a.add(i % 3 == 1 ? 1 : 0, uint32_t(i * 5 + 1), i % 4 == 0);
    }
    EXPECT_EQ(a.count(), kBlock + 3);
    EXPECT_EQ(a.blockCount(), 2) << "entry " << kBlock + 1 << " starts a second block";
    for (int i = 0; i < kBlock + 3; ++i) {
        const AVIIndexEntry e = a.at(i);
        ASSERT_EQ(e.stream, i % 3 == 1 ? 1 : 0) << i;
        ASSERT_EQ(e.size, uint32_t(i * 5 + 1)) << i;
        ASSERT_EQ(e.keyFrame, i % 4 == 0) << i;
    }
    ASSERT_TRUE(a.reserveOne());
    a.add(1, 0x7FFFFFFF, false);
    EXPECT_EQ(a.at(kBlock + 3).size, 0x7FFFFFFFu) << "31 bits of size beside the key-frame bit";
    EXPECT_FALSE(a.at(kBlock + 3).keyFrame);
}

TEST(ChunkRecord, HoldsLessThanFiveBytesAChunk) {
    AVIIndex a;
    const int n = 40 * kBlock;
    for (int i = 0; i < n; ++i) {
        a.reserveOne();
        a.add(i & 1, 1000, true);
    }
    EXPECT_LE(double(a.bytesHeld()) / n, 4.2) << "4 bytes and one bit a chunk";
}

int gateCalls = 0;
bool refuseEveryAllocation(size_t) {
    ++gateCalls;
    return false;
}

TEST(ChunkRecord, ABlockThatCannotBeHadIsAResultAndKeepsTheEntries) {
    AVIIndex a;
    for (int i = 0; i < kBlock; ++i) {
        ASSERT_TRUE(a.reserveOne());
        a.add(0, uint32_t(i), true);
    }
    gateCalls = 0;
    AVIIndex::setAllocationGate(refuseEveryAllocation);
    EXPECT_FALSE(a.reserveOne()) << "a new block cannot be obtained";
    AVIIndex::setAllocationGate(nullptr);
    EXPECT_EQ(gateCalls, 1);
    EXPECT_EQ(a.count(), kBlock);
    EXPECT_EQ(a.at(kBlock - 1).size, uint32_t(kBlock - 1));
}

TEST(ChunkRecord, RemoveLastTakesBackAcrossTheBlockBoundary) {
    AVIIndex a;
    for (int i = 0; i < kBlock + 1; ++i) {
        a.reserveOne();
        a.add(0, uint32_t(i), true);
    }
    a.removeLast();
    EXPECT_EQ(a.count(), kBlock);
    EXPECT_EQ(a.blockCount(), 1) << "the emptied second block is freed";
    a.removeLast();
    ASSERT_TRUE(a.reserveOne());
    a.add(1, 5000, false);
    EXPECT_EQ(a.count(), kBlock);
    EXPECT_EQ(a.at(kBlock - 1).size, 5000u);
    EXPECT_EQ(a.at(kBlock - 2).size, uint32_t(kBlock - 2));
}

// --------------------------------------------------------- the index plan

constexpr int64_t kMovi0 = 8192;

TEST(IndexPlan, CapacityEndsAnIndexChunk) {
    for (const int n : {3072, 3073}) {
        StandardIndexPlan p;
        p.reset(kMovi0, 3072);
        for (int i = 0; i < n; ++i) p.add(4 + 108 * int64_t(i), 100);
        ASSERT_EQ(p.indexChunkCount(), n == 3072 ? 1 : 2) << n;
        EXPECT_EQ(p.indexChunk(0).entries, 3072u);
        EXPECT_EQ(p.indexChunk(0).base, 4);
        if (n == 3073) {
            EXPECT_EQ(p.indexChunk(1).entries, 1u);
            EXPECT_EQ(p.indexChunk(1).base, 4 + 108 * 3072);
        }
        EXPECT_EQ(p.indexBytes(), 32 * p.indexChunkCount() + 8 * int64_t(n));
        EXPECT_EQ(p.indexChunk(0).dataBytes, 3072u * 100u);
    }
}

TEST(IndexPlan, AnIndexChunkHoldsEveryChunkThatItsOffsetsReach) {
    // Chunks 2 MiB apart: each index chunk takes as many as lie below 4 GiB
    // from its base (with the first movi list's offset added), and the next
    // one begins exactly at the first that does not.
    StandardIndexPlan p;
    p.reset(kMovi0, AVIOutputFile::kMaxStandardIndexEntries);
    const int64_t step = 2 * 1024 * 1024;
    const int n = 5000;
    for (int i = 0; i < n; ++i) p.add(4 + step * i, 100);
    const int64_t perChunk = (k4GiB - kMovi0 - 16 - 1) / step + 1;
    ASSERT_EQ(p.indexChunkCount(), int((n + perChunk - 1) / perChunk));
    for (int c = 0; c + 1 < p.indexChunkCount(); ++c) {
        const StandardIndexPlan::IndexChunk& x = p.indexChunk(c);
        EXPECT_EQ(x.entries, uint32_t(perChunk)) << c;
        const int64_t last = x.base + step * (x.entries - 1);
        EXPECT_TRUE(p.fits(x.base, last));
        EXPECT_FALSE(p.fits(x.base, last + step)) << "the next chunk's offset would not fit";
        EXPECT_EQ(p.indexChunk(c + 1).base, last + step);
    }
}

TEST(IndexPlan, OffsetThatWouldNotFit32BitsBeginsTheNextIndexChunk) {
    // The second chunk lies less than 4 GiB after the first, but its offset
    // from the base (which adds the movi list's data offset) would wrap.
    StandardIndexPlan p;
    p.reset(kMovi0, AVIOutputFile::kMaxStandardIndexEntries);
    const int64_t p0 = 4, p1 = p0 + k4GiB - kMovi0 - 16;
    ASSERT_LT(p1 - p0, k4GiB);
    p.add(p0, 10);
    EXPECT_TRUE(p.beginsIndexChunk(p1));
    EXPECT_FALSE(p.beginsIndexChunk(p1 - 2));
    p.add(p1, 10);
    p.add(p1 + 18, 10);
    ASSERT_EQ(p.indexChunkCount(), 2);
    EXPECT_EQ(p.indexChunk(0).entries, 1u);
    EXPECT_EQ(p.indexChunk(1).entries, 2u);
}

TEST(IndexPlan, The257thIndexChunkCannotBegin) {
    StandardIndexPlan p;
    p.reset(kMovi0, 2);
    for (int i = 0; i < 512; ++i) p.add(4 + 18 * i, 2);
    EXPECT_EQ(p.indexChunkCount(), 256);
    EXPECT_FALSE(p.canIndex(4 + 18 * 512)) << "a 257th index chunk would be needed";
    p.removeLast(2);
    EXPECT_TRUE(p.canIndex(4 + 18 * 511)) << "room in the last index chunk again";
    p.removeLast(2);
    EXPECT_EQ(p.indexChunkCount(), 255) << "an index chunk left empty goes";
    EXPECT_EQ(p.entryCount(), 510u);
}

// ------------------------------------------------------ the RIFF bookkeeping

TEST(RiffBookkeeping, OpensClosesAndReopens) {
    RiffLayout r;
    EXPECT_FALSE(r.isOpen());
    r.begin(0, 8192, 0);
    EXPECT_EQ(r.openIndex(), 0);
    EXPECT_EQ(r.dataStart(0), 8192 + 12);
    r.charge(kLimit - 100);
    EXPECT_TRUE(r.fits(100)) << "exactly up to the limit fits";
    EXPECT_FALSE(r.fits(102));
    r.close(1000000, 1000400);
    EXPECT_FALSE(r.isOpen());
    EXPECT_EQ(r.moviSize(0), uint32_t(1000000 - 8192 - 8));
    EXPECT_EQ(r.riffSize(0), uint32_t(1000400 - 8));
    r.begin(1000400, 1000412, 77);
    EXPECT_EQ(r.count(), 2);
    EXPECT_EQ(r.charged(), 0) << "a new RIFF chunk starts with nothing charged";
    EXPECT_EQ(r.riff(1).firstEntry, 77);
    r.charge(5000);
    r.reopen(0);
    EXPECT_EQ(r.count(), 1) << "reopening forgets the RIFF chunks after it";
    EXPECT_TRUE(r.isOpen());
    EXPECT_EQ(r.charged(), kLimit - 100) << "what it was charged when it closed";
    for (int i = 1; i < RiffLayout::kMaxChunks; ++i) {
        r.close(0, 0);
        EXPECT_FALSE(r.isLast());
        r.begin(0, 12, 0);
    }
    EXPECT_TRUE(r.isLast()) << "RIFF 0 and 63 AVIX chunks";
}

// ----------------------------------------------------- index chunks in files

// A job whose first video chunk fills RIFF 0, so that what follows lands in
// RIFF 1 and the file carries standard index chunks.
void fillRiff0(WriterJob& job) {
    // Charged the whole limit with the header of its index chunk.
    job.video(uint32_t(kLimit - AVIOutputFile::kChunkCharge - 32), true);
    job.video(2, false);
    ASSERT_EQ(AVIOutputFileProbe::riffs(job.f).count(), 2);
}

std::vector<riff::StandardIndex> indexChunksOf(const WriterJob& job, int stream,
                                               std::vector<uint64_t>* offsets = nullptr) {
    const riff::Reader r(job.disk);
    const riff::AviFile avi(r);
    std::vector<riff::StandardIndex> out;
    const riff::SuperIndex s = riff::SuperIndex::parse(r.data(*avi.streams.at(stream).indexSlot));
    for (uint32_t e = 0; e < s.entriesInUse; ++e) {
        out.push_back(riff::StandardIndex::parse(
            r.bytes(s.entries[e].offset + 8, r.u32At(s.entries[e].offset + 4))));
        if (offsets) offsets->push_back(s.entries[e].offset);
    }
    return out;
}

TEST(IndexChunks, CapacityDividesAStreamAmongIndexChunks) {
    for (const uint32_t capacity : {3072u, 3073u}) {
        WriterJob job(false);
        AVIOutputFileProbe::setIndexCapacity(job.f, capacity);
        ASSERT_EQ(job.init(), 1);
        for (int i = 0; i < 3073; ++i) job.video(100, i % 3 == 0);
        // A chunk that fills RIFF 1 on its own.
        job.video(uint32_t(kLimit - AVIOutputFile::kChunkCharge - 32), true);
        ASSERT_EQ(job.f.finalize(), 1);
        expectNoProblems(job);
        const std::vector<riff::StandardIndex> ix = indexChunksOf(job, 0);
        ASSERT_EQ(ix.size(), capacity == 3072 ? 3u : 2u) << "3,073 chunks, capacity " << capacity;
        EXPECT_EQ(ix[0].entries.size(), capacity == 3072 ? 3072u : 3073u);
        EXPECT_EQ(ix.back().entries.size(), 1u) << "the large chunk in RIFF 1";
    }
}

TEST(IndexChunks, MoreThan786432ChunksOfAStreamAreAllIndexed) {
    // 256 index chunks of 3,072 entries would hold 786,432. Three large
    // chunks spread the small ones over four RIFF chunks.
    WriterJob job(false);
    ASSERT_EQ(job.init(), 1);
    const int small = 800000;
    for (int i = 0; i < small; ++i) {
        if (i % 200000 == 100000) job.video(uint32_t(kLimit - 4096), true);
        job.video(2 + i % 3, i % 7 == 0);
    }
    EXPECT_GE(AVIOutputFileProbe::riffs(job.f).count(), 4);
    ASSERT_EQ(job.f.finalize(), 1);
    expectNoProblems(job);
    // Index chunks of at most 8,189 entries, gathered as the data goes, and
    // merged where the super index would run short.
    const std::vector<riff::StandardIndex> ix = indexChunksOf(job, 0);
    EXPECT_LE(ix.size(), 256u);
    EXPECT_GE(ix.size(), size_t(800003 / 8189));
}

TEST(IndexChunks, ChunksNearly4GiBApartGetAnIndexChunkEach) {
    // Three audio chunks of almost 2 GiB between video chunks: each video
    // chunk lies too far from the one before for a shared index chunk.
    WriterJob job;
    ASSERT_EQ(job.init(), 1);
    for (int i = 0; i < 4; ++i) {
        job.video(10, true);
        for (int k = 0; k < 3; ++k) job.sound(uint32_t(kLimit - 64));
    }
    ASSERT_EQ(job.f.finalize(), 1);
    expectNoProblems(job);
    EXPECT_EQ(indexChunksOf(job, 0).size(), 4u);
}

TEST(IndexChunks, AudioDurationIsBytesOverSampleSize) {
    WriterJob job;
    ASSERT_EQ(job.init(), 1);
    fillRiff0(job);
    job.sound(4000);
    job.sound(4004);
    ASSERT_EQ(job.f.finalize(), 1);
    expectNoProblems(job);
    const riff::Reader r(job.disk);
    const riff::AviFile avi(r);
    const riff::SuperIndex s = riff::SuperIndex::parse(r.data(*avi.streams[1].indexSlot));
    ASSERT_EQ(s.entriesInUse, 1u);
    EXPECT_EQ(s.chunkId, fcc("01wb"));
    EXPECT_EQ(s.entries[0].duration, 2001u) << "(4,000 + 4,004) / 4";
    EXPECT_EQ(r.u32At(s.entries[0].offset), fcc("ix01"));
}

TEST(IndexChunks, AChunkWithoutRoomForItsIndexChunkBeginsTheNextRiff) {
    // RIFF 1's first chunk begins its index chunk, and the second joins
    // it: with its charge it fills RIFF 1 exactly, or two bytes too many, and
    // then begins RIFF 2 and an index chunk there.
    for (const int64_t over : {int64_t(0), int64_t(2)}) {
        WriterJob job(false);
        ASSERT_EQ(job.init(), 1);
        job.video(uint32_t(kLimit - AVIOutputFile::kChunkCharge - 32), true);  // RIFF 0, full
        job.video(1000, true);
        const int64_t charge = kLimit - (1000 + 16 + 32) + over;
        job.video(uint32_t(charge - 16), true);
        ASSERT_EQ(AVIOutputFileProbe::riffs(job.f).count(), over ? 3 : 2);
        EXPECT_EQ(AVIOutputFileProbe::riffs(job.f).charged(), over ? charge + 32 : kLimit)
            << "the chunks and their index chunk's header";
        ASSERT_EQ(job.f.finalize(), 1);
        expectNoProblems(job);
        const riff::Reader r(job.disk);
        ASSERT_EQ(r.chunks().size(), over ? 3u : 2u);
        const riff::Chunk& last = r.chunks().back();
        ASSERT_EQ(last.children.size(), 1u);
        ASSERT_EQ(last.children[0].children.size(), over ? 2u : 3u);
        EXPECT_EQ(last.children[0].children.back().id, fcc("ix00"))
            << "the index chunk lies in its chunk's own movi list";
    }
}

TEST(IndexChunks, A257thIndexChunkIsRefusedBeforeTheChunkIsWritten) {
    WriterJob job(false);
    AVIOutputFileProbe::setIndexCapacity(job.f, 3);
    ASSERT_EQ(job.init(), 1);
    fillRiff0(job);
    // RIFF 0's chunk has an index chunk of its own; 255 more of 3 entries.
    while (job.frames() < 1 + 255 * 3) job.video(2, true);
    const int writes = job.disk.writeCalls;
    const int64_t position = job.f.filePosition();
    try {
        job.video(2, true);
        FAIL() << "a chunk needing a 257th index chunk must be refused";
    } catch (const MyError& e) {
        EXPECT_STREQ(e.messageOrEmpty(), "Maximum number of extended AVI indices exceeded (256)\n");
    }
    EXPECT_EQ(job.disk.writeCalls, writes) << "nothing of it was written";
    EXPECT_EQ(job.f.filePosition(), position);
    ASSERT_EQ(job.f.finalize(), 1) << "the file is complete and fully indexed";
    expectNoProblems(job);
    EXPECT_EQ(indexChunksOf(job, 0).size(), 256u);
}

// A stream whose super index is down to its spare entry merges two index
// chunks at each checkpoint. When RIFF 0 has no room left for the merged
// one, it goes into RIFF 1, before the chunk that opens it; else that chunk
// found no super index entry and went unindexed, and the next was refused.
// Swept over the room RIFF 0 has left after a large chunk: every chunk is
// written and indexed.
TEST(IndexChunks, AMergeThatRiff0HasNoRoomForGoesIntoRiff1) {
    int mergedIntoRiff1 = 0;
    for (int64_t room = 0; room < 400; room += 2) {
        WriterJob job(false);
        // Index chunks of 6 entries, a checkpoint at each, 12 at the most.
        AVIOutputFileProbe::setIndexCapacity(job.f, 6, 64);
        AVIOutputFileProbe::setIndexChunkLimit(job.f, 12);
        ASSERT_EQ(job.init(), 1);
        std::string error;
        try {
            for (int i = 0; i < 120; ++i) job.video(2, true);
            const int64_t charged = AVIOutputFileProbe::riffs(job.f).charged();
            // Its charge, and the header of the index chunk it begins.
            job.video(uint32_t(kLimit - charged - room - AVIOutputFile::kChunkCharge - 32), true);
            for (int i = 0; i < 200; ++i) job.video(2, true);
        } catch (const MyError& e) {
            error = e.messageOrEmpty();
        }
        EXPECT_EQ(error, "") << "RIFF 0 left with " << room << " bytes";
        EXPECT_EQ(AVIOutputFileProbe::riffs(job.f).count(), 2) << room;
        ASSERT_EQ(job.f.finalize(), 1) << room;
        for (const std::string& p : job.problems()) ADD_FAILURE() << room << ": " << p;
        const riff::Reader r(job.disk);
        const std::vector<riff::Chunk>& riff1 = r.chunks().back().children[0].children;
        // The merged index chunk, or its copy retired by a later merge.
        mergedIntoRiff1 += !riff1.empty() && (riff1.front().id == fcc("ix00") ||
                                              riff1.front().id == fcc("JUNK"));
    }
    EXPECT_GT(mergedIntoRiff1, 0) << "RIFF 1 begins with a merged index chunk";
}

// A reader that walks on past the last data chunk (MPlayer's own demuxer)
// skips at most 64 KiB of a chunk it does not know and reads the rest as
// chunk headers, so no chunk after the last data chunk holds more entries
// than an index chunk gathers as the data goes (8,189; 6 here), not even
// when the export ends right after a checkpoint that merged two of them.
// Every end of a job whose super indexes are down to their spare entry.
TEST(IndexChunks, NoMergedIndexChunkFollowsTheLastDataChunk) {
    constexpr uint32_t kGathered = 6;
    int endsAfterAMerge = 0;
    for (int n = 100; n < 160; ++n) {
        WriterJob job;
        AVIOutputFileProbe::setIndexCapacity(job.f, kGathered, 64);
        AVIOutputFileProbe::setIndexChunkLimit(job.f, 12);
        ASSERT_EQ(job.init(), 1);
        for (int i = 0; i < n; ++i) i % 2 ? job.sound(100) : job.video(2, true);
        // The last chunk was followed by a checkpoint, in a job that merges.
        const bool endsWithACheckpoint = AVIOutputFileProbe::checkpointChunks(job.f) == n;
        ASSERT_EQ(job.f.finalize(), 1) << n;
        for (const std::string& p : job.problems()) ADD_FAILURE() << n << " chunks: " << p;
        const riff::Reader r(job.disk);
        const riff::Chunk* movi = nullptr;
        bool merges = false;
        for (const riff::Chunk& c : r.chunks().back().children)
            if (c.id == fcc("LIST") && c.type == fcc("movi")) movi = &c;
        ASSERT_NE(movi, nullptr);
        const std::vector<riff::Chunk>& in = movi->children;
        size_t last = in.size();
        while (last > 0 && in[last - 1].id != WriterJob::kVideoId && in[last - 1].id != WriterJob::kAudioId)
            --last;
        for (const riff::Chunk& c : in) merges |= c.id == fcc("JUNK");
        endsAfterAMerge += endsWithACheckpoint && merges;
        for (size_t k = last; k < in.size(); ++k)
            EXPECT_LE(in[k].size, StandardIndexPlan::indexChunkBytes(kGathered) - 8)
                << n << " chunks: a " << riff::fccText(in[k].id) << " of " << in[k].size
                << " bytes follows the last data chunk";
    }
    EXPECT_GT(endsAfterAMerge, 0) << "jobs that end right after a checkpoint that merged";
}

TEST(IndexChunks, RecordsGoToTheFileInWritesOf64KiB) {
    WriterJob job(false);
    ASSERT_EQ(job.init(), 1);
    fillRiff0(job);
    const int n = 8000;  // with fillRiff0's second: 64,040 bytes of index chunk
    for (int i = 0; i < n; ++i) job.video(2, true);
    const int writes = job.disk.writeCalls;
    ASSERT_EQ(job.f.finalize(), 1);
    expectNoProblems(job);
    EXPECT_EQ(job.disk.writeCalls - writes, 1 + 1 + 1 + 1 + 1)
        << "the index chunk, RIFF 1's size, the hidden copy of the stream lists, RIFF 1's "
           "\"movi\" size, and the switch that shows the copy";
}

}  // namespace
