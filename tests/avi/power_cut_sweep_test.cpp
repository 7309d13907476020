// A power cut at every moment: short jobs are written through the fake disk,
// which logs every write, size change and flush that reaches the file; from
// that log every state a power loss may leave is built (PowerCut.h: writes
// since the last flush lost or kept in any order, any 4 KiB page of a write
// lost) and checked with the structure reader. From _init's return on, each
// state must be a file that readers open and whose headers claim a
// checkpoint, at least the last one committed before the last flush, every
// claimed chunk whole and as written.
#include "FakeDisk.h"
#include "PowerCut.h"
#include "WriterJob.h"
#include "WriterProbe.h"

#include "avi/AVIOutputFile.h"
#include "common/RiffReader.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t MiB = 1024 * 1024;
using Step = WriterJob::Step;
using powercut::Commit;

// Small chunks of the two streams (odd, empty, gathered, larger than one
// gathered write), so that the disk keeps their bytes.
std::vector<Step> smallChunks(int n, int salt) {
    const uint32_t sizes[] = {1536, 1, 4095, 0, 70001, 17, 9000, 3};
    std::vector<Step> s;
    for (int i = 0; i < n; ++i) {
        s.push_back({0, sizes[(i + salt) % 8] + uint32_t(i % 3), (i + salt) % 5 == 0});
        if (i % 2) s.push_back({1, 4001 + uint32_t(i % 4), false});
    }
    return s;
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t capacity;  // of the disk: the job runs until it is full
    // Another program takes the rest of the disk before finalize, which
    // must take back chunks for its indexes.
    bool filledByAnother = false;
    // The switch write of the checkpoint before finalize fails: the sizes it
    // stored cover chunks that the header shown does not claim.
    bool lastSwitchFails = false;
    // The write of the first "AVIX" header fails: the split fails after its
    // checkpoint has shown RIFF 0 closed, and the job goes on.
    bool splitFails = false;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    {
        // Small chunks, frames of 300 MB (counted, not kept) that fill
        // RIFF 0, then small chunks with audio in RIFF 1; index chunks of 6
        // entries and super indexes of 12 make the checkpoints merge.
        Case c{"small chunks with audio across RIFF 1", smallChunks(40, 0), UINT64_MAX};
        for (int i = 0; i < 7; ++i) {
            c.steps.push_back({0, 300 * MiB + uint32_t(i % 2), true});
            c.steps.push_back({1, 17641, false});
        }
        const std::vector<Step> more = smallChunks(40, 3);
        c.steps.insert(c.steps.end(), more.begin(), more.end());
        out.push_back(c);
    }
    // The disk fills up: the job ends at the first chunk that does not fit,
    // and finalize writes the indexes into the room kept for them.
    out.push_back({"a finalize on a full disk", smallChunks(400, 1), 3 * MiB});
    out.push_back({"a finalize on a disk another program filled", smallChunks(400, 2), UINT64_MAX, true});
    {
        Case c = out.back();
        c.name = "a finalize on a disk another program filled, after a switch that failed";
        c.lastSwitchFails = true;
        out.push_back(c);
    }
    {
        Case c = out.front();
        c.name = "small chunks with audio across RIFF 1, after a split that failed";
        c.splitFails = true;
        out.push_back(c);
    }
    return out;
}

struct Recording {
    std::vector<FakeDisk::Op> ops;
    size_t initReturned = 0;
    std::vector<Commit> commits;
    int flushes = 0;
};

// The write that shows a checkpoint: the switch, with RIFF 0's size and
// "avih", at the file's first bytes.
bool isSwitchWrite(const FakeDisk::Op& op) {
    return op.kind == FakeDisk::Op::Write && op.offset == 4 && op.length > 4;
}

riff::Expectation complete(size_t splitAgainAt) {
    riff::Expectation e;
    e.splitAgainAt = splitAgainAt;
    return e;
}

void configure(WriterJob& job, const Case& c) {
    job.disk.ticksPerCall = 700;
    job.disk.capacity = c.capacity;
    AVIOutputFileProbe::setIndexCapacity(job.f, 6, 64);
    AVIOutputFileProbe::setIndexChunkLimit(job.f, 12);
}

// The job up to finalize: the case's chunks until the disk is full, and on a
// disk another program fills, chunks that a checkpoint claims, then no room
// left. failWrite, when nonzero, is a write call that fails. Returns the
// chunks written before the first one a failed split refused (SIZE_MAX).
size_t writeUntilFinalize(WriterJob& job, const Case& c, BackgroundFlush::Mode mode, int failWrite,
                          size_t& initReturned) {
    configure(job, c);
    // Growing the file allocates nothing (sparse files): another
    // program can take what the writer grew ahead.
    if (c.filledByAnother) job.disk.allocates = false;
    AVIOutputFileProbe::setBarrierMode(job.f, mode);
    job.disk.recordOps = true;
    size_t refused = SIZE_MAX;
    initReturned = SIZE_MAX;
    if (job.init() != 1) return refused;
    initReturned = job.disk.ops.size();
    if (c.splitFails) job.disk.failWriteNumber = failWrite;
    bool full = false;
    for (const Step& s : c.steps) {
        try {
            job.write(s);
        } catch (const MyError&) {
            // (A chunk that the failed split refused; the next goes on.)
            if (c.splitFails) {
                refused = std::min(refused, job.written.size());
                continue;
            }
            full = true;
            break;
        }
    }
    job.disk.failWriteNumber = 0;
    if (c.capacity != UINT64_MAX) {
        EXPECT_TRUE(full) << "the disk filled up";
    }
    if (!c.filledByAnother) return refused;
    // The last chunk is checkpointed: what finalize takes back, the
    // header on disk names.
    job.disk.ticksPerCall = 20000;
    AVIOutputFileProbe::setBarrierMode(job.f, BackgroundFlush::Mode::Synchronous);
    job.disk.failWriteNumber = failWrite;
    // (A checkpoint on its way takes a step a chunk.)
    for (int i = 0; i < 6; ++i) job.video(100, true);
    job.disk.failWriteNumber = 0;
    job.disk.ticksPerCall = 700;
    job.disk.capacity = job.disk.allocated();  // nothing left
    return refused;
}

TEST(PowerCutSweep, EveryStateALossMayLeaveHoldsACheckpointAsWritten) {
    // Checkpoints finished where they begin, and taken a step a chunk (as
    // when their flushes run beside the export), with chunks between.
    for (const BackgroundFlush::Mode mode :
         {BackgroundFlush::Mode::Synchronous, BackgroundFlush::Mode::Deferred})
    for (const Case& c : cases()) {
        const bool deferred = mode == BackgroundFlush::Mode::Deferred;
        SCOPED_TRACE(std::string(c.name) + (deferred ? ", steps a chunk apart" : ""));
        // Where the last checkpoint's switch or the split is to fail, a
        // first run finds its write call (the job is the same each run).
        int failWrite = 0;
        if (c.lastSwitchFails) {
            WriterJob dry;
            size_t ignored = 0;
            writeUntilFinalize(dry, c, mode, 0, ignored);
            for (int w = 0; w < dry.disk.writeCalls; ++w)
                if (dry.disk.isCommitWrite(w)) failWrite = w + 1;
            ASSERT_GT(failWrite, 0);
        }
        if (c.splitFails) {
            // The first header of 24 bytes past the header region: "RIFF",
            // size, "AVIX", "LIST", size, "movi".
            WriterJob dry;
            size_t ignored = 0;
            writeUntilFinalize(dry, c, mode, 0, ignored);
            for (int w = 0; w < dry.disk.writeCalls && !failWrite; ++w)
                if (dry.disk.writeLengths[size_t(w)] == 24 && dry.disk.writeOffsets[size_t(w)] > 0)
                    failWrite = w + 1;
            ASSERT_GT(failWrite, 0);
            bool avix = false;
            for (const FakeDisk::Op& op : dry.disk.ops)
                avix |= op.kind == FakeDisk::Op::Write &&
                        op.offset == dry.disk.writeOffsets[size_t(failWrite - 1)] &&
                        op.bytes.size() == 24 && std::memcmp(op.bytes.data() + 8, "AVIX", 4) == 0;
            ASSERT_TRUE(avix) << "the write found is the first \"AVIX\" header";
        }
        WriterJob job;
        Recording rec;
        const size_t splitAgainAt = writeUntilFinalize(job, c, mode, failWrite, rec.initReturned);
        ASSERT_NE(rec.initReturned, SIZE_MAX) << "_init succeeds";
        if (c.splitFails) {
            ASSERT_NE(splitAgainAt, SIZE_MAX) << "the split failed";
        }
        // Every chunk handed to the writer: those it takes back may still lie
        // past what a state claims.
        std::vector<riff::WrittenChunk> handed;
        if (c.filledByAnother) {
            const size_t before = job.written.size();
            handed = job.written;
            // Every chunk is named by the checkpoint on disk, so none may
            // be taken back for the indexes: the file stays that checkpoint.
            try {
                job.f.finalize();
                ADD_FAILURE() << "indexes that could not be written must be reported";
            } catch (const MyError& e) {
                const std::string text = e.messageOrEmpty();
                EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
            }
            EXPECT_EQ(AVIOutputFileProbe::switchClaims(job.f).back(), int32_t(before))
                << "finalize leaves the checkpoint's chunks claimed";
        } else {
            ASSERT_EQ(job.f.finalize(), 1);
        }
        // Each switch write shows the checkpoint the writer says it claims.
        std::vector<int32_t> claims = AVIOutputFileProbe::switchClaims(job.f);
        if (c.lastSwitchFails) {
            // The switch that failed reached no byte of the file.
            size_t failed = 0;
            for (int w = 0; w + 1 < failWrite; ++w) failed += job.disk.isCommitWrite(w);
            ASSERT_LT(failed, claims.size());
            claims.erase(claims.begin() + long(failed));
        }
        size_t k = 0;
        for (size_t i = 0; i < job.disk.ops.size(); ++i)
            if (isSwitchWrite(job.disk.ops[i]) && k < claims.size())
                rec.commits.push_back({i, size_t(claims[k++])});
        EXPECT_EQ(k, claims.size()) << "a switch write for each switch";
        ASSERT_FALSE(rec.commits.empty());
        EXPECT_EQ(rec.commits.back().chunks, job.written.size()) << "finalize claims every chunk";
        // (Without room for its "idx1", the file is its last checkpoint: the
        // sweep's last state checks it.)
        if (!c.filledByAnother)
            for (const std::string& p : riff::checkWrittenAvi(riff::Reader(job.disk), job.written,
                                                               complete(splitAgainAt)))
                ADD_FAILURE() << "complete file: " << p;
        ASSERT_GT(rec.commits.size(), 6u) << "checkpoints along the job";

        const std::vector<riff::WrittenChunk>& written = handed.empty() ? job.written : handed;
        const powercut::Sweep result = powercut::sweep(
            job.disk.ops, rec.initReturned, rec.commits,
            [&](const powercut::DiskImage& image, size_t chunks) {
                riff::Expectation e = complete(splitAgainAt);
                e.killed = true;
                e.indexed = chunks;
                return riff::checkWrittenAvi(image, written, e);
            });
        for (const std::string& b : result.firstBad) ADD_FAILURE() << b;
        EXPECT_EQ(result.bad, 0) << result.bad << " bad of " << result.states << " states";
        EXPECT_GT(job.disk.flushCalls, int(rec.commits.size())) << "barriers between the writes";
        std::printf("%s%s: %zu calls, %d flushes, %zu checkpoints, %d epochs, %d states\n", c.name,
                    deferred ? " (steps a chunk apart)" : "",
                    job.disk.ops.size(), job.disk.flushCalls, rec.commits.size(), result.epochs,
                    result.states);
    }
}

}  // namespace
