// The writer at limits that no test disk can reach, through a fake disk that
// keeps the file's structure and only counts its payload: several RIFF
// chunks, the RIFF count limit, the standard index limits, the FAT 4 GiB
// rule, a full disk, and failures in the middle of a chunk. After each, the
// file that finalize completes is checked in full with the structure reader.
#include "FakeDisk.h"
#include "WriterSetup.h"

#include "avi/AVIIndex.h"
#include "avi/AVIOutputFile.h"
#include "common/LittleEndian.h"
#include "common/RiffReader.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using riff::fcc;

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t k4GiB = int64_t(1) << 32;
constexpr int64_t kLimit = AVIOutputFile::kRiffByteLimit;

struct Written {
    int stream;
    uint32_t size;
    bool key;
};

int64_t chargeOf(uint32_t size) { return int64_t(size) + (size & 1) + 16; }

// A job writing through the fake disk; payload bytes are only counted.
struct Job {
    FakeDisk disk;
    AVIOutputFile f;
    std::vector<Written> written;
    uint8_t payload[16] = {};
    bool audio;

    explicit Job(bool withAudio = true, const char* fileSystem = "NTFS") : audio(withAudio) {
        disk.payload = payload;
        disk.fileSystem = fileSystem;
        StreamSetup s;
        s.audio = withAudio;
        s.videoChunkId = fcc("00dc");
        setupStreams(f, s);
        EXPECT_EQ(f._init("E:\\limits.avi", 64, 48, 1, withAudio ? 1 : 0, 100000, 1), 1);
    }
    // Writes one chunk; it counts as written only when no error is raised.
    void video(uint32_t size, bool key = true) {
        f.videoStream->write(key ? 0x10 : 0, payload, size, 1);
        written.push_back({0, size, key});
    }
    void sound(uint32_t size) {
        f.audioStream->write(0, payload, size, 0);
        written.push_back({1, size, false});
    }
    int frames() const {
        int n = 0;
        for (const Written& w : written) n += w.stream == 0;
        return n;
    }
};

std::string messageOf(const MyError& e) { return e.messageOrEmpty(); }

// Checks everything a finished file must be, against the chunks written.
void expectCompleteFile(const Job& job) {
    const riff::Reader r(job.disk);
    for (const std::string& p : r.problems()) ADD_FAILURE() << "structure: " << p;
    ASSERT_TRUE(r.ok());
    const riff::AviFile avi(r);
    for (const std::string& p : avi.problems) ADD_FAILURE() << "layout: " << p;
    ASSERT_TRUE(avi.problems.empty());
    EXPECT_EQ(r.chunks().back().end(), job.disk.size()) << "the file ends with its last RIFF";
    ASSERT_EQ(avi.streams.size(), job.audio ? 2u : 1u);
    const bool multi = avi.riffs.size() > 1;
    const uint32_t ids[2] = {fcc("00dc"), fcc("01wb")};

    // The data chunks, in order, with the RIFF chunk each lies in.
    std::vector<const riff::Chunk*> data;
    std::vector<size_t> riffOf;
    for (size_t k = 0; k < avi.movis.size(); ++k) {
        int64_t charged = 0;
        for (const riff::Chunk& c : avi.movis[k]->children) {
            if ((c.id & 0xFFFF) == (fcc("ix00") & 0xFFFF)) continue;
            data.push_back(&c);
            riffOf.push_back(k);
            charged += chargeOf(c.size);
        }
        EXPECT_LE(charged, kLimit) << "RIFF chunk " << k << " is charged within its limit";
    }
    ASSERT_EQ(data.size(), job.written.size()) << "every chunk written is in the file";
    for (size_t n = 0; n < data.size(); ++n) {
        ASSERT_EQ(data[n]->id, ids[job.written[n].stream]) << n;
        ASSERT_EQ(data[n]->size, job.written[n].size) << n;
        if (n > 0 && riffOf[n] != riffOf[n - 1]) {
            // A chunk begins a new RIFF chunk only when it did not fit.
            int64_t charged = 0;
            for (size_t m = 0; m < n; ++m)
                if (riffOf[m] == riffOf[n - 1]) charged += chargeOf(data[m]->size);
            EXPECT_GT(charged + chargeOf(data[n]->size), kLimit) << "chunk " << n;
        }
    }

    // RIFF 0: the legacy index of its own chunks.
    ASSERT_TRUE(avi.idx1);
    const std::vector<riff::LegacyEntry> idx1 = riff::parseIdx1(r.data(*avi.idx1));
    size_t inRiff0 = 0, framesInRiff0 = 0;
    while (inRiff0 < data.size() && riffOf[inRiff0] == 0) {
        framesInRiff0 += job.written[inRiff0].stream == 0;
        ++inRiff0;
    }
    ASSERT_EQ(idx1.size(), inRiff0);
    for (size_t n = 0; n < inRiff0; ++n) {
        ASSERT_EQ(idx1[n].offset, data[n]->offset - (avi.movis[0]->offset + 8)) << n;
        ASSERT_EQ(idx1[n].flags, job.written[n].key ? 0x10u : 0u) << n;
    }
    EXPECT_EQ(avi.mainHeader.totalFrames, framesInRiff0) << "avih counts RIFF 0's frames";

    // Totals of all RIFF chunks in the stream headers and dmlh.
    const uint32_t frames = uint32_t(job.frames());
    EXPECT_EQ(avi.streams[0].header.length, frames ? frames : 1u);
    ASSERT_TRUE(avi.dmlh);
    EXPECT_EQ(le::u32(r.data(*avi.dmlh).data(), 0), frames ? frames : 1u);

    // The standard index chunks: after all data, video before audio.
    const std::vector<const riff::Chunk*> ix = avi.indexChunks();
    if (!multi) {
        EXPECT_TRUE(ix.empty());
        for (const riff::AviFile::Stream& s : avi.streams)
            EXPECT_EQ(s.indexSlot->id, fcc("JUNK"));
        return;
    }
    bool seenAudioIndex = false;
    for (const riff::Chunk* c : ix) {
        if (!data.empty()) {
            EXPECT_GT(c->offset, data.back()->offset) << "index after data";
        }
        if (c->id == fcc("ix01")) seenAudioIndex = true;
        if (c->id == fcc("ix00")) {
            EXPECT_FALSE(seenAudioIndex) << "ix00 before ix01";
        }
    }

    // Each stream's super index leads to index chunks that lead to exactly
    // the stream's chunks, in order.
    for (int s = 0; s < (job.audio ? 2 : 1); ++s) {
        std::vector<size_t> mine;
        for (size_t n = 0; n < data.size(); ++n)
            if (job.written[n].stream == s) mine.push_back(n);
        const riff::Chunk* slot = avi.streams[s].indexSlot;
        ASSERT_TRUE(slot);
        ASSERT_EQ(slot->size, 4120u);
        if (mine.empty()) {
            EXPECT_EQ(slot->id, fcc("JUNK")) << "a stream without chunks keeps its placeholder";
            EXPECT_EQ(r.data(*slot), std::vector<uint8_t>(4120, 0));
            continue;
        }
        ASSERT_EQ(slot->id, fcc("indx")) << "stream " << s;
        const riff::SuperIndex sup = riff::SuperIndex::parse(r.data(*slot));
        EXPECT_EQ(sup.chunkId, ids[s]);
        ASSERT_LE(sup.entriesInUse, 256u);
        size_t k = 0;
        for (uint32_t e = 0; e < sup.entriesInUse; ++e) {
            const riff::SuperIndexEntry& se = sup.entries[e];
            EXPECT_EQ(r.u32At(se.offset), s == 0 ? fcc("ix00") : fcc("ix01"))
                << "qwOffset points at the index chunk's id";
            const riff::StandardIndex x =
                riff::StandardIndex::parse(r.bytes(se.offset + 8, r.u32At(se.offset + 4)));
            EXPECT_EQ(se.size, 32u + 8u * x.entries.size());
            uint64_t bytes = 0;
            for (const riff::StandardIndexEntry& xe : x.entries) {
                ASSERT_LT(k, mine.size()) << "stream " << s << ": more entries than chunks";
                const riff::Chunk& c = *data[mine[k]];
                ASSERT_EQ(x.baseOffset + xe.offset, c.dataOffset())
                    << "B + dwOffset points at the data of chunk " << mine[k];
                ASSERT_EQ(xe.size & 0x7FFFFFFF, c.size);
                ASSERT_EQ((xe.size & 0x80000000u) == 0, job.written[mine[k]].key)
                    << "bit 31 marks a chunk that is not a key frame";
                bytes += c.size;
                ++k;
            }
            EXPECT_EQ(se.duration, s == 0 ? uint32_t(x.entries.size()) : uint32_t(bytes / 4));
        }
        EXPECT_EQ(k, mine.size()) << "stream " << s << ": every chunk indexed";
    }
}

// ------------------------------------------------------------- RIFF chunks

TEST(Limits, DataPast2GiBGoesIntoAvixChunks) {
    Job job;
    for (int i = 0; i < 2500; ++i) {
        job.video(uint32_t(MiB), i % 5 == 0);
        job.sound(7057);
    }
    EXPECT_EQ(job.f.riffCount, 1) << "RIFF 0 closed, one AVIX open";
    ASSERT_EQ(job.f.finalize(), 1);
    EXPECT_TRUE(job.disk.closed);
    EXPECT_EQ(job.f.riffCount, 2);
    expectCompleteFile(job);
    EXPECT_LE(job.disk.pagesKept() * FakeDisk::kPage, uint64_t(64 * MiB))
        << "the fake disk keeps the structure only";
}

TEST(Limits, AStreamWithoutChunksKeepsItsPlaceholder) {
    Job job;
    for (int i = 0; i < 2100; ++i) job.video(uint32_t(MiB));
    ASSERT_EQ(job.f.riffCount, 1) << "the placeholder matters only once AVIX chunks exist";
    ASSERT_EQ(job.f.finalize(), 1);
    expectCompleteFile(job);
}

TEST(Limits, RiffCountLimitThenFinalizeCompletesTheFile) {
    Job job;
    const uint32_t frame = uint32_t(256 * MiB);
    std::string error;
    int chunks = 0;
    try {
        for (;; ++chunks) {
            job.video(frame, chunks % 2 == 0);
            job.sound(1000);
        }
    } catch (const MyError& e) {
        error = messageOf(e);
    }
    EXPECT_EQ(error, "AVIOutput: Exceeded maximum RIFF count (64)");
    EXPECT_EQ(job.f.riffCount, 64) << "all 64 RIFF chunks closed";
    EXPECT_FALSE(job.f.riffOpen) << "none open";
    const int64_t dataEnd = job.f.filePosition;
    EXPECT_EQ(job.f.riffOffset[63] + 8 + job.f.riffSize[63], dataEnd);

    EXPECT_THROW(job.sound(1000), MyError) << "no chunk goes anywhere afterwards";

    // finalize completes the file, then reports that data was refused.
    try {
        job.f.finalize();
        FAIL() << "finalize after the RIFF count limit must report it";
    } catch (const MyError& e) {
        EXPECT_EQ(messageOf(e), "AVIOutput: Exceeded maximum RIFF count (64)");
    }
    EXPECT_TRUE(job.disk.closed) << "the file was completed and closed first";
    EXPECT_EQ(job.f.fileHandle, nullptr);
    EXPECT_EQ(job.f.riffCount, 64) << "no size recorded beyond the 64 entries";
    expectCompleteFile(job);
    const riff::Reader r(job.disk);
    ASSERT_EQ(r.chunks().size(), 64u);
    EXPECT_LT(r.chunks().back().size, 0x80000000u)
        << "the last RIFF chunk, holding the index chunks, stays below 2 GiB";
    EXPECT_GT(int64_t(job.disk.size()), 64 * 7 * 256 * MiB) << "seven frames in each RIFF chunk";
}

// -------------------------------------------------------- index limits

TEST(Limits, MoreThan256IndexChunksCompletesTheFileThenRaises) {
    // RIFF 0 filled by one large chunk, then 786,433 small frames in RIFF 1:
    // one more than 256 index chunks of 3,072 entries hold.
    Job job(false);
    job.video(uint32_t(kLimit - 4096), true);
    const int small = 256 * 3072;  // together with the large one: 786,433
    for (int i = 0; i < small; ++i) job.video(2, i % 7 == 0);
    ASSERT_EQ(job.f.riffCount, 1);
    try {
        job.f.finalize();
        FAIL() << "finalize must report the index limit";
    } catch (const MyError& e) {
        EXPECT_EQ(messageOf(e), "Maximum number of extended AVI indices exceeded (256)\n");
    }
    EXPECT_TRUE(job.disk.closed);
    const riff::Reader r(job.disk);
    for (const std::string& p : r.problems()) ADD_FAILURE() << p;
    const riff::AviFile avi(r);
    const riff::SuperIndex sup = riff::SuperIndex::parse(r.data(*avi.streams[0].indexSlot));
    EXPECT_EQ(sup.entriesInUse, 256u) << "the super index describes the index chunks written";
    EXPECT_EQ(avi.indexChunks().size(), 256u);
    EXPECT_EQ(avi.streams[0].header.length, uint32_t(small + 1));
}

// ---------------------------------------------------------- FAT volumes

TEST(Limits, FatVolumeStopsBelow4GiB) {
    Job job(true, "FAT32");
    EXPECT_TRUE(job.f.fatVolume);
    const uint32_t frame = uint32_t(64 * MiB) + 1;
    std::string error;
    int64_t sumOfLastWritten = 0, sumOfRefused = 0;
    for (int i = 0; i < 100; ++i) {
        const bool isAudio = i % 4 == 3;
        const uint32_t size = isAudio ? 44100 : frame;
        const bool split = job.f.riffBytes + chargeOf(size) > kLimit;
        const int64_t pos = job.f.filePosition + (split ? 24 : 0);
        try {
            isAudio ? job.sound(size) : job.video(size);
        } catch (const MyError& e) {
            error = messageOf(e);
            sumOfRefused = pos + size + job.f.indexReserve + 6166;
            break;
        }
        sumOfLastWritten = pos + size + job.f.indexReserve + 6166;
    }
    EXPECT_EQ(error, "Out of file space: Files cannot exceed 4 gigabytes on a FAT32 partition.");
    EXPECT_LT(sumOfLastWritten, k4GiB) << "the chunk before was within the limit";
    EXPECT_GE(sumOfRefused, k4GiB) << "the refused chunk is the first to reach 2^32";
    EXPECT_LT(job.f.highWater, k4GiB);
    EXPECT_LT(job.f.knownEnd, k4GiB) << "the file never grew to 4 GiB";
    ASSERT_EQ(job.f.finalize(), 1);
    EXPECT_LT(job.disk.size(), uint64_t(k4GiB));
    expectCompleteFile(job);
}

// Writes 64 MiB frames with audio between until the FAT limit refuses one;
// returns the refused chunk's number, position and index estimate.
struct Refusal {
    int chunk = -1;
    int64_t position = 0;
    int32_t reserve = 0;
};
Refusal writeUntilFatLimit(Job& job, int lastChunk = 1000, uint32_t lastSize = 0) {
    Refusal r;
    for (int i = 0; i <= lastChunk; ++i) {
        const bool isAudio = i % 4 == 3;
        const uint32_t size = i == lastChunk ? lastSize : isAudio ? 44100 : uint32_t(64 * MiB) + 1;
        r.position = job.f.filePosition;
        try {
            isAudio ? job.sound(size) : job.video(size);
        } catch (const MyError&) {
            r.chunk = i;
            r.reserve = job.f.indexReserve;
            return r;
        }
    }
    return r;
}

TEST(Limits, FatLimitIsReachedAtExactly2To32) {
    Refusal first;
    {
        Job job(true, "FAT32");
        first = writeUntilFatLimit(job);
        ASSERT_GE(first.chunk, 0);
        ASSERT_NE(first.chunk % 4, 3) << "the test sizes a video chunk";
    }
    // The same chunks again, the refused one sized so that pos + size +
    // indexReserve + 6,166 is exactly 2^32, then one byte less.
    const int64_t exact = k4GiB - first.position - first.reserve - 6166;
    ASSERT_GT(exact, 0);
    for (const int64_t size : {exact, exact - 1}) {
        Job job(true, "FAT32");
        const Refusal r = writeUntilFatLimit(job, first.chunk, uint32_t(size));
        if (size == exact) {
            EXPECT_EQ(r.chunk, first.chunk) << "reaching 2^32 exactly is refused";
        } else {
            EXPECT_EQ(r.chunk, -1) << "one byte below 2^32 is written";
            EXPECT_LT(job.f.knownEnd, k4GiB);
        }
    }
}

TEST(Limits, OtherVolumesGoPast4GiB) {
    Job job(true, "NTFS");
    for (int i = 0; i < 80; ++i) {
        job.video(uint32_t(64 * MiB) + 1);
        job.sound(44100);
    }
    ASSERT_EQ(job.f.finalize(), 1);
    EXPECT_GT(job.disk.size(), uint64_t(5 * k4GiB / 4));
    expectCompleteFile(job);
}

// ------------------------------------------------------------ full disk

TEST(Limits, FullDiskRefusesTheChunkBeforeItsIdThenFinalizeCompletes) {
    struct Case {
        uint64_t capacity;
        uint32_t frame;
        const char* why;
    };
    const Case cases[] = {
        {100 * MiB + 12345, uint32_t(MiB / 2), "within RIFF 0"},
        {3 * k4GiB / 4 + 777, uint32_t(16 * MiB), "after RIFF 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Job job;
        job.disk.capacity = c.capacity;
        std::string error;
        int64_t position = 0, highWater = 0;
        int writes = 0;
        for (int i = 0; i < 100000; ++i) {
            position = job.f.filePosition;
            highWater = job.f.highWater;
            writes = job.disk.writeCalls;
            try {
                i % 3 == 2 ? job.sound(17641) : job.video(c.frame, i % 2 == 0);
            } catch (const MyError& e) {
                error = messageOf(e);
                break;
            }
        }
        EXPECT_EQ(error, "Not enough disk space to write additional data.");
        EXPECT_EQ(job.disk.writeCalls, writes) << "nothing of the refused chunk was written";
        EXPECT_EQ(job.f.filePosition, position);
        EXPECT_EQ(job.f.highWater, highWater);
        // The disk is full now: finalize must fit into the room that the
        // space checks reserved for the indexes.
        job.disk.capacity = job.disk.size();
        ASSERT_EQ(job.f.finalize(), 1);
        EXPECT_LE(job.disk.size(), c.capacity);
        expectCompleteFile(job);
    }
}

// ------------------------------------------------ failures inside a chunk

TEST(Limits, FailedDataWriteLeavesNoPartialChunk) {
    struct Case {
        bool shortWrite;
        int frames;
        const char* why;
    };
    const Case cases[] = {{false, 50, "failed write in RIFF 0"},
                          {true, 50, "short write in RIFF 0"},
                          {false, 2200, "failed write in an AVIX chunk"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const bool shortWrite = c.shortWrite;
        Job job;
        for (int i = 0; i < c.frames; ++i) {
            job.video(uint32_t(MiB), true);
            job.sound(4001);
        }
        // The next chunk's header goes through, its data does not.
        job.disk.failWriteNumber = job.disk.writeCalls + 2;
        job.disk.shortWrite = shortWrite;
        const int64_t before = job.f.filePosition;
        EXPECT_THROW(job.f.videoStream->write(0x10, job.payload, uint32_t(MiB), 1), MyWin32Error);
        EXPECT_EQ(job.f.filePosition, before) << "the chunk is taken back";
        EXPECT_EQ(int64_t(job.disk.pointer), before);
        ASSERT_EQ(job.f.finalize(), 1);
        expectCompleteFile(job);
    }
}

TEST(Limits, FailedLegacyIndexWriteAtASplitLeavesNoPartOfItInMovi) {
    // The chunk that closes RIFF 0 writes "idx1" first; its header goes
    // through, its records do not. finalize writes the index again, and it
    // must land where the first attempt began.
    for (const bool shortWrite : {false, true}) {
        SCOPED_TRACE(shortWrite ? "short write" : "failed write");
        Job job;
        for (int i = 0; i < 2100 && job.f.riffBytes + chargeOf(uint32_t(MiB)) <= kLimit; ++i) {
            job.video(uint32_t(MiB), i % 2 == 0);
            job.sound(4001);
        }
        ASSERT_EQ(job.f.riffCount, 0);
        job.disk.failWriteNumber = job.disk.writeCalls + 2;
        job.disk.shortWrite = shortWrite;
        const int64_t before = job.f.filePosition;
        EXPECT_THROW(job.f.videoStream->write(0x10, job.payload, uint32_t(MiB), 1), MyWin32Error);
        EXPECT_EQ(job.f.filePosition, before) << "the index is taken back whole";
        EXPECT_EQ(int64_t(job.disk.pointer), before);
        ASSERT_EQ(job.f.finalize(), 1);
        expectCompleteFile(job);
    }
}

bool refuseAllocations = false;
bool allocationGate(size_t) { return !refuseAllocations; }

TEST(Limits, IndexEntryThatCannotBeStoredLeavesNoPartialChunk) {
    struct Case {
        bool interleaved;
        const char* message;
    };
    const Case cases[] = {
        {false, "AVIOutput error: couldn't add video chunk to index"},
        {true, "AVIOutput error: couldn't add chunk to index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Job job;
        AVIIndex::setAllocationGate(allocationGate);
        // The 2,049th entry of an index needs a new block: of the video
        // index for video only, of the legacy index when audio comes between.
        for (int i = 0; i < 2048; ++i) {
            if (c.interleaved && i % 2 == 1)
                job.sound(400);
            else
                job.video(1000);
        }
        refuseAllocations = true;
        std::string error;
        try {
            job.video(1000);
        } catch (const MyError& e) {
            error = messageOf(e);
        }
        refuseAllocations = false;
        AVIIndex::setAllocationGate(nullptr);
        EXPECT_EQ(error, c.message);
        ASSERT_EQ(job.f.finalize(), 1);
        expectCompleteFile(job);
    }
}

} // namespace
