// Every fault, not a sample of them: two jobs written through the fake disk,
// each run with one fault, for every fault of each kind:
//   - the disk's capacity at every structure boundary of the finished file,
//     and one byte either side of it, on a volume where growing a file
//     allocates and on one where it does not (sparse files);
//   - each write failing once, with an error and as a short write, and
//     each two writes in a row failing;
//   - each size change failing once, and each two in a row.
// Each run goes on as the export job does (the first error ends the data,
// then finalize), and the file must be valid, indexed, and hold exactly the
// chunks reported as written: finalize returns 1 and the structure reader
// finds nothing wrong.
#include "FakeDisk.h"
#include "WriterJob.h"

#include "avi/AVIOutputFile.h"
#include "common/RiffReader.h"
#include "errors/MyError.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t MiB = 1024 * 1024;
using Step = WriterJob::Step;

// Chunks of every kind of size: odd and even, empty, around the 64 KiB of a
// gathered write, and larger.
std::vector<Step> shortJobWithAudio() {
    const uint32_t gathered = FileWriter::kGatherBytes - 8;
    const uint32_t video[] = {1536, 1,  4095,   gathered - 1, gathered,     gathered + 1,
                              0,    17, 200001, 4096,         gathered + 2, 3};
    const uint32_t audio[] = {4001, 1, 7057, 65535, 33, 4608, 2, 99999};
    std::vector<Step> s;
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < sizeof video / sizeof video[0]; ++i) {
            s.push_back({0, video[i], (i + round) % 3 == 0});
            if (i % 3 != 1) s.push_back({1, audio[(i + round) % 8], false});
        }
    return s;
}

// Frames of 300 MB with audio between: RIFF 0 fills after seven of them and
// the rest goes into RIFF 1. Tiny chunks first make RIFF 0's "idx1" larger
// than the space check's slack, so that the chunk that closes RIFF 0 must be
// checked with it.
std::vector<Step> jobAcrossRiff0() {
    std::vector<Step> s;
    for (int i = 0; i < 1000; ++i) s.push_back({i % 2, uint32_t(i % 7), true});
    for (int i = 0; i < 9; ++i) {
        s.push_back({0, 300 * MiB + (i % 2), i % 3 == 0});
        s.push_back({0, 901, false});
        if (i % 2) s.push_back({1, 4001, false});
        s.push_back({1, 17641, false});
    }
    return s;
}

struct Fault {
    enum Kind { None, Capacity, FailedWrite, ShortWrite, FailedSizeChange } kind = None;
    uint64_t capacity = UINT64_MAX;
    bool allocates = true;
    int number = 0;
    int run = 1;  // faults in a row from number

    std::string text() const {
        std::ostringstream o;
        switch (kind) {
            case None:
                o << "no fault";
                break;
            case Capacity:
                o << "capacity " << capacity << (allocates ? "" : " (sparse files)");
                break;
            case FailedWrite:
                o << "write " << number << (run > 1 ? " and the next fail" : " fails");
                break;
            case ShortWrite:
                o << "write " << number << (run > 1 ? " and the next come up short" : " comes up short");
                break;
            case FailedSizeChange:
                o << "size change " << number << (run > 1 ? " and the next fail" : " fails");
                break;
        }
        return o.str();
    }
};

struct Outcome {
    bool initFailed = false;
    int initWrites = 0;
    int initSizeChanges = 0;
    int64_t initEnd = 0;  // the position after _init
    int finalized = -1;   // finalize's result; -1 when it threw
    std::string finalizeError;
    size_t written = 0;
    int writes = 0;
    int sizeChanges = 0;
    uint64_t fileSize = 0;
    std::vector<std::string> problems;
    std::set<uint64_t> boundaries;  // where each chunk and list begins and ends
};

void collectBoundaries(const std::vector<riff::Chunk>& chunks, std::set<uint64_t>& out) {
    for (const riff::Chunk& c : chunks) {
        out.insert(c.offset);
        out.insert(c.end());
        collectBoundaries(c.children, out);
    }
}

Outcome run(const std::vector<Step>& steps, const Fault& fault) {
    Outcome o;
    WriterJob job;
    job.disk.allocates = fault.allocates;
    if (fault.kind == Fault::Capacity) job.disk.capacity = fault.capacity;
    if (fault.kind == Fault::FailedWrite || fault.kind == Fault::ShortWrite) {
        job.disk.failWriteNumber = fault.number;
        job.disk.failWriteRun = fault.run;
        job.disk.shortWrite = fault.kind == Fault::ShortWrite;
    }
    if (fault.kind == Fault::FailedSizeChange) {
        job.disk.failSizeChangeNumber = fault.number;
        job.disk.failSizeChangeRun = fault.run;
    }
    try {
        job.init();
    } catch (const MyError&) {
        o.initFailed = true;
        return o;
    }
    o.initWrites = job.disk.writeCalls;
    o.initSizeChanges = job.disk.setEndOfFileCalls;
    o.initEnd = job.f.filePosition();
    try {
        job.run(steps);
    } catch (const MyError&) {
        // The export job ends its loop at the first error.
    }
    try {
        o.finalized = job.f.finalize();
    } catch (const MyError& e) {
        o.finalizeError = e.messageOrEmpty();
    }
    o.written = job.written.size();
    o.writes = job.disk.writeCalls;
    o.sizeChanges = job.disk.setEndOfFileCalls;
    o.fileSize = job.disk.size();
    // A cut refused twice is reported; the padding it leaves follows the
    // last RIFF chunk, which readers ignore.
    riff::Expectation e;
    e.killed = o.finalizeError.find("could not be cut") != std::string::npos;
    if (e.killed) o.finalized = 1;
    o.problems = riff::checkWrittenAvi(job.disk, job.written, e);
    if (fault.kind == Fault::None) collectBoundaries(riff::Reader(job.disk).chunks(), o.boundaries);
    return o;
}

class Sweep {
public:
    explicit Sweep(const char* name) : name(name) {}

    // One run. A fault in _init's own writes must fail _init, and so must a
    // disk without room for the header region and an empty index (with the
    // space check's slack); any other fault must leave a complete file of
    // the chunks reported.
    void check(const std::vector<Step>& steps, const Fault& fault, const Outcome& reference) {
        const Outcome o = run(steps, fault);
        ++runs;
        const bool inInit =
            ((fault.kind == Fault::FailedWrite || fault.kind == Fault::ShortWrite) &&
             fault.number <= reference.initWrites) ||
            (fault.kind == Fault::Capacity &&
             fault.capacity < uint64_t(reference.initEnd + 8 + 6166)) ||
            // Every size change _init asks for refused: it has no room.
            (fault.kind == Fault::FailedSizeChange && fault.number == 1 &&
             fault.run >= reference.initSizeChanges);
        std::string wrong;
        if (inInit && o.initFailed) return;
        if (inInit && fault.kind != Fault::Capacity && fault.kind != Fault::FailedSizeChange) {
            wrong = "_init did not report its failed write";
        } else if (o.initFailed) {
            wrong = "_init failed";
        } else if (o.finalized != 1) {
            wrong = "finalize: " + (o.finalized == 0 ? std::string("0") : o.finalizeError);
        } else if (!o.problems.empty()) {
            wrong = o.problems.front() + (o.problems.size() > 1 ? " (and more)" : "");
        } else if (fault.kind == Fault::Capacity && o.fileSize > fault.capacity) {
            wrong = "the file outgrew the disk";
        }
        if (wrong.empty()) return;
        if (++failures <= 12)
            ADD_FAILURE() << name << ", " << fault.text() << ", " << o.written << " of "
                          << steps.size() << " chunks written: " << wrong;
    }

    const char* name;
    int runs = 0;
    int failures = 0;
};

void sweep(const char* name, const std::vector<Step>& steps) {
    const Outcome reference = run(steps, Fault{});
    ASSERT_EQ(reference.finalized, 1) << name;
    ASSERT_EQ(reference.written, steps.size()) << name;
    for (const std::string& p : reference.problems) ADD_FAILURE() << name << ": " << p;
    ASSERT_TRUE(reference.problems.empty());

    Sweep s(name);
    for (const bool allocates : {true, false})
        for (const uint64_t b : reference.boundaries)
            for (const uint64_t capacity : {b - 1, b, b + 1}) {
                Fault f;
                f.kind = Fault::Capacity;
                f.capacity = capacity;
                f.allocates = allocates;
                s.check(steps, f, reference);
            }
    for (const int run : {1, 2}) {
        for (int n = 1; n <= reference.writes; ++n)
            for (const Fault::Kind kind : {Fault::FailedWrite, Fault::ShortWrite}) {
                Fault f;
                f.kind = kind;
                f.number = n;
                f.run = run;
                s.check(steps, f, reference);
            }
        for (int n = 1; n <= reference.sizeChanges; ++n) {
            Fault f;
            f.kind = Fault::FailedSizeChange;
            f.number = n;
            f.run = run;
            s.check(steps, f, reference);
        }
    }
    EXPECT_EQ(s.failures, 0) << name << ": " << s.failures << " of " << s.runs << " runs failed";
    std::printf("%s: %d runs, %zu boundaries, %d writes, %d size changes\n", name, s.runs,
                reference.boundaries.size(), reference.writes, reference.sizeChanges);
}

TEST(FaultSweep, AShortJobWithAudio) { sweep("short job", shortJobWithAudio()); }

TEST(FaultSweep, AJobAcrossRiff0IntoRiff1) { sweep("job across RIFF 0", jobAcrossRiff0()); }

}  // namespace
