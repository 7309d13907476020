// Figures of the AVI writer: its own cost per chunk (through a file backend
// that keeps nothing), the memory its indexes take, and the throughput and
// number of size changes when writing a real file.
//   avi_writer_bench DIR   (a Windows path; the real file goes there)
#include "tests/avi/WriterSetup.h"

#include "avi/AVIOutputFile.h"
#include "avi/FileApi.h"
#include "errors/MyError.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A file that only tracks its pointer and size.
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
    static DWORD lastError() { return 0; }
};
uint64_t NullFile::pointer = 0, NullFile::size = 0;

void benchWriterCost() {
    const FileApi nullApi = {NullFile::create, NullFile::write,  NullFile::seek,
                             NullFile::setEnd, NullFile::fileSize, NullFile::close,
                             NullFile::volume, NullFile::lastError};
    setFileApi(&nullApi);
    const int chunks = 1500000;  // below the 786,432 a stream's indexes can hold
    // The null file reads no data, so one small buffer stands for chunks of
    // any size.
    uint8_t payload[16] = {};
    {
        AVIOutputFile f;
        StreamSetup s;
        setupStreams(f, s);
        f._init("E:\\bench.avi", 64, 48, 1, 1, 100000, 1);
        Clock::time_point t = Clock::now();
        for (int i = 0; i < chunks / 2; ++i) {
            f.videoStream->write(0x10, payload, 60000, 1);
            f.audioStream->write(0, payload, 7056, 0);
        }
        const double loop = secondsSince(t);
        const int blocks = f.videoIndex->blockCount() + f.audioIndex->blockCount() +
                           (f.legacyIndex ? f.legacyIndex->blockCount() : 0);
        t = Clock::now();
        f.finalize();
        const double fin = secondsSince(t);
        std::printf("writer cost: %d chunks (%.1f GB of data) in %.3f s: %.0f ns per chunk\n",
                    chunks, double(NullFile::size) / 1e9, loop, loop * 1e9 / chunks);
        std::printf("finalize: %.3f s for %d RIFF chunks and their indexes\n", fin,
                    f.riffCount);
        std::printf("index memory before finalize: %d blocks of %u bytes, %.1f MB, %.1f bytes "
                    "per chunk\n",
                    blocks, unsigned(sizeof(AVIIndexBlock)),
                    blocks * double(sizeof(AVIIndexBlock)) / 1e6,
                    blocks * double(sizeof(AVIIndexBlock)) / chunks);
    }
    setFileApi(nullptr);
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
    std::printf("real file: %.0f MB in %.2f s: %.0f MB/s, %d size changes (%.1f per GB)\n", mb,
                secs, mb / secs, sizeChanges, sizeChanges / (mb / 1000));
    setFileApi(nullptr);
    DeleteFileA(path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    benchWriterCost();
    if (argc > 1) benchRealFile(argv[1]);
    return 0;
}
