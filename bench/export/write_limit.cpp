// The limit an export can reach: a plain loop of WriteFile calls writing the
// given number of bytes in chunks of the given size, from one buffer, to a
// new file opened as the writer opens its files.
//   write_limit PATH TOTAL_BYTES CHUNK_BYTES
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: write_limit PATH TOTAL_BYTES CHUNK_BYTES\n");
        return 2;
    }
    const unsigned long long total = std::strtoull(argv[2], nullptr, 10);
    const DWORD chunk = static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10));
    std::vector<unsigned char> data(chunk, 0x5A);
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    HANDLE h = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "write_limit: cannot create %s\n", argv[1]);
        return 1;
    }
    unsigned long long written = 0;
    while (written < total) {
        DWORD n = total - written < chunk ? static_cast<DWORD>(total - written) : chunk, done = 0;
        if (!WriteFile(h, data.data(), n, &done, nullptr) || done != n) {
            std::fprintf(stderr, "write_limit: write failed\n");
            return 1;
        }
        written += n;
    }
    CloseHandle(h);
    QueryPerformanceCounter(&t1);
    const double s = static_cast<double>(t1.QuadPart - t0.QuadPart) / f.QuadPart;
    std::printf("file:         %llu bytes in %.3f s, %.1f MB/s\n", written, s, written / 1e6 / s);
    return 0;
}
