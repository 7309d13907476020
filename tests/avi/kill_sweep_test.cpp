// A kill at every moment: a job with audio that crosses from RIFF 0 into
// RIFF 1 and on into RIFF 2, whose checkpoints come by the clock, by
// completed index chunks and at the splits, and whose index chunks get
// merged, is run once for every write it makes, stopped right after that
// write as a kill would stop it (nothing more reaches the file). Each time
// the file as it lies on the disk must be one that readers open: valid up
// to its last RIFF chunk, its indexes and counts describing exactly the
// chunks of the last checkpoint whose header reached the file, each of them
// whole.
//
// The same job is also run with two faults in a row (two consecutive writes,
// two consecutive size changes failing) at every position, as the export job
// would go on: the file that finalize leaves must be complete.
#include "FakeDisk.h"
#include "WriterJob.h"
#include "WriterProbe.h"

#include "avi/AVIOutputFile.h"
#include "common/RiffReader.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr uint32_t MiB = 1024 * 1024;
using Step = WriterJob::Step;

// Small chunks of every kind (odd, empty, gathered, larger than a gathered
// write), then frames of 300 MB that fill RIFF 0 and RIFF 1 (a split that
// closes an AVIX chunk stores that chunk's sizes apart from the header
// region), then more small ones.
std::vector<Step> killJob() {
    std::vector<Step> s;
    const uint32_t sizes[] = {1536, 1, 4095, 0, 70001, 17, 65528, 3};
    for (int i = 0; i < 160; ++i) {
        s.push_back({0, sizes[i % 8] + uint32_t(i % 3), i % 5 == 0});
        if (i % 2) s.push_back({1, 4001 + uint32_t(i % 4), false});
    }
    for (int i = 0; i < 17; ++i) {
        s.push_back({0, 300 * MiB + uint32_t(i % 2), true});
        s.push_back({1, 17641, false});
    }
    for (int i = 0; i < 24; ++i) {
        s.push_back({0, sizes[i % 8], i % 4 == 0});
        s.push_back({1, 4001, false});
    }
    return s;
}

// The writer as the sweep runs it: a clock that moves 900 ms a look, index
// chunks of 6 entries (so that they complete often), and super indexes of
// 12 entries (so that they fill up and merge).
struct KillJob {
    WriterJob job;
    KillJob() {
        job.disk.ticksPerCall = 900;
        AVIOutputFileProbe::setIndexCapacity(job.f, 6, 64);
        AVIOutputFileProbe::setIndexChunkLimit(job.f, 12);
    }
};

struct Commit {
    int write;   // the write that showed the checkpoint's header (its switch)
    size_t chunks;
};

struct Reference {
    int writes = 0;
    int sizeChanges = 0;
    int flushes = 0;
    std::vector<Commit> commits;
    int merges = 0;
    int riffs = 0;
};

Reference reference(const std::vector<Step>& steps) {
    Reference ref;
    KillJob k;
    WriterJob& job = k.job;
    EXPECT_EQ(job.init(), 1);
    for (const Step& s : steps) job.write(s);
    EXPECT_EQ(job.f.finalize(), 1);
    // Each switch write shows the checkpoint the writer says it claims.
    ref.commits.push_back({0, 0});
    const std::vector<int32_t>& claims = AVIOutputFileProbe::switchClaims(job.f);
    size_t seen = 0;
    for (int w = 0; w < job.disk.writeCalls; ++w)
        if (job.disk.isCommitWrite(w) && seen < claims.size())
            ref.commits.push_back({w + 1, size_t(claims[seen++])});
    EXPECT_EQ(seen, claims.size()) << "a switch write for each switch";
    EXPECT_EQ(ref.commits.back().chunks, steps.size()) << "finalize claims every chunk";
    ref.writes = job.disk.writeCalls;
    ref.sizeChanges = job.disk.setEndOfFileCalls;
    ref.flushes = job.disk.flushCalls;
    ref.riffs = AVIOutputFileProbe::riffs(job.f).count();
    for (const std::string& p : job.problems()) ADD_FAILURE() << "complete file: " << p;
    const riff::Reader r(job.disk);
    for (const riff::Chunk& c : r.chunks())
        for (const riff::Chunk& l : c.children)
            for (const riff::Chunk& x : l.children) ref.merges += x.id == riff::fcc("JUNK");
    return ref;
}

TEST(KillSweep, EveryWriteLeavesTheLastCheckpointReadable) {
    const std::vector<Step> steps = killJob();
    const Reference ref = reference(steps);
    ASSERT_GT(ref.commits.size(), 20u) << "checkpoints by the clock, by index chunks and the split";
    EXPECT_GT(ref.merges, 0) << "the job merges index chunks";
    ASSERT_GE(ref.riffs, 3) << "a split of RIFF 0 and one of an AVIX chunk";
    int failures = 0;
    for (int n = 1; n <= ref.writes; ++n) {
        KillJob k;
        WriterJob& job = k.job;
        job.disk.killAfterWrite = n;
        ASSERT_EQ(job.init(), 1);
        job.run(steps);
        ASSERT_EQ(job.f.finalize(), 1) << "the writer cannot tell it was killed";
        size_t expected = 0;
        for (const Commit& c : ref.commits)
            if (c.write <= n) expected = c.chunks;
        riff::Expectation e;
        e.killed = true;
        e.indexed = expected;
        const std::vector<std::string> p = riff::checkWrittenAvi(job.disk, job.written, e);
        if (!p.empty() && ++failures <= 10)
            ADD_FAILURE() << "killed after write " << n << " of " << ref.writes << ", checkpoint of "
                          << expected << " chunks: " << p.front();
    }
    EXPECT_EQ(failures, 0);
    std::printf("kill sweep: %d writes, %zu checkpoints, %d index chunks merged away\n", ref.writes,
                ref.commits.size(), ref.merges);
}

// Two faults in a row at every position: the export job ends at the first
// error, and finalize must still complete the file from the chunks written.
// And each flush failing once: the checkpoint it belongs to is given up (the
// next one begins anew), and the file is still completed.
TEST(KillSweep, TwoFailuresInARowLeaveACompleteFile) {
    const std::vector<Step> steps = killJob();
    const Reference ref = reference(steps);
    struct Kind {
        const char* name;
        int count;
    };
    int failures = 0, runs = 0;
    const char* what[] = {"writes fail", "writes short", "size changes fail", "flush fails"};
    for (const int kind : {0, 1, 2, 3}) {
        const int count = kind == 3 ? ref.flushes : kind == 2 ? ref.sizeChanges : ref.writes;
        for (int n = 1; n <= count; ++n) {
            KillJob k;
            WriterJob& job = k.job;
            if (kind == 3) {
                job.disk.failFlushNumber = n;
            } else if (kind == 2) {
                job.disk.failSizeChangeNumber = n;
                job.disk.failSizeChangeRun = 2;
            } else {
                job.disk.failWriteNumber = n;
                job.disk.failWriteRun = 2;
                job.disk.shortWrite = kind == 1;
            }
            ++runs;
            try {
                if (job.init() != 1) continue;
            } catch (const MyError&) {
                continue;  // a fault in _init's own writes
            }
            try {
                job.run(steps);
            } catch (const MyError&) {
            }
            std::string error;
            try {
                if (job.f.finalize() != 1) error = "finalize returned 0";
            } catch (const MyError& e) {
                error = e.messageOrEmpty();
            }
            // A cut refused twice is reported, and leaves padding after the
            // last RIFF chunk; everything else is a complete file.
            riff::Expectation e;
            const bool cutRefused = error.find("could not be cut") != std::string::npos;
            e.killed = cutRefused;
            if (!error.empty() && !cutRefused) {
                if (++failures <= 10) ADD_FAILURE() << what[kind] << " at " << n << ": " << error;
                continue;
            }
            std::vector<std::string> p;
            try {
                p = riff::checkWrittenAvi(job.disk, job.written, e);
            } catch (const std::exception& x) {
                p.push_back(std::string("the check threw ") + x.what());
            }
            if (!p.empty() && ++failures <= 10)
                ADD_FAILURE() << what[kind] << " at " << n << ", " << job.written.size()
                              << " chunks written: " << p.front();
        }
    }
    EXPECT_EQ(failures, 0) << failures << " of " << runs << " runs";
    std::printf("double faults: %d runs\n", runs);
}

}  // namespace

// The clock is looked at for every chunk: a slow export of tiny chunks (a
// time-lapse, a heavy codec at a small size) still gets a checkpoint at
// least every 10 seconds. Here each chunk takes 3 s of the clock, so no more
// than four chunks may pass without one once the first checkpoints are made.
TEST(Checkpoints, ComeEveryTenSecondsHoweverSmallAndSlowTheChunks) {
    WriterJob job;
    job.disk.ticksPerCall = 3000;
    ASSERT_EQ(job.init(), 1);
    int32_t last = 0;
    int sinceLast = 0, longest = 0;
    for (int i = 0; i < 60; ++i) {
        i % 2 ? job.sound(16) : job.video(40);
        const int32_t now = AVIOutputFileProbe::checkpointChunks(job.f);
        sinceLast = now != last ? 0 : sinceLast + 1;
        last = now;
        if (i >= 10) longest = std::max(longest, sinceLast);
    }
    EXPECT_LE(longest, 4) << "chunks written after the last checkpoint, 3 s of the clock each";
    EXPECT_EQ(job.f.finalize(), 1);
    for (const std::string& p : job.problems()) ADD_FAILURE() << "complete file: " << p;
}

// A job killed early loses little: the first checkpoints come 1, 2, 4 and 8
// seconds apart (at 1, 3, 7 and 15 s of the clock), then one every 10 s.
// Chunks come every 100 ms, too few to complete an index chunk.
TEST(Checkpoints, TheFirstComeOneTwoFourAndEightSecondsApartThenEveryTen) {
    WriterJob job;
    ASSERT_EQ(job.init(), 1);  // at 0 ms of the clock
    std::vector<DWORD> at;
    int32_t last = 0;
    for (DWORD t = 100; t <= 40000; t += 100) {
        job.disk.ticks = t;
        t % 200 ? job.sound(16) : job.video(40);
        const int32_t now = AVIOutputFileProbe::checkpointChunks(job.f);
        if (now != last) at.push_back(t);
        last = now;
    }
    EXPECT_EQ(at, (std::vector<DWORD>{1000, 3000, 7000, 15000, 25000, 35000}));
    EXPECT_EQ(job.f.finalize(), 1);
    for (const std::string& p : job.problems()) ADD_FAILURE() << "complete file: " << p;
}

// A split whose header region lands but whose new RIFF chunk cannot be
// begun: the job ends there, and finalize completes RIFF 0 as that header
// already describes it. Here the checkpoint just before the split merged
// index chunks, which the split's header names: finalize must leave them,
// though no data chunk follows them. Killed after each of finalize's writes,
// the file must hold the chunks before the split, indexed.
TEST(KillSweep, AFailedSplitKeepsTheMergesItsHeaderNames) {
    auto job = [](KillJob& k) {
        AVIOutputFileProbe::setIndexCapacity(k.job.f, 6, 64);
        AVIOutputFileProbe::setIndexChunkLimit(k.job.f, 12);
        k.job.disk.ticksPerCall = 0;  // checkpoints only by completed index chunks
    };
    // 126 small chunks, the last completing an index chunk: a checkpoint
    // that merges. Then a chunk that RIFF 0 cannot take.
    const uint32_t big = uint32_t(AVIOutputFile::kRiffByteLimit - 16 - 32 - 1000);
    int headerWrite = 0;
    {
        KillJob k;
        job(k);
        ASSERT_EQ(k.job.init(), 1);
        for (int i = 0; i < 126; ++i) k.job.video(2, true);
        ASSERT_EQ(AVIOutputFileProbe::checkpointChunks(k.job.f), 126);
        const int before = k.job.disk.writeCalls;
        k.job.video(big, true);
        ASSERT_EQ(AVIOutputFileProbe::riffs(k.job.f).count(), 2);
        for (int w = before; w < k.job.disk.writeCalls; ++w)
            if (k.job.disk.isCommitWrite(w)) {
                // The split's switch; a checkpoint of the bytes of the big
                // chunk may follow it.
                headerWrite = w + 1;
                break;
            }
        ASSERT_GT(headerWrite, 0);
        ASSERT_EQ(k.job.disk.writeOffsets[size_t(headerWrite)],
                  uint64_t(AVIOutputFileProbe::riffs(k.job.f).riff(1).offset))
            << "the write after the split's header region begins RIFF 1";
    }
    int failures = 0, runs = 0;
    for (int kill = headerWrite + 1;; ++kill) {
        KillJob k;
        job(k);
        k.job.disk.failWriteNumber = headerWrite + 1;
        k.job.disk.killAfterWrite = kill;
        ASSERT_EQ(k.job.init(), 1);
        for (int i = 0; i < 126; ++i) k.job.video(2, true);
        EXPECT_THROW(k.job.f.videoStream->write(0x10, k.job.payload, big, 1), MyError);
        ASSERT_EQ(k.job.f.finalize(), 1);
        if (k.job.disk.writeCalls < kill) break;  // finalize made fewer writes
        ++runs;
        riff::Expectation e;
        e.killed = true;
        e.indexed = 126;
        const std::vector<std::string> p = riff::checkWrittenAvi(k.job.disk, k.job.written, e);
        if (!p.empty() && ++failures <= 5)
            ADD_FAILURE() << "killed after write " << kill << ": " << p.front();
    }
    EXPECT_GT(runs, 0);
    EXPECT_EQ(failures, 0) << failures << " of " << runs << " kills";
}

// What a crash can lose is bounded in bytes as well as time: with the clock
// standing still, a fast export of 4 MiB frames gets its first checkpoint
// within 16 MiB, the next ones 32, 64 and 128 MiB on, then at least every
// 256 MiB.
TEST(Checkpoints, ComeByTheBytesFromTheFirstChunkOn) {
    WriterJob job(false);
    ASSERT_EQ(job.init(), 1);
    const uint32_t frame = 4 * 1024 * 1024;
    const int frames = 400;  // 1.6 GB
    for (int i = 0; i < frames; ++i) job.video(frame);
    const std::vector<int32_t>& claims = AVIOutputFileProbe::switchClaims(job.f);
    ASSERT_GE(claims.size(), 8u);
    // In frames: 4 (16 MiB), then 8, 16, 32 and 64 more at the most.
    const int32_t bound[] = {4, 8, 16, 32, 64};
    int32_t last = 0;
    for (size_t k = 0; k < claims.size(); ++k) {
        const int32_t most = bound[std::min<size_t>(k, 4)];
        EXPECT_LE(claims[k] - last, most) << "checkpoint " << k << " claims " << claims[k];
        EXPECT_GT(claims[k], last);
        last = claims[k];
    }
    EXPECT_GE(last + 64, frames) << "the last checkpoint before finalize";
    EXPECT_EQ(job.f.finalize(), 1);
    for (const std::string& p : job.problems()) ADD_FAILURE() << "complete file: " << p;
}
