// The writer at limits that no test disk can reach, through a fake disk that
// keeps the file's structure and only counts large payloads: several RIFF
// chunks, the RIFF count limit, the FAT 4 GiB rule, full disks of both kinds
// (where growing a file allocates and where it does not), a disk that
// another program fills before finalize, and failures in the middle of a
// chunk. After each, the file that finalize completes is checked in full by
// the structure reader against the chunks reported as written.
#include "FakeDisk.h"
#include "WriterJob.h"
#include "WriterProbe.h"

#include "avi/AVIIndex.h"
#include "avi/AVIOutputFile.h"
#include "common/LittleEndian.h"
#include "common/RiffReader.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using riff::fcc;

namespace {

constexpr int64_t MiB = 1024 * 1024;
constexpr int64_t k4GiB = int64_t(1) << 32;
constexpr int64_t kLimit = AVIOutputFile::kRiffByteLimit;

int64_t chargeOf(uint32_t size) { return int64_t(size) + (size & 1) + 16; }
std::string messageOf(const MyError& e) { return e.messageOrEmpty(); }

void expectComplete(const WriterJob& job) {
    for (const std::string& p : job.problems()) ADD_FAILURE() << p;
}

const RiffLayout& riffsOf(const WriterJob& job) { return AVIOutputFileProbe::riffs(job.f); }

// ------------------------------------------------------------- RIFF chunks

TEST(Limits, DataPast2GiBGoesIntoAvixChunks) {
    WriterJob job;
    ASSERT_EQ(job.init(), 1);
    for (int i = 0; i < 2500; ++i) {
        job.video(uint32_t(MiB), i % 5 == 0);
        job.sound(7057);
    }
    EXPECT_EQ(riffsOf(job).count(), 2) << "RIFF 0 closed, one AVIX open";
    ASSERT_EQ(job.f.finalize(), 1);
    EXPECT_TRUE(job.disk.closed);
    expectComplete(job);
    EXPECT_LE(job.disk.pagesKept() * FakeDisk::kPage, uint64_t(160 * MiB))
        << "the fake disk keeps the structure and the audio only";
}

TEST(Limits, AStreamWithoutChunksKeepsItsPlaceholder) {
    WriterJob job;
    ASSERT_EQ(job.init(), 1);
    for (int i = 0; i < 2100; ++i) job.video(uint32_t(MiB) + 1);
    ASSERT_EQ(riffsOf(job).count(), 2) << "the placeholder matters only once AVIX chunks exist";
    ASSERT_EQ(job.f.finalize(), 1);
    expectComplete(job);
}

TEST(Limits, Riff0HoldsItsIdx1BelowTheSizeReadersAccept) {
    // Tiny chunks: RIFF 0's "idx1" (16 bytes a chunk) outgrows what the
    // charge of 16 bytes a chunk leaves, so RIFF 0 closes before its real
    // size would pass 2 GiB.
    WriterJob job(false);
    ASSERT_EQ(job.init(), 1);
    job.video(uint32_t(kLimit - 64 * MiB), true);
    int i = 0;
    while (riffsOf(job).count() == 1) job.video(uint32_t(24 + (i++ % 5)), true);
    ASSERT_EQ(job.f.finalize(), 1);
    expectComplete(job);
    const riff::Reader r(job.disk);
    EXPECT_LE(r.chunks()[0].size, 0x7FFFFFFFu);
    EXPECT_GT(r.chunks()[0].size, uint32_t(kLimit)) << "RIFF 0 is filled as far as it can be";
}

// Writes 256 MB frames with audio between until a chunk is refused.
std::string writeUntilRefused(WriterJob& job, uint32_t frame) {
    try {
        for (int i = 0;; ++i) {
            job.video(frame, i % 2 == 0);
            job.sound(1000);
        }
    } catch (const MyError& e) {
        return messageOf(e);
    }
}

TEST(Limits, The65thRiffChunkIsRefusedAndTheFileIsComplete) {
    WriterJob job;
    ASSERT_EQ(job.init(), 1);
    const int64_t position = [&] {
        const std::string error = writeUntilRefused(job, uint32_t(256 * MiB));
        EXPECT_EQ(error, "AVIOutput: Exceeded maximum RIFF count (64)");
        return job.f.filePosition();
    }();
    EXPECT_EQ(riffsOf(job).count(), 64);
    EXPECT_TRUE(riffsOf(job).isOpen()) << "RIFF 63 stays open for the index chunks";
    const int writes = job.disk.writeCalls;
    EXPECT_THROW(job.video(uint32_t(256 * MiB)), MyError) << "no further chunk fits";
    EXPECT_EQ(job.disk.writeCalls, writes) << "nothing of a refused chunk is written";
    EXPECT_EQ(job.f.filePosition(), position);
    job.sound(1000);  // a small one still does

    ASSERT_EQ(job.f.finalize(), 1) << "every chunk written is in the file and indexed";
    expectComplete(job);
    const riff::Reader r(job.disk);
    ASSERT_EQ(r.chunks().size(), 64u);
    EXPECT_GT(int64_t(job.disk.size()), 64 * 7 * 256 * MiB) << "seven frames in each RIFF chunk";
}

TEST(Limits, TheLastRiffKeepsRoomForTheIndexChunks) {
    // In RIFF 63, chunks are refused once the index chunks of the whole file
    // would no longer fit behind them.
    WriterJob job;
    ASSERT_EQ(job.init(), 1);
    writeUntilRefused(job, uint32_t(256 * MiB));
    ASSERT_TRUE(riffsOf(job).isLast());
    std::string error;
    int small = 0;
    try {
        // What is left of RIFF 63 but 1 MiB, then tiny chunks.
        job.video(uint32_t(kLimit - riffsOf(job).charged() - MiB - 16), true);
        for (;; ++small) job.sound(uint32_t(2 + small % 3));
    } catch (const MyError& e) {
        error = messageOf(e);
    }
    EXPECT_EQ(error, "AVIOutput: Exceeded maximum RIFF count (64)");
    EXPECT_GT(small, 1000);
    // The open RIFF chunk is charged its data with the entries and headers
    // of its index chunks; the refused chunk would have passed the limit
    // with its charge and the header of an index chunk it might begin.
    const int64_t next = chargeOf(uint32_t(2 + small % 3)) + 32;
    EXPECT_LE(riffsOf(job).charged(), kLimit);
    EXPECT_GT(riffsOf(job).charged() + next, kLimit) << "refused only when it did not fit";
    ASSERT_EQ(job.f.finalize(), 1);
    expectComplete(job);
    EXPECT_EQ(riff::Reader(job.disk).chunks().size(), 64u);
}

// ---------------------------------------------------------- FAT volumes

TEST(Limits, FatVolumeStopsBelow4GiB) {
    WriterJob job(true, "FAT32");
    ASSERT_EQ(job.init(), 1);
    EXPECT_TRUE(AVIOutputFileProbe::fatVolume(job.f));
    const uint32_t frame = uint32_t(64 * MiB) + 1;
    std::string error;
    int64_t sumOfLastWritten = 0, sumOfRefused = 0;
    for (int i = 0; i < 100; ++i) {
        const bool isAudio = i % 4 == 3;
        const uint32_t size = isAudio ? 44100 : frame;
        const bool split = riffsOf(job).charged() + chargeOf(size) > kLimit;
        const int64_t pos =
            job.f.filePosition() + (split ? 24 + 8 + 16 * int64_t(job.written.size()) : 0);
        try {
            isAudio ? job.sound(size) : job.video(size);
        } catch (const MyError& e) {
            error = messageOf(e);
            sumOfRefused = pos + size + AVIOutputFileProbe::file(job.f).indexReserve() + 6166;
            break;
        }
        sumOfLastWritten = pos + size + AVIOutputFileProbe::file(job.f).indexReserve() + 6166;
    }
    EXPECT_EQ(error, "Out of file space: Files cannot exceed 4 gigabytes on a FAT32 partition.");
    EXPECT_LT(sumOfLastWritten, k4GiB) << "the chunk before was within the limit";
    EXPECT_GE(sumOfRefused, k4GiB) << "the refused chunk is the first to reach 2^32";
    EXPECT_LT(AVIOutputFileProbe::file(job.f).highWater(), k4GiB);
    EXPECT_LT(AVIOutputFileProbe::file(job.f).knownEnd(), k4GiB) << "the file never grew to 4 GiB";
    ASSERT_EQ(job.f.finalize(), 1);
    EXPECT_LT(job.disk.size(), uint64_t(k4GiB));
    expectComplete(job);
}

// Writes 64 MiB frames with audio between until the FAT limit refuses one;
// returns the refused chunk's number, position and index estimate.
struct Refusal {
    int chunk = -1;
    int64_t position = 0;
    int64_t reserve = 0;
};
Refusal writeUntilFatLimit(WriterJob& job, int lastChunk = 1000, uint32_t lastSize = 0) {
    Refusal r;
    for (int i = 0; i <= lastChunk; ++i) {
        const bool isAudio = i % 4 == 3;
        const uint32_t size = i == lastChunk ? lastSize : isAudio ? 44100 : uint32_t(64 * MiB) + 1;
        r.position = job.f.filePosition();
        try {
            isAudio ? job.sound(size) : job.video(size);
        } catch (const MyError&) {
            r.chunk = i;
            r.reserve = AVIOutputFileProbe::file(job.f).indexReserve();
            return r;
        }
    }
    return r;
}

TEST(Limits, FatLimitIsReachedAtExactly2To32) {
    Refusal first;
    {
        WriterJob job(true, "FAT32");
        ASSERT_EQ(job.init(), 1);
        first = writeUntilFatLimit(job);
        ASSERT_GE(first.chunk, 0);
        ASSERT_NE(first.chunk % 4, 3) << "the test sizes a video chunk";
    }
    // The same chunks again, the refused one sized so that pos + size +
    // indexReserve + 6,166 is exactly 2^32, then one byte less.
    const int64_t exact = k4GiB - first.position - first.reserve - 6166;
    ASSERT_GT(exact, 0);
    for (const int64_t size : {exact, exact - 1}) {
        WriterJob job(true, "FAT32");
        ASSERT_EQ(job.init(), 1);
        const Refusal r = writeUntilFatLimit(job, first.chunk, uint32_t(size));
        if (size == exact) {
            EXPECT_EQ(r.chunk, first.chunk) << "reaching 2^32 exactly is refused";
        } else {
            EXPECT_EQ(r.chunk, -1) << "one byte below 2^32 is written";
            EXPECT_LT(AVIOutputFileProbe::file(job.f).knownEnd(), k4GiB);
        }
    }
}

TEST(Limits, OtherVolumesGoPast4GiB) {
    WriterJob job(true, "NTFS");
    ASSERT_EQ(job.init(), 1);
    for (int i = 0; i < 80; ++i) {
        job.video(uint32_t(64 * MiB) + 1);
        job.sound(44100);
    }
    ASSERT_EQ(job.f.finalize(), 1);
    EXPECT_GT(job.disk.size(), uint64_t(5 * k4GiB / 4));
    expectComplete(job);
}

// ------------------------------------------------------------ full disk

TEST(Limits, FullDiskRefusesTheChunkBeforeItsIdThenFinalizeCompletes) {
    struct Case {
        uint64_t capacity;
        uint32_t frame;
        bool allocates;
        const char* why;
    };
    const Case cases[] = {
        {100 * MiB + 12345, uint32_t(MiB / 2), true, "within RIFF 0"},
        {100 * MiB + 12345, uint32_t(MiB / 2), false, "within RIFF 0, sparse files"},
        {3 * k4GiB / 4 + 777, uint32_t(16 * MiB), true, "after RIFF 0"},
        {3 * k4GiB / 4 + 777, uint32_t(16 * MiB), false, "after RIFF 0, sparse files"},
        {5 * MiB, 300, false, "tiny frames on a small sparse disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WriterJob job;
        job.disk.capacity = c.capacity;
        job.disk.allocates = c.allocates;
        ASSERT_EQ(job.init(), 1);
        std::string error;
        int64_t position = 0;
        int writes = 0;
        for (int i = 0; i < 1000000; ++i) {
            position = job.f.filePosition();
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
        EXPECT_EQ(job.f.filePosition(), position);
        ASSERT_EQ(job.f.finalize(), 1) << "the indexes fit the room kept for them";
        EXPECT_LE(job.disk.size(), c.capacity);
        expectComplete(job);
    }
}

TEST(Limits, TheChunkThatClosesRiff0IsCheckedWithItsIdx1) {
    // Small frames, so that RIFF 0's "idx1" is large: a disk that ends
    // between RIFF 0's last chunk and the end of the "idx1", the new RIFF
    // header and the chunk itself refuses that chunk.
    WriterJob sizing(false);
    ASSERT_EQ(sizing.init(), 1);
    sizing.video(uint32_t(kLimit - 8 * MiB), true);
    while (riffsOf(sizing).count() == 1) sizing.video(4000, true);
    const int64_t n = int64_t(sizing.written.size()) - 1;  // in RIFF 0
    const int64_t moviEnd = riffsOf(sizing).riff(0).moviEnd;
    // Where the chunk ends after "idx1" and the AVIX headers, with the slack
    // of the space check: enough without the standard indexes that the file
    // needs from then on, short of enough with them.
    // RIFF 0's own index chunks lie inside its "movi" list already; the
    // chunk needs room for its own index chunk (40 bytes) too.
    const int64_t needed = moviEnd + (8 + 16 * n) + 24 + (8 + 4000) + 40 + 6166;
    for (const bool allocates : {true, false}) {
        for (const int64_t capacity :
             {moviEnd + 2048, moviEnd + (8 + 16 * n) / 2, needed - 4096}) {
            WriterJob job(false);
            job.disk.capacity = uint64_t(capacity);
            job.disk.allocates = allocates;
            ASSERT_EQ(job.init(), 1);
            std::string error;
            try {
                job.video(uint32_t(kLimit - 8 * MiB), true);
                while (riffsOf(job).count() == 1) job.video(4000, true);
            } catch (const MyError& e) {
                error = messageOf(e);
            }
            EXPECT_EQ(error, "Not enough disk space to write additional data.") << capacity;
            ASSERT_EQ(job.f.finalize(), 1) << capacity;
            expectComplete(job);
        }
    }
}

// Another program fills the disk after the writer made its reserve: finalize
// takes back the last chunks until the indexes fit in what the file already
// holds, completes the file, and says how many it dropped.
TEST(Limits, ADiskFilledByAnotherProgramCostsTheLastChunksNotTheFile) {
    struct Case {
        int smallChunks;  // after RIFF 0 is full; -1: the file stays in RIFF 0
        int expectRiffs;
        const char* why;
    };
    const Case cases[] = {
        {-1, 1, "one RIFF chunk: idx1 needs room"},
        {3000, 2, "standard index chunks need room"},
        {1, 1, "the drop reaches back into RIFF 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WriterJob job;
        job.disk.allocates = false;
        ASSERT_EQ(job.init(), 1);
        if (c.smallChunks < 0) {
            for (int i = 0; i < 5000; ++i) job.video(uint32_t(200 + i % 7), true);
        } else {
            for (int i = 0; i < 40000; ++i) job.video(200, true);
            job.video(uint32_t(kLimit - 16 * MiB), true);
            while (riffsOf(job).count() == 1) job.sound(4001);
            for (int i = 1; i < c.smallChunks; ++i) job.sound(uint32_t(300 + i % 2));
        }
        const size_t before = job.written.size();
        job.disk.capacity = job.disk.allocated();  // nothing left
        std::string error;
        try {
            job.f.finalize();
            ADD_FAILURE() << "dropping chunks must be reported";
        } catch (const MyError& e) {
            error = messageOf(e);
        }
        const std::string prefix = "AVIOutput: Not enough disk space to index all data: the last ";
        ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
        const int dropped = std::stoi(error.substr(prefix.size()));
        EXPECT_GT(dropped, 0);
        EXPECT_EQ(error, prefix + std::to_string(dropped) + " chunks were dropped");
        ASSERT_LT(size_t(dropped), before);
        job.written.resize(before - size_t(dropped));
        expectComplete(job);
        EXPECT_EQ(riff::Reader(job.disk).chunks().size(), size_t(c.expectRiffs));
        EXPECT_LE(job.disk.size(), job.disk.capacity) << "within what the file held";
        EXPECT_EQ(job.f.finalize(), 0) << "a second finalize does not call the file complete";
    }
}

// The chunks that finalize drops for want of room count nowhere: each
// stream's dwSuggestedBufferSize (and avih's, the video stream's) is its
// largest chunk kept, even when the largest of all was among those dropped.
TEST(Limits, DroppedChunksLeaveTheSuggestedBufferSizes) {
    struct Case {
        int largeStream;  // the stream whose last chunk is its largest
        const char* why;
    };
    const Case cases[] = {{0, "the only large frame is dropped"},
                          {1, "the only large audio chunk is dropped"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WriterJob job;
        job.disk.allocates = false;
        ASSERT_EQ(job.init(), 1);
        for (int i = 0; i < 5000; ++i) {
            job.video(uint32_t(200 + i % 7), true);
            job.sound(uint32_t(300 + i % 5));
        }
        c.largeStream == 0 ? job.video(60000, true) : job.sound(60000);
        const size_t before = job.written.size();
        job.disk.capacity = job.disk.allocated();  // nothing left
        int dropped = 0;
        try {
            job.f.finalize();
            ADD_FAILURE() << "dropping chunks must be reported";
        } catch (const MyError& e) {
            const std::string prefix = "AVIOutput: Not enough disk space to index all data: the last ";
            const std::string text = messageOf(e);
            ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
            dropped = std::stoi(text.substr(prefix.size()));
        }
        ASSERT_GT(dropped, 0);
        job.written.resize(before - size_t(dropped));
        expectComplete(job);
        uint32_t largest[2] = {};
        for (const riff::WrittenChunk& w : job.written) {
            const int s = w.id == WriterJob::kAudioId ? 1 : 0;
            largest[s] = std::max(largest[s], w.size);
        }
        ASSERT_LT(largest[c.largeStream], 60000u) << "the large chunk is among those dropped";
        const riff::Reader r(job.disk);
        const riff::AviFile avi(r);
        ASSERT_EQ(avi.streams.size(), 2u);
        EXPECT_EQ(avi.mainHeader.suggestedBufferSize, largest[0]);
        EXPECT_EQ(avi.streams[0].header.suggestedBufferSize, largest[0]);
        EXPECT_EQ(avi.streams[1].header.suggestedBufferSize, largest[1]);
    }
}

// A disk that fills up with small chunks, on a volume where growing a file
// allocates: what was grown ahead is the file's already, so the disk is
// full only when the data (with the index room and the space check's slack)
// reaches its end; and the last megabytes cost no free-space query and size
// change for every chunk, whether or not the disk's size is a whole number
// of growth steps (and on a sparse volume alike).
TEST(Limits, AnAllocatingDiskFillsUpWithoutAQueryForEveryChunk) {
    struct Case {
        uint64_t capacity;
        bool allocates;
    };
    const Case cases[] = {{uint64_t(64 * MiB), true},
                          {uint64_t(61 * MiB + 12345), true},
                          {uint64_t(100 * MiB + 777), true},
                          {uint64_t(61 * MiB + 12345), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "a disk of " << c.capacity << " bytes"
                                        << (c.allocates ? "" : " (sparse files)"));
        WriterJob job;
        job.disk.capacity = c.capacity;
        job.disk.allocates = c.allocates;
        ASSERT_EQ(job.init(), 1);
        int queries = 0, sizeChanges = 0;
        std::string error;
        try {
            for (int i = 0;; ++i) {
                if (job.f.filePosition() > int64_t(job.disk.capacity) - 23 * MiB && queries == 0) {
                    queries = job.disk.freeSpaceQueries;
                    sizeChanges = job.disk.setEndOfFileCalls;
                }
                i % 2 ? job.sound(1536) : job.video(1536, true);
            }
        } catch (const MyError& e) {
            error = messageOf(e);
        }
        EXPECT_EQ(error, "Not enough disk space to write additional data.");
        const int64_t left = int64_t(job.disk.capacity) - job.f.filePosition();
        EXPECT_LT(left, 2 * MiB) << "refused only near the end of the disk";
        std::printf("%s disk of %llu bytes: refused %lld bytes before its end; in the last 23 MB "
                    "%d free-space queries, %d size changes\n",
                    c.allocates ? "allocating" : "sparse", static_cast<unsigned long long>(c.capacity),
                    static_cast<long long>(left), job.disk.freeSpaceQueries - queries,
                    job.disk.setEndOfFileCalls - sizeChanges);
        EXPECT_LT(job.disk.freeSpaceQueries - queries, 400) << "queries in the last 23 MB";
        EXPECT_LT(job.disk.setEndOfFileCalls - sizeChanges, 200) << "size changes in the last 23 MB";
        ASSERT_EQ(job.f.finalize(), 1);
        expectComplete(job);
    }
}

// ------------------------------------------------ failures inside a chunk

TEST(Limits, FailedDataWriteLeavesNoPartialChunk) {
    // Each failing chunk is larger than the frames before it.
    struct Case {
        bool shortWrite;
        int frames;
        uint32_t frameSize;
        uint32_t size;
        int failingWrite;  // of the chunk's writes
        int riffs;         // RIFF chunks begun before it
        const char* why;
    };
    const Case cases[] = {
        {false, 50, 1000, uint32_t(MiB), 2, 1, "failed data write in RIFF 0"},
        {true, 50, 1000, uint32_t(MiB), 2, 1, "short data write in RIFF 0"},
        {false, 50, 1000, 4001, 1, 1, "failed gathered write"},
        {true, 50, 1000, 4001, 1, 1, "short gathered write"},
        {false, 2200, uint32_t(MiB), 2 * uint32_t(MiB) + 1, 3, 2,
         "failed pad byte in an AVIX chunk"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        WriterJob job;
        ASSERT_EQ(job.init(), 1);
        for (int i = 0; i < c.frames; ++i) {
            job.video(c.frameSize, true);
            job.sound(4001);
        }
        ASSERT_EQ(riffsOf(job).count(), c.riffs);
        ASSERT_TRUE(riffsOf(job).fits(chargeOf(c.size))) << "the chunk begins no RIFF chunk";
        job.disk.failWriteNumber = job.disk.writeCalls + c.failingWrite;
        job.disk.shortWrite = c.shortWrite;
        const int64_t before = job.f.filePosition();
        const uint32_t suggested = le::u32(job.f.videoStream->header(), 36);
        const uint8_t* data = c.size <= WriterJob::kPatternBytes ? job.pattern.data() : job.payload;
        EXPECT_THROW(job.f.videoStream->write(0x10, data, c.size, 1), MyWin32Error);
        EXPECT_EQ(job.f.filePosition(), before) << "the chunk is taken back";
        EXPECT_EQ(int64_t(job.disk.pointer), before);
        EXPECT_EQ(le::u32(job.f.videoStream->header(), 36), suggested)
            << "a chunk taken back does not raise dwSuggestedBufferSize";
        ASSERT_EQ(job.f.finalize(), 1);
        expectComplete(job);
    }
}

TEST(Limits, FailedLegacyIndexWriteAtASplitLeavesNoPartOfItInMovi) {
    // The chunk that closes RIFF 0 writes "idx1" first; its first 64 KiB go
    // through, the rest does not. finalize writes the index again, and it
    // must land where the first attempt began.
    for (const bool shortWrite : {false, true}) {
        SCOPED_TRACE(shortWrite ? "short write" : "failed write");
        WriterJob job;
        ASSERT_EQ(job.init(), 1);
        for (int i = 0; riffsOf(job).fits(chargeOf(uint32_t(MiB))); ++i) {
            job.video(uint32_t(MiB), i % 2 == 0);
            if (!riffsOf(job).fits(chargeOf(4001))) break;
            job.sound(4001);
        }
        ASSERT_EQ(riffsOf(job).count(), 1);
        job.disk.failWriteNumber = job.disk.writeCalls + 2;
        job.disk.shortWrite = shortWrite;
        const int64_t before = job.f.filePosition();
        EXPECT_THROW(job.video(uint32_t(MiB)), MyWin32Error);
        EXPECT_EQ(riffsOf(job).count(), 1) << "RIFF 0 stays open";
        EXPECT_EQ(job.f.filePosition(), before) << "the index is taken back whole";
        EXPECT_EQ(int64_t(job.disk.pointer), before);
        // A chunk that still fits RIFF 0 goes there, and into its "idx1".
        ASSERT_TRUE(riffsOf(job).fits(chargeOf(3)));
        job.sound(3);
        ASSERT_EQ(job.f.finalize(), 1);
        expectComplete(job);
    }
}

TEST(Limits, FailedLegacyIndexWriteInFinalizeIsWrittenAgainWhereItBegan) {
    // 5,000 chunks: "idx1" goes out in two writes; the first goes through,
    // the second does not. The index written again must replace the part
    // that reached the file, not follow it.
    for (const bool shortWrite : {false, true}) {
        SCOPED_TRACE(shortWrite ? "short write" : "failed write");
        WriterJob job;
        ASSERT_EQ(job.init(), 1);
        for (int i = 0; i < 2500; ++i) {
            job.video(uint32_t(300 + i % 3), i % 10 == 0);
            job.sound(401);
        }
        ASSERT_GT(8 + 16 * job.written.size(), size_t(FileWriter::kGatherBytes));
        const int64_t moviEnd = job.f.filePosition();
        job.disk.failWriteNumber = job.disk.writeCalls + 2;
        job.disk.shortWrite = shortWrite;
        ASSERT_EQ(job.f.finalize(), 1);
        EXPECT_GT(job.disk.writeCalls, job.disk.failWriteNumber) << "the fault was met";
        expectComplete(job);
        EXPECT_EQ(job.disk.size(), uint64_t(moviEnd) + 8 + 16 * job.written.size())
            << "the file ends with the one idx1";
    }
}

bool refuseAllocations = false;
bool allocationGate(size_t) { return !refuseAllocations; }

TEST(Limits, AChunkThatCannotBeRecordedIsRefusedBeforeItIsWritten) {
    struct Case {
        bool audio;
        const char* message;
    };
    const Case cases[] = {
        {false, "AVIOutput error: couldn't add video chunk to index"},
        {true, "AVIOutput error: couldn't add audio chunk to index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        WriterJob job;
        ASSERT_EQ(job.init(), 1);
        AVIIndex::setAllocationGate(allocationGate);
        // Entry 16,385 needs a new block of the chunk record.
        for (int i = 0; i < AVIIndexBlock::kEntries; ++i) i % 2 ? job.sound(400) : job.video(1000);
        refuseAllocations = true;
        const int writes = job.disk.writeCalls;
        std::string error;
        try {
            c.audio ? job.sound(400) : job.video(1000);
        } catch (const MyError& e) {
            error = messageOf(e);
        }
        refuseAllocations = false;
        AVIIndex::setAllocationGate(nullptr);
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(job.disk.writeCalls, writes);
        ASSERT_EQ(job.f.finalize(), 1);
        expectComplete(job);
    }
}

TEST(Limits, AChunkOfNoStreamIsRefused) {
    WriterJob job(false);
    ASSERT_EQ(job.init(), 1);
    struct Case {
        uint32_t id;
        const char* why;
        const char* shown;  // the id as the message shows it
    };
    const Case cases[] = {
        {fcc("01wb"), "a file without audio takes no audio chunk", "01wb"},
        {fcc("00db"), "the video stream writes 00dc", "00db"},
        // A zero byte does not end the code, and one that does not print
        // shows as '?'.
        {0x7F003030u, "an id of odd bytes", "00??"},
    };
    uint8_t b[4] = {};
    for (const Case& c : cases) {
        try {
            AVIOutputFileProbe::writeChunk(job.f, c.id, 0x10, b, 4);
            ADD_FAILURE() << c.why;
        } catch (const MyError& e) {
            EXPECT_EQ(messageOf(e), std::string("AVIOutput error: chunk id ") + c.shown +
                                        " belongs to no stream of the file")
                << c.why;
        }
    }
    ASSERT_EQ(job.f.finalize(), 1);
    expectComplete(job);
}

}  // namespace
