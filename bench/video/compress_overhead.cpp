// What the plug-in's compressor costs around the codec, per frame, at
// 1920 x 1080:
//   - the VCM call alone: ICCompress on a codec that returns at once (the
//     scriptable test codec with logging off);
//   - VideoSequenceCompressor::compressFrame on the same codec: the call plus
//     the plug-in's own work around it;
//   - the MPNG codec's own time for one frame, ICCompress called directly;
//   - a whole export through the DLL with the instant codec (RGB packing and
//     the file writes included), for comparison.
// Prints the figures; the goal is an overhead below 2 % of the codec's time.
//   compress_overhead [FRAMES]
#include "drivers/vcm_test/TestCodecControl.h"
#include "video/VideoSequenceCompressor.h"
#include "tests/video/PluginHost.h"

#include <windows.h>
#include <vfw.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

double now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// The positive height means a bottom-up picture, and the zeroed biCompression is BI_RGB, for which
// biSizeImage may stay 0.
BITMAPINFOHEADER rgbHeader() {
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = kWidth;
    bi.biHeight = kHeight;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    return bi;
}

// A picture with some structure and some noise, so PNG has work to do.
std::vector<uint8_t> picture() {
    // DIB rows are padded to a multiple of four bytes. At this width 1920 * 3 = 5760 already is
    // one, so no padding arises.
    const size_t stride = (kWidth * 3 + 3) & ~3u;
    std::vector<uint8_t> p(stride * kHeight);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // The fixed seed gives the same picture on every run. The noise, 0 to 15, comes from
            // bits 16 to 19, because the low bits of such a generator repeat after a few steps.
            seed = seed * 1103515245u + 12345u;
            const uint8_t noise = static_cast<uint8_t>((seed >> 16) & 15);
            uint8_t* px = &p[y * stride + x * 3];
            px[0] = static_cast<uint8_t>(x / 8 + noise);
            // This channel wraps in the last rows: 1079 / 4 + 15 = 284 is stored as 28. The other
            // two stay below 256.
            px[1] = static_cast<uint8_t>(y / 4 + noise);
            px[2] = static_cast<uint8_t>((x + y) / 16 + noise);
        }
    return p;
}

// Microseconds per ICCompress of the given codec, called directly.
double directCompress(HIC hic, const std::vector<uint8_t>& frame, int frames) {
    BITMAPINFOHEADER in = rgbHeader();
    // Asked without an output pointer, the codec answers with the size of its format, which may be
    // longer than a BITMAPINFOHEADER; the second call fills it in.
    std::vector<uint8_t> outFormat(static_cast<size_t>(
        ICSendMessage(hic, ICM_COMPRESS_GET_FORMAT, reinterpret_cast<DWORD_PTR>(&in), 0)));
    BITMAPINFOHEADER* out = reinterpret_cast<BITMAPINFOHEADER*>(outFormat.data());
    ICSendMessage(hic, ICM_COMPRESS_GET_FORMAT, reinterpret_cast<DWORD_PTR>(&in), reinterpret_cast<DWORD_PTR>(out));
    std::vector<uint8_t> buffer(static_cast<size_t>(ICSendMessage(
        hic, ICM_COMPRESS_GET_SIZE, reinterpret_cast<DWORD_PTR>(&in), reinterpret_cast<DWORD_PTR>(out))));
    ICSendMessage(hic, ICM_COMPRESS_BEGIN, reinterpret_cast<DWORD_PTR>(&in), reinterpret_cast<DWORD_PTR>(out));
    // ICCompress overwrites biSizeImage with the size of the compressed frame, so the value from
    // before the loop is put back after each call and every frame starts from the same header.
    const DWORD announced = out->biSizeImage;
    const double start = now();
    for (int i = 0; i < frames; ++i) {
        DWORD flags = AVIIF_KEYFRAME, ckid = 0;
        // Every frame is a key frame without a previous one, so the same picture can be passed
        // each time and still cost a full compression.
        ICCompress(hic, ICCOMPRESS_KEYFRAME, out, buffer.data(), &in, const_cast<uint8_t*>(frame.data()), &ckid,
                   &flags, i, i ? 0 : 0xFFFFFF, 0, nullptr, nullptr);
        out->biSizeImage = announced;
    }
    const double elapsed = now() - start;
    ICSendMessage(hic, ICM_COMPRESS_END, 0, 0);
    return elapsed * 1e6 / frames;
}

// Microseconds per compressFrame, or -1 when prepare refuses the format. As in directCompress,
// setting up and finishing stay outside the timed part, so that the difference of the two results
// is work done per frame.
double sequenceCompress(HIC hic, uint32_t fourcc, const std::vector<uint8_t>& frame, int frames) {
    VideoSequenceCompressor compressor;
    if (!compressor.prepare(fourcc, hic, kWidth, kHeight, 25, 1, BI_RGB, 24, nullptr, 0)) return -1;
    bool key = false;
    uint32_t size = 0;
    const double start = now();
    for (int i = 0; i < frames; ++i) compressor.compressFrame(frame.data(), &key, &size);
    const double elapsed = now() - start;
    compressor.finish();
    return elapsed * 1e6 / frames;
}

// Microseconds per frame of one export, or -1 when the DLL does not load or the job fails. The
// timed part is the whole of run, so whatever the job does once is spread over the frames.
double wholeExport(int frames) {
    video_test::PluginDll dll;
    if (!dll.ok()) return -1;
    dll.getInfo();
    dll.setState(video_test::selectionBlob(testcodec::kSlot1));
    TempPath file("bench-overhead");
    video_test::ExportJob job;
    job.path = file.path();
    job.width = kWidth;
    job.height = kHeight;
    job.layout = 1;
    job.frames = static_cast<uint32_t>(frames);
    const double start = now();
    const int32_t result = job.run(dll);
    const double elapsed = now() - start;
    return result == 0 ? elapsed * 1e6 / frames : -1;
}

// The middle of three values: for 3, 1, 2 it takes the larger of min(3, 1) = 1 and min(3, 2) = 2,
// which is 2.
double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

} // namespace

int main(int argc, char** argv) {
    // The argument sets only the frames of the instant codec's runs; MPNG and the whole export
    // have fixed counts of their own.
    const int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
    testcodec::Control control(testcodec::kSlot1);
    if (!control.ok()) {
        std::fprintf(stderr, "the test codec (vidc.TST1) is not installed\n");
        return 1;
    }
    // The script is set before the codec is opened. It accepts the 24-bit layout that rgbHeader
    // describes and turns logging off, which would otherwise count as time of the call.
    testcodec::Script instant;
    instant.layouts = testcodec::ACCEPT_RGB24;
    instant.noLog = 1;
    control.script(testcodec::kSlot1, instant);

    const std::vector<uint8_t> frame = picture();
    HIC test = ICOpen(ICTYPE_VIDEO, testcodec::kSlot1, ICMODE_COMPRESS);
    HIC png = ICOpen(ICTYPE_VIDEO, mmioFOURCC('M', 'P', 'N', 'G'), ICMODE_COMPRESS);
    if (!test || !png) {
        std::fprintf(stderr, "needs the test codec and MPNG installed (run with tests/wine-run-png)\n");
        return 1;
    }

    double bare[3], seq[3];
    // The two measurements alternate on one codec handle, so a slow drift in the machine's speed
    // touches both alike instead of showing up as overhead.
    for (int r = 0; r < 3; ++r) {
        bare[r] = directCompress(test, frame, frames);
        seq[r] = sequenceCompress(test, testcodec::kSlot1, frame, frames);
    }
    const double bareUs = median3(bare[0], bare[1], bare[2]);
    const double seqUs = median3(seq[0], seq[1], seq[2]);
    const int pngFrames = 20;
    const double pngUs = directCompress(png, frame, pngFrames);
    const double pngSeqUs = sequenceCompress(png, mmioFOURCC('M', 'P', 'N', 'G'), frame, pngFrames);
    const double exportUs = wholeExport(200);

    // What compressFrame adds to the bare call. Both codecs get frames of the same size, so this
    // is then set against MPNG's time: 8 us over 50,000 us would print as 1.6e-02 %. Noise can
    // make a very small difference negative.
    const double overhead = seqUs - bareUs;
    std::printf("per frame at %dx%d, RGB 24-bit (medians of 3 runs of %d frames):\n", kWidth, kHeight, frames);
    std::printf("  ICCompress alone, instant codec:          %9.2f us\n", bareUs);
    std::printf("  compressFrame, instant codec:             %9.2f us\n", seqUs);
    std::printf("  plug-in overhead around ICCompress:       %9.2f us\n", overhead);
    std::printf("  MPNG codec's own time (ICCompress):       %9.0f us  (%.1f frames/s)\n", pngUs, 1e6 / pngUs);
    std::printf("  compressFrame through MPNG:               %9.0f us\n", pngSeqUs);
    std::printf("  overhead / MPNG codec time:               %9.1e %%  (goal: below 2 %%)\n", 100.0 * overhead / pngUs);
    std::printf("  whole export through the DLL, instant codec (packing 32->24 bits, file writes): %.0f us/frame\n",
                exportUs);
    ICClose(test);
    ICClose(png);
    return 0;
}
