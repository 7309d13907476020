// MPNG's own speed and size per setting, through the real VCM:
//   png_settings WIDTH HEIGHT FRAMES.bgr SETTING...
// FRAMES.bgr holds whole frames of 24-bit BGR, top row first, no padding.
// A SETTING is LEVEL/FILTER/STRATEGY/THREADS as the codec's state holds
// them (filter 0-4 the PNG filters, 5 per row by sum of differences, 6 per
// row by estimated size; strategy 0 zlib's default, 1 filtered, 2 Huffman
// only, 3 run-length; threads 0 one per core). For each it prints the
// frames per second of ICCompress over every frame, the mean bytes per
// frame, and (with "decode" after the setting, as in 6/6/3/0/decode) the
// frames per second of ICDecompress on one thread and on one per core, each
// decoded frame compared with its source.
#include "tests/video/MpngState.h"

#include <windows.h>
#include <vfw.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kMpng = mmioFOURCC('M', 'P', 'N', 'G');

struct Setting {
    unsigned level = 6, filter = 6, strategy = 3, threads = 0;
    bool decode = false;
};

double now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

std::vector<uint8_t> state(const Setting& s) {
    return mpng_test::state(static_cast<uint8_t>(s.level), static_cast<uint8_t>(s.filter),
                            static_cast<uint8_t>(s.strategy), static_cast<uint8_t>(s.threads));
}

bool parse(const char* text, Setting& s) {
    char extra[16] = {};
    const int n = std::sscanf(text, "%u/%u/%u/%u/%15s", &s.level, &s.filter, &s.strategy, &s.threads, extra);
    s.decode = n == 5 && std::strcmp(extra, "decode") == 0;
    return n == 4 || (n == 5 && s.decode);
}

BITMAPINFOHEADER rgbHeader(LONG width, LONG height) {
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = width;
    bi.biHeight = height;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    return bi;
}

struct Frames {
    LONG width = 0, height = 0;
    size_t stride = 0;
    std::vector<std::vector<uint8_t>> dibs;  // bottom-up, rows padded
};

bool load(const char* path, Frames& f) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    const size_t row = static_cast<size_t>(f.width) * 3;
    f.stride = (row + 3) & ~static_cast<size_t>(3);
    std::vector<uint8_t> frame(row * static_cast<size_t>(f.height));
    while (std::fread(frame.data(), 1, frame.size(), file) == frame.size()) {
        std::vector<uint8_t> dib(f.stride * static_cast<size_t>(f.height), 0);
        for (LONG y = 0; y < f.height; ++y)
            std::memcpy(&dib[f.stride * static_cast<size_t>(f.height - 1 - y)], &frame[row * static_cast<size_t>(y)],
                        row);
        f.dibs.push_back(std::move(dib));
    }
    std::fclose(file);
    return !f.dibs.empty();
}

// Compresses every frame once (after one frame to warm up); the PNGs of the
// frames come back in pngs.
double encode(const Frames& f, const Setting& s, std::vector<std::vector<uint8_t>>& pngs, double* meanBytes) {
    HIC hic = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_COMPRESS);
    if (!hic) return -1;
    const std::vector<uint8_t> st = state(s);
    if (ICSendMessage(hic, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(st.data()), st.size()) !=
        static_cast<LRESULT>(mpng_test::kStateBytes)) {
        ICClose(hic);
        return -1;
    }
    BITMAPINFOHEADER in = rgbHeader(f.width, f.height), out = {};
    ICSendMessage(hic, ICM_COMPRESS_GET_FORMAT, reinterpret_cast<DWORD_PTR>(&in), reinterpret_cast<DWORD_PTR>(&out));
    const DWORD worst = static_cast<DWORD>(
        ICSendMessage(hic, ICM_COMPRESS_GET_SIZE, reinterpret_cast<DWORD_PTR>(&in), reinterpret_cast<DWORD_PTR>(&out)));
    std::vector<uint8_t> buffer(worst);
    ICSendMessage(hic, ICM_COMPRESS_BEGIN, reinterpret_cast<DWORD_PTR>(&in), reinterpret_cast<DWORD_PTR>(&out));
    pngs.assign(f.dibs.size(), {});
    double start = 0, bytes = 0;
    for (size_t i = 0; i <= f.dibs.size(); ++i) {
        const size_t n = i == 0 ? 0 : i - 1;  // frame 0 twice: the first to warm up
        if (i == 1) start = now();
        DWORD flags = 0, ckid = 0;
        out.biSizeImage = worst;
        if (ICCompress(hic, ICCOMPRESS_KEYFRAME, &out, buffer.data(), &in, const_cast<uint8_t*>(f.dibs[n].data()),
                       &ckid, &flags, static_cast<LONG>(n), 0, 0, nullptr, nullptr) != ICERR_OK) {
            ICClose(hic);
            return -1;
        }
        if (i > 0) {
            bytes += out.biSizeImage;
            pngs[n].assign(buffer.begin(), buffer.begin() + out.biSizeImage);
        }
    }
    const double elapsed = now() - start;
    ICSendMessage(hic, ICM_COMPRESS_END, 0, 0);
    ICClose(hic);
    *meanBytes = bytes / static_cast<double>(f.dibs.size());
    return static_cast<double>(f.dibs.size()) / elapsed;
}

// Frames per second of ICDecompress on so many threads; -1 when a frame
// does not come back as its source.
double decode(const Frames& f, const std::vector<std::vector<uint8_t>>& pngs, unsigned threads) {
    HIC hic = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_DECOMPRESS);
    if (!hic) return -1;
    Setting s;
    s.threads = threads;
    const std::vector<uint8_t> st = state(s);
    ICSendMessage(hic, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(st.data()), st.size());
    BITMAPINFOHEADER in = rgbHeader(f.width, f.height), out = rgbHeader(f.width, f.height);
    in.biCompression = kMpng;
    ICSendMessage(hic, ICM_DECOMPRESS_BEGIN, reinterpret_cast<DWORD_PTR>(&in), reinterpret_cast<DWORD_PTR>(&out));
    std::vector<uint8_t> dib(f.dibs[0].size());
    double start = 0;
    bool exact = true;
    for (size_t i = 0; i <= pngs.size(); ++i) {
        const size_t n = i == 0 ? 0 : i - 1;
        if (i == 1) start = now();
        in.biSizeImage = static_cast<DWORD>(pngs[n].size());
        if (ICDecompress(hic, 0, &in, const_cast<uint8_t*>(pngs[n].data()), &out, dib.data()) != ICERR_OK) exact = false;
        if (i > 0 && dib != f.dibs[n]) exact = false;
    }
    const double elapsed = now() - start;
    ICSendMessage(hic, ICM_DECOMPRESS_END, 0, 0);
    ICClose(hic);
    return exact ? static_cast<double>(pngs.size()) / elapsed : -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: png_settings WIDTH HEIGHT FRAMES.bgr LEVEL/FILTER/STRATEGY/THREADS[/decode]...\n");
        return 2;
    }
    Frames frames;
    frames.width = std::atol(argv[1]);
    frames.height = std::atol(argv[2]);
    if (frames.width <= 0 || frames.height <= 0 || !load(argv[3], frames)) {
        std::fprintf(stderr, "png_settings: no whole %ldx%ld frame in %s\n", static_cast<long>(frames.width),
                     static_cast<long>(frames.height), argv[3]);
        return 2;
    }
    int status = 0;
    for (int a = 4; a < argc; ++a) {
        Setting s;
        if (!parse(argv[a], s)) {
            std::fprintf(stderr, "png_settings: %s is not LEVEL/FILTER/STRATEGY/THREADS\n", argv[a]);
            return 2;
        }
        std::vector<std::vector<uint8_t>> pngs;
        double bytes = 0;
        const double fps = encode(frames, s, pngs, &bytes);
        if (fps < 0) {
            std::printf("%s: the codec refused the setting or a frame\n", argv[a]);
            status = 1;
            continue;
        }
        std::printf("%-12s encode %7.2f frames/s %9.4f MB/frame", argv[a], fps, bytes / 1e6);
        if (s.decode) {
            const double one = decode(frames, pngs, 1), many = decode(frames, pngs, 0);
            std::printf("  decode %7.2f frames/s on 1 thread, %7.2f on one per core", one, many);
            if (one < 0 || many < 0) {
                std::printf(" (A FRAME DID NOT DECODE TO ITS SOURCE)");
                status = 1;
            }
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return status;
}
