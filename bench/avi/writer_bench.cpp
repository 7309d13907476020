// Figures of the AVI writer:
//   - its own cost per chunk, through a disk that keeps nothing, over a
//     simulated 24-hour job at 59.94 frames/s with an audio chunk per frame,
//     slice by slice (it must not grow as the job gets longer);
//   - the peak working set per chunk of such jobs (each measured in a
//     process of its own, since the peak never comes down);
//   - the cost per chunk of tiny chunks on a real file, against plain
//     WriteFile loops of one and of three calls a chunk;
//   - real-file throughput for large frames, with the size changes made;
//   - the cost of the checkpoints, and of their barriers (flushes) on a
//     real disk: 1080p and tiny frames with and without them.
//
//   avi_writer_bench DIR                 all figures (DIR: a Windows path for the real files)
//   avi_writer_bench memory FRAMES AUDIO one memory figure (AUDIO 0 or 1)
//   avi_writer_bench barriers DIR        the barriers' figures alone
#include "tests/avi/WriterSetup.h"

#include "avi/AVIOutputFile.h"
#include "tests/avi/WriterProbe.h"
#include "avi/FileApi.h"
#include "errors/MyError.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A disk that keeps nothing: it only tracks the file's pointer and size.
struct NullFile {
    static uint64_t pointer, size;
    static HANDLE create(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
        pointer = size = 0;
        return reinterpret_cast<HANDLE>(1);
    }
    static BOOL write(HANDLE, LPCVOID, DWORD n, LPDWORD written, LPOVERLAPPED) {
        pointer += n;
        if (pointer > size) size = pointer;
        *written = n;
        return TRUE;
    }
    static DWORD seek(HANDLE, LONG low, PLONG high, DWORD) {
        pointer = (uint64_t(uint32_t(*high)) << 32) | uint32_t(low);
        return DWORD(low);
    }
    static BOOL setEnd(HANDLE) {
        size = pointer;
        return TRUE;
    }
    static DWORD fileSize(HANDLE, LPDWORD high) {
        *high = DWORD(size >> 32);
        return DWORD(size);
    }
    static BOOL close(HANDLE) { return TRUE; }
    static BOOL volume(LPCSTR, LPSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPSTR fs, DWORD n) {
        if (n) std::snprintf(fs, n, "NTFS");
        return TRUE;
    }
    static BOOL freeSpace(LPCWSTR, PULARGE_INTEGER available, PULARGE_INTEGER, PULARGE_INTEGER) {
        available->QuadPart = uint64_t(1) << 50;
        return TRUE;
    }
    static DWORD lastError() { return 0; }
    static DWORD ticks() { return GetTickCount(); }
    static BOOL allocated(HANDLE, LONGLONG*) { return FALSE; }
    static BOOL flush(HANDLE) { return TRUE; }
};
uint64_t NullFile::pointer = 0, NullFile::size = 0;

const FileApi kNullApi = {NullFile::create, NullFile::write,     NullFile::seek,
                          NullFile::setEnd, NullFile::fileSize,  NullFile::close,
                          NullFile::volume, NullFile::freeSpace, NullFile::lastError,
                          NullFile::ticks, NullFile::allocated, NullFile::flush};

// A day at 59.94 frames/s.
constexpr int kDayFrames = int(int64_t(24) * 3600 * 60000 / 1001);
// 40 x 30 RGB frames and 48 kHz stereo PCM for one frame: tiny chunks.
constexpr uint32_t kTinyFrame = 40 * 30 * 3;
constexpr uint32_t kFrameAudio = 3204;

// The peak working set of this process (0 where the system cannot tell).
size_t peakWorkingSet() {
    struct Counters {
        DWORD cb, pageFaultCount;
        SIZE_T peakWorkingSetSize, workingSetSize, quotaPeakPagedPoolUsage, quotaPagedPoolUsage,
            quotaPeakNonPagedPoolUsage, quotaNonPagedPoolUsage, pagefileUsage, peakPagefileUsage;
    };
    using Query = BOOL(WINAPI*)(HANDLE, Counters*, DWORD);
    const Query query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
    Counters c = {};
    c.cb = sizeof c;
    if (!query || !query(GetCurrentProcess(), &c, sizeof c)) return 0;
    return c.peakWorkingSetSize;
}

// Writes a job of tiny frames (and an audio chunk after each) through the
// null disk; returns the chunks written.
int64_t writeJob(int frames, bool audio, std::vector<double>* sliceNs = nullptr) {
    uint8_t payload[16] = {};  // the null disk reads nothing
    AVIOutputFile f;
    StreamSetup s;
    s.width = 40;
    s.height = 30;
    s.rate = 60000;
    s.scale = 1001;
    s.audio = audio;
    setupStreams(f, s);
    f._init("E:\\bench.avi", 40, 30, 1, audio ? 1 : 0, 100000, 1);
    const int slices = 10;
    int64_t chunks = 0;
    for (int k = 0; k < slices; ++k) {
        const Clock::time_point t = Clock::now();
        const int end = int(int64_t(frames) * (k + 1) / slices);
        int64_t n = 0;
        for (int i = int(int64_t(frames) * k / slices); i < end; ++i, ++n) {
            f.videoStream->write(0x10, payload, kTinyFrame, 1);
            if (audio) {
                f.audioStream->write(0, payload, kFrameAudio, 0);
                ++n;
            }
        }
        if (sliceNs) sliceNs->push_back(secondsSince(t) * 1e9 / double(n));
        chunks += n;
    }
    const Clock::time_point t = Clock::now();
    f.finalize();
    if (sliceNs)
        std::printf("  finalize: %.2f s for a %.1f GB file\n", secondsSince(t),
                    double(NullFile::size) / 1e9);
    return chunks;
}

void benchWriterCost() {
    setFileApi(&kNullApi);
    std::vector<double> ns;
    const Clock::time_point t = Clock::now();
    const int64_t chunks = writeJob(kDayFrames, true, &ns);
    const double total = secondsSince(t);
    std::printf(
        "writer cost, null disk: 24 hours at 59.94 fps with audio, %lld chunks in "
        "%.2f s\n",
        static_cast<long long>(chunks), total);
    std::printf("  ns per chunk by tenth of the job:");
    for (double v : ns) std::printf(" %.0f", v);
    std::printf("\n  first tenth %.0f ns, last tenth %.0f ns per chunk\n", ns.front(), ns.back());
    setFileApi(nullptr);
}

// One memory figure, in this process.
int benchMemory(int frames, bool audio) {
    setFileApi(&kNullApi);
    const size_t before = peakWorkingSet();
    const int64_t chunks = writeJob(frames, audio);
    const size_t after = peakWorkingSet();
    setFileApi(nullptr);
    const double grown = double(after - before);
    std::printf("peak working set, %d frames %s: %lld chunks, +%.2f MB, %.2f bytes per chunk\n",
                frames, audio ? "with an audio chunk each" : "without audio",
                static_cast<long long>(chunks), grown / 1e6, grown / double(chunks));
    return 0;
}

// Runs this program again for one memory figure.
void benchMemoryInChild(const char* self, int frames, bool audio) {
    std::string command =
        std::string("\"") + self + "\" memory " + std::to_string(frames) + (audio ? " 1" : " 0");
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        std::printf("peak working set: cannot start %s\n", self);
        return;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// Tiny chunks on a real file: the writer against plain WriteFile loops of
// one call a chunk (what the writer does now) and of three (id and size,
// data, pad byte).
void benchTinyChunks(const std::string& dir) {
    const std::string path = dir + "\\avi_writer_tiny.avi";
    const int frames = 200000;
    const uint32_t frame = 1537;  // odd: a pad byte
    std::vector<uint8_t> data(frame + 1, 0x5A);
    double writer = 0;
    {
        AVIOutputFile f;
        StreamSetup s;
        s.audio = false;
        setupStreams(f, s);
        const Clock::time_point t = Clock::now();
        try {
            f._init(path.c_str(), 64, 48, 1, 0, 100000, 1);
            for (int i = 0; i < frames; ++i) f.videoStream->write(0x10, data.data(), frame, 1);
            f.finalize();
        } catch (const MyError& e) {
            std::printf("tiny chunks: error: %s\n", e.messageOrEmpty());
        }
        writer = secondsSince(t);
    }
    DeleteFileA(path.c_str());
    auto loop = [&](int callsPerChunk, bool growAhead) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        const Clock::time_point t = Clock::now();
        DWORD done = 0;
        int64_t at = 0, grown = 0;
        for (int i = 0; i < frames; ++i) {
            if (growAhead && at + 8 * 1024 * 1024 > grown) {
                grown += 16 * 1024 * 1024;
                LARGE_INTEGER to, back;
                to.QuadPart = grown;
                back.QuadPart = at;
                SetFilePointerEx(h, to, nullptr, FILE_BEGIN);
                SetEndOfFile(h);
                SetFilePointerEx(h, back, nullptr, FILE_BEGIN);
            }
            at += 8 + frame + 1;
            if (callsPerChunk == 1) {
                WriteFile(h, data.data(), 8 + frame + 1, &done, nullptr);
            } else {
                WriteFile(h, data.data(), 8, &done, nullptr);
                WriteFile(h, data.data(), frame, &done, nullptr);
                WriteFile(h, data.data(), 1, &done, nullptr);
            }
        }
        const double s = secondsSince(t);
        CloseHandle(h);
        DeleteFileA(path.c_str());
        return s;
    };
    const double one = loop(1, false), three = loop(3, false), grown = loop(1, true);
    std::printf("tiny chunks on a real file (%d chunks of %u bytes):\n", frames, frame);
    std::printf("  writer                      %.2f us per chunk\n", writer * 1e6 / frames);
    std::printf("  WriteFile, one call a chunk %.2f us per chunk\n", one * 1e6 / frames);
    std::printf("  WriteFile, three calls      %.2f us per chunk\n", three * 1e6 / frames);
    std::printf("  WriteFile, one call, file grown ahead %.2f us per chunk\n",
                grown * 1e6 / frames);
}

int sizeChanges = 0;
BOOL countingSetEndOfFile(HANDLE h) {
    ++sizeChanges;
    return realFileApi().setEndOfFile(h);
}

void benchRealFile(const std::string& dir) {
    FileApi counting = realFileApi();
    counting.setEndOfFile = countingSetEndOfFile;
    setFileApi(&counting);
    const std::string path = dir + "\\avi_writer_bench.avi";
    const uint32_t frameBytes = 1280 * 720 * 3;
    const int frames = 400;
    std::vector<uint8_t> frame(frameBytes, 0x5A), audio(7056, 0x11);
    Clock::time_point t = Clock::now();
    try {
        AVIOutputFile f;
        StreamSetup s;
        s.width = 1280;
        s.height = 720;
        setupStreams(f, s);
        f._init(path.c_str(), 1280, 720, 1, 1, 100000, 1);
        for (int i = 0; i < frames; ++i) {
            f.videoStream->write(0x10, frame.data(), frameBytes, 1);
            f.audioStream->write(0, audio.data(), 7056, 0);
        }
        f.finalize();
    } catch (const MyError& e) {
        std::printf("real file: error: %s\n", e.messageOrEmpty());
    }
    const double secs = secondsSince(t);
    const double mb = (double(frameBytes) + 7056) * frames / 1e6;
    std::printf(
        "real file, 1280x720 frames: %.0f MB in %.2f s: %.0f MB/s, %d size changes "
        "(%.1f per GB)\n",
        mb, secs, mb / secs, sizeChanges, sizeChanges / (mb / 1000));
    setFileApi(nullptr);
    DeleteFileA(path.c_str());
}

// The clock of the checkpoints, 1,000 times faster: a checkpoint every 10 ms
// instead of every 10 s, so that a short run makes enough of them to weigh.
constexpr DWORD kClockSpeedUp = 1000;
DWORD fastTicks() { return GetTickCount() * kClockSpeedUp; }

struct CheckpointRun {
    double seconds = 0;
    int checkpoints = 0;
    double inCheckpoints = 0;  // seconds spent in them
};

// One export of frames (and an audio chunk a frame) to a real file, with the
// writer's checkpoints on or off.
CheckpointRun exportWithCheckpoints(const std::string& path, int width, int height, int frames,
                                    uint32_t audioBytes, bool on, bool fastClock) {
    FileApi api = realFileApi();
    if (fastClock) api.tickCount = fastTicks;
    setFileApi(&api);
    const uint32_t frameBytes = uint32_t(width) * uint32_t(height) * 3;
    std::vector<uint8_t> frame(frameBytes, 0x5A), audio(audioBytes + 1, 0x11);
    CheckpointRun r;
    const Clock::time_point t = Clock::now();
    try {
        AVIOutputFile f;
        StreamSetup s;
        s.width = width;
        s.height = height;
        setupStreams(f, s);
        AVIOutputFileProbe::setCheckpoints(f, on);
        // The writes of the checkpoints alone; benchBarriers weighs their flushes.
        AVIOutputFileProbe::setBarrierMode(f, BackgroundFlush::Mode::Off);
        f._init(path.c_str(), width, height, 1, 1, 100000, 1);
        for (int i = 0; i < frames; ++i) {
            f.videoStream->write(0x10, frame.data(), frameBytes, 1);
            f.audioStream->write(0, audio.data(), audioBytes, 0);
        }
        f.finalize();
        r.checkpoints = AVIOutputFileProbe::checkpointsMade(f);
        r.inCheckpoints = AVIOutputFileProbe::checkpointSeconds(f);
    } catch (const MyError& e) {
        std::printf("checkpoints: error: %s\n", e.messageOrEmpty());
    }
    r.seconds = secondsSince(t);
    setFileApi(nullptr);
    DeleteFileA(path.c_str());
    return r;
}

// The same export without checkpoints and with them, three times each,
// alternately: the fastest run of each.
struct CheckpointPair {
    CheckpointRun off, on;
};
CheckpointPair fastestWithoutAndWith(const std::string& path, int width, int height, int frames,
                                     uint32_t audioBytes, bool fastClock) {
    CheckpointPair best;
    for (int k = 0; k < 3; ++k) {
        const CheckpointRun off =
            exportWithCheckpoints(path, width, height, frames, audioBytes, false, fastClock);
        const CheckpointRun on =
            exportWithCheckpoints(path, width, height, frames, audioBytes, true, fastClock);
        if (k == 0 || off.seconds < best.off.seconds) best.off = off;
        if (k == 0 || on.seconds < best.on.seconds) best.on = on;
    }
    return best;
}

// What checkpoints cost: 1080p frames with checkpoints every 10 ms (a fast
// clock) against none, giving the cost of one checkpoint and its share at
// the real interval of 10 s; tiny frames with the checkpoints they make at
// every completed index chunk and every 10 s against none.
void benchCheckpoints(const std::string& dir) {
    const std::string path = dir + "\\avi_checkpoints.avi";
    {
        const int frames = 240;
        const CheckpointPair p = fastestWithoutAndWith(path, 1920, 1080, frames, 7056, true);
        const CheckpointRun& off = p.off;
        const CheckpointRun& on = p.on;
        const double mb = (1920.0 * 1080 * 3 + 7056) * frames / 1e6;
        const double each = on.checkpoints ? on.inCheckpoints / on.checkpoints : 0;
        std::printf("checkpoints, 1920x1080 frames, %.0f MB to a real file:\n", mb);
        std::printf("  without checkpoints          %.0f MB/s\n", mb / off.seconds);
        std::printf("  with one every 10 ms         %.0f MB/s (%d checkpoints)\n", mb / on.seconds,
                    on.checkpoints);
        std::printf("  one checkpoint               %.0f us (time inside them); at one every 10 s: "
                    "%.4f %% of the time\n",
                    each * 1e6, each / 10.0 * 100);
    }
    {
        const int frames = 200000;
        const CheckpointPair p = fastestWithoutAndWith(path, 40, 30, frames, 1764, false);
        const CheckpointRun& off = p.off;
        const CheckpointRun& on = p.on;
        std::printf("checkpoints, 40x30 frames and an audio chunk each (%d chunks), real file:\n",
                    2 * frames);
        std::printf("  without checkpoints          %.2f us per chunk\n", off.seconds * 1e6 / (2 * frames));
        std::printf("  with them (every index chunk of 8,189 entries, every 10 s): %.2f us per chunk, "
                    "%d checkpoints\n",
                    on.seconds * 1e6 / (2 * frames), on.checkpoints);
        std::printf("  time inside the checkpoints  %.2f ms of %.2f s: %.3f %% (the runs' difference, "
                    "%+.2f %%, is mostly the machine's noise)\n",
                    on.inCheckpoints * 1e3, on.seconds, on.inCheckpoints / on.seconds * 100,
                    (on.seconds - off.seconds) / off.seconds * 100);
    }
}

// The cost of the barriers that make a checkpoint survive a power cut: the
// same export to a real file without them and with them (their flushes
// beside the export, as the writer makes them), three times each,
// alternately; the median of each. A 1920x1080 uncompressed export of 60 s
// at 25 frames/s (1,500 frames, 9.3 GB) and a tiny-frame one.
struct BarrierRun {
    double seconds = 0;
    double finalizeSeconds = 0;  // of them, finalize's
    double onDiskSeconds = 0;    // until the file's data is on the disk
    int checkpoints = 0;
    double inCheckpoints = 0;
};

BarrierRun exportWithBarriers(const std::string& path, int width, int height, int frames,
                              uint32_t audioBytes, BackgroundFlush::Mode mode) {
    const uint32_t frameBytes = uint32_t(width) * uint32_t(height) * 3;
    std::vector<uint8_t> frame(frameBytes, 0x5A), audio(audioBytes + 1, 0x11);
    BarrierRun r;
    const Clock::time_point t = Clock::now();
    try {
        AVIOutputFile f;
        StreamSetup s;
        s.width = width;
        s.height = height;
        setupStreams(f, s);
        AVIOutputFileProbe::setBarrierMode(f, mode);
        f._init(path.c_str(), width, height, 1, 1, 100000, 1);
        for (int i = 0; i < frames; ++i) {
            f.videoStream->write(0x10, frame.data(), frameBytes, 1);
            f.audioStream->write(0, audio.data(), audioBytes, 0);
        }
        const Clock::time_point end = Clock::now();
        f.finalize();
        r.finalizeSeconds = secondsSince(end);
        r.checkpoints = AVIOutputFileProbe::checkpointsMade(f);
        r.inCheckpoints = AVIOutputFileProbe::checkpointSeconds(f);
    } catch (const MyError& e) {
        std::printf("barriers: error: %s\n", e.messageOrEmpty());
    }
    r.seconds = secondsSince(t);
    // What is still only in the system's cache reaches the disk.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(h);
        CloseHandle(h);
    }
    r.onDiskSeconds = secondsSince(t);
    DeleteFileA(path.c_str());
    return r;
}

BarrierRun median(std::vector<BarrierRun> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const BarrierRun& a, const BarrierRun& b) { return a.seconds < b.seconds; });
    return runs[runs.size() / 2];
}

void benchBarriers(const std::string& dir) {
    const std::string path = dir + "\\avi_barriers.avi";
    struct Job {
        const char* name;
        int width, height, frames;
        uint32_t audio;
    };
    const Job jobs[] = {{"1920x1080 uncompressed, 60 s at 25 fps with 48 kHz audio", 1920, 1080, 1500, 7680},
                        {"40x30 frames and an audio chunk each, 200,000 frames", 40, 30, 200000, 1764}};
    for (const Job& j : jobs) {
        std::vector<BarrierRun> off, on;
        // A first run of each, not counted: the first export of gigabytes
        // on a machine makes room in the page cache.
        exportWithBarriers(path, j.width, j.height, j.frames, j.audio, BackgroundFlush::Mode::Off);
        exportWithBarriers(path, j.width, j.height, j.frames, j.audio, BackgroundFlush::Mode::Thread);
        for (int k = 0; k < 3; ++k) {
            off.push_back(exportWithBarriers(path, j.width, j.height, j.frames, j.audio,
                                             BackgroundFlush::Mode::Off));
            on.push_back(exportWithBarriers(path, j.width, j.height, j.frames, j.audio,
                                            BackgroundFlush::Mode::Thread));
        }
        const BarrierRun a = median(off), b = median(on);
        const double mb = (double(j.width) * j.height * 3 + j.audio) * j.frames / 1e6;
        std::printf("barriers, %s (%.0f MB), median of 3 to a real file:\n", j.name, mb);
        std::printf("  without barriers  %.2f s (%.0f MB/s), finalize %.2f s of it, %d checkpoints\n",
                    a.seconds, mb / a.seconds, a.finalizeSeconds, a.checkpoints);
        std::printf("  with barriers     %.2f s (%.0f MB/s), finalize %.2f s of it, %d checkpoints, "
                    "%.1f ms in their steps\n",
                    b.seconds, mb / b.seconds, b.finalizeSeconds, b.checkpoints, b.inCheckpoints * 1e3);
        std::printf("  until on the disk %.2f s without, %.2f s with: %+.2f %%\n", a.onDiskSeconds,
                    b.onDiskSeconds, (b.onDiskSeconds - a.onDiskSeconds) / a.onDiskSeconds * 100);
        std::printf("  before finalize   %+.2f %%\n",
                    ((b.seconds - b.finalizeSeconds) - (a.seconds - a.finalizeSeconds)) /
                        (a.seconds - a.finalizeSeconds) * 100);
        std::printf("  difference        %+.2f %%  (runs without: %.2f %.2f %.2f s; with: %.2f %.2f %.2f s)\n",
                    (b.seconds - a.seconds) / a.seconds * 100, off[0].seconds, off[1].seconds,
                    off[2].seconds, on[0].seconds, on[1].seconds, on[2].seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "memory")
        return benchMemory(std::atoi(argv[2]), std::atoi(argv[3]) != 0);
    if (argc == 3 && std::string(argv[1]) == "barriers") {
        benchBarriers(argv[2]);
        return 0;
    }
    benchWriterCost();
    benchMemoryInChild(argv[0], 216000, false);
    benchMemoryInChild(argv[0], 216000, true);
    benchMemoryInChild(argv[0], kDayFrames, true);
    if (argc > 1) {
        benchTinyChunks(argv[1]);
        benchRealFile(argv[1]);
        benchCheckpoints(argv[1]);
        benchBarriers(argv[1]);
    }
    return 0;
}
