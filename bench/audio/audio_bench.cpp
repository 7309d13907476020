// One long export with IMA ADPCM audio and small uncompressed video, timed in
// three parts: the ACM driver's conversions, the host's callbacks (frames and
// tone), and everything else, which is the plug-in's own work (gathering and
// carrying PCM, the writer, the indexes). Then the conversion stream alone,
// fed the same blocks without the writer. Prints the figures.
//   audio_bench OUT.avi [SECONDS] [RATE] [pcm]
// RATE is the host's sample rate (default 48000; 44100 when the codec offers
// nothing there); "pcm" exports uncompressed audio instead, for comparison.
#include "audio/AcmCalls.h"
#include "avi/FileApi.h"
#include "host/source_pattern.h"
#include "audio/AudioCatalogue.h"
#include "audio/AudioConversion.h"
#include "plugin/PluginApp.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Filled in once at the top of main; until then seconds() would divide by zero, so no figure can
// be printed before that call.
LARGE_INTEGER g_frequency;
// Running totals that the timed hooks only add to. streamAlone zeroes the conversion total and
// count for its own run, which is why main prints the export's figures before calling it; the host
// total is not reset.
int64_t g_convertTicks = 0, g_hostTicks = 0;
uint64_t g_conversions = 0;

int64_t now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}
double seconds(int64_t ticks) { return static_cast<double>(ticks) / static_cast<double>(g_frequency.QuadPart); }

// The writer's file calls, timed: the system's share of the plug-in's time.
int64_t g_fileTicks = 0;
uint64_t g_fileCalls = 0;
// Both the return type and the argument types are deduced from the function pointer and the
// arguments, so the two must agree exactly. The result is kept in r so that the second clock
// reading falls right after the call; failed calls are counted as well.
template <typename R, typename... A>
R timedFileCall(R (*call)(A...), A... args) {
    const int64_t t0 = now();
    const R r = call(args...);
    g_fileTicks += now() - t0;
    ++g_fileCalls;
    return r;
}
// This and the three wrappers below go through realFileApi() rather than the installed table,
// which holds these very wrappers during the export and would call them again without end.
BOOL timedWrite(HANDLE h, LPCVOID d, DWORD n, LPDWORD w, LPOVERLAPPED o) {
    return timedFileCall(realFileApi().writeFile, h, d, n, w, o);
}
DWORD timedSeek(HANDLE h, LONG low, PLONG high, DWORD m) {
    return timedFileCall(realFileApi().setFilePointer, h, low, high, m);
}
BOOL timedSetEnd(HANDLE h) { return timedFileCall(realFileApi().setEndOfFile, h); }
BOOL timedFreeSpace(LPCWSTR d, PULARGE_INTEGER a, PULARGE_INTEGER t, PULARGE_INTEGER f) {
    return timedFileCall(realFileApi().getDiskFreeSpaceEx, d, a, t, f);
}

// Calls acmStreamConvert directly, because acmcalls::streamConvert points here while the hook is
// installed. Each call counts as a conversion, whatever it returns.
MMRESULT WINAPI timedConvert(HACMSTREAM stream, LPACMSTREAMHEADER header, DWORD flags) {
    int64_t t0 = now();
    MMRESULT r = acmStreamConvert(stream, header, flags);
    g_convertTicks += now() - t0;
    ++g_conversions;
    return r;
}

// One object is the context of both callbacks during the export and is used again by streamAlone,
// so its buffers must be filled first and must stay in place until both runs are over.
struct BenchHost {
    int32_t width = 32, height = 24, rate = 30000, scale = 1001;
    int32_t samplesPerSec = 44100, channels = 2, bits = 16;
    uint32_t frames = 0, delivered = 0;
    uint64_t sampleFrames = 0, pcmBytes = 0;
    std::vector<uint8_t> frame, pcm;

    // Id 1 is the video stream main declares; any other id is answered as audio. The time spent
    // here lies inside Compile's total, so main subtracts it to get the plug-in's share.
    static int32_t __cdecl read(void* context, int32_t id, void* request) {
        BenchHost* h = static_cast<BenchHost*>(context);
        int64_t t0 = now();
        int32_t r = id == 1 ? h->readVideo(request) : h->readAudio(request);
        g_hostTicks += now() - t0;
        return r;
    }
    // Counts the chunks written: every frame, and every audio report of
    // converted bytes.
    uint64_t chunks = 0;
    // Not timed, unlike read, so the little it costs is counted as the plug-in's own time.
    static int32_t __cdecl report(void* context, int32_t id, void* record) {
        BenchHost* h = static_cast<BenchHost*>(context);
        if (id == 1 || (id == 2 && le::u32(record, host::audio_report::kBytes) != 0)) ++h->chunks;
        return 0;
    }

    // Returns 1 once the planned number of frames has been handed out, and nothing else ends the
    // input. Each request gets the same pixel buffer, so no drawing is timed.
    int32_t readVideo(void* request) {
        if (delivered >= frames) return 1;
        ++delivered;
        le::putPtr(request, host::frame_request::kPixels, frame.data());
        return 0;
    }
    // The tone repeats after `period` sample frames; it is rendered once, with
    // room for the largest request after any starting point, and served from
    // there, so the host costs next to nothing.
    uint32_t period = 0, frameBytes = 0;
    // In sample frames. readAudio cuts requests to this size, and the buffer holds this much
    // beyond one period, so a read starting at the last frame of the period still stays inside it.
    static constexpr uint32_t kMaxRequest = 1 << 16;
    // Needs the final sample rate, and must run before the first readAudio, which divides by
    // period.
    void prepareTone() {
        frameBytes = static_cast<uint32_t>(channels * (bits / 8));
        uint64_t p = 1;
        for (int32_t c = 0; c < channels; ++c) {
            const uint64_t f = 220u * static_cast<uint64_t>(c + 2);
            // Sample frames until this channel is back at phase zero after whole cycles. At 48000
            // Hz, 440 Hz gives 48000 / 40 = 1200 and 660 Hz gives 48000 / 60 = 800; their least
            // common multiple, 2400, holds 22 and 33 full cycles, so both channels wrap together.
            const uint64_t pc = static_cast<uint64_t>(samplesPerSec) / std::gcd<uint64_t>(samplesPerSec, f);
            p = std::lcm(p, pc);
        }
        period = static_cast<uint32_t>(p);
        // With a period of 2400 and 4 bytes per sample frame this is (2400 + 65536) * 4 = 271744
        // bytes.
        pcm.resize(static_cast<size_t>(period + kMaxRequest) * frameBytes);
        pattern::renderTone(samplesPerSec, channels, bits, 0, period + kMaxRequest, pcm.data());
    }
    // Zero or negative requests get zero bytes, and larger ones than kMaxRequest get a shorter
    // block, so the caller has to go by the byte count written back. It never signals an end.
    int32_t readAudio(void* request) {
        int32_t wanted = le::i32(request, host::audio_request::kWanted);
        uint32_t n = wanted > 0 ? static_cast<uint32_t>(wanted) : 0;
        if (n > kMaxRequest) n = kMaxRequest;
        const uint32_t bytes = n * frameBytes;
        // The running position is reduced to a place within one period, so consecutive blocks
        // continue the tone without a jump and nothing is copied.
        const uint8_t* data = pcm.data() + static_cast<size_t>(sampleFrames % period) * frameBytes;
        sampleFrames += n;
        pcmBytes += bytes;
        le::putPtr(request, host::audio_request::kData, data);
        le::put32(request, host::audio_request::kBytes, bytes);
        return 0;
    }
};

// The IMA ADPCM format a driver offers at the rate and its driver, as the
// catalogue finds them.
struct ImaChoice {
    // The raw bytes of a WAVEFORMATEX with whatever extra data the codec puts behind it;
    // streamAlone casts them back to that type.
    std::vector<uint8_t> format;
    HACMDRIVERID driver = nullptr;
};

// That format, chosen through a settings blob as a host hands it back;
// false when no driver offers it.
bool chooseIma(uint32_t rate, ImaChoice* chosen) {
    // The reply is not read. The PCM route in main makes the same call, so GetInfo comes before
    // Compile either way.
    uint8_t info[512] = {};
    theApp().GetInfo(info);
    AudioCatalogue catalogue;
    catalogue.build();
    for (const AudioCodecEntry& e : catalogue.entries) {
        for (size_t k = 0; k < e.formatCount(); ++k) {
            const std::vector<uint8_t>& f = e.formatBytes[k];
            // In a WAVEFORMATEX the format tag is at offset 0 and the sample rate at offset 4. The
            // first match in catalogue order is taken.
            if (le::u16(f.data(), 0) != WAVE_FORMAT_IMA_ADPCM || le::u32(f.data(), 4) != rate) continue;
            // Five 32-bit words, the format bytes from offset 20, and one closing word: 24 bytes
            // besides the format. A 20-byte format makes a blob of 44 bytes, with the closing word
            // at offset 40.
            std::vector<uint8_t> blob(24 + f.size());
            le::put32(blob.data(), 0, 0x00106600);
            le::put32(blob.data(), 4, static_cast<uint32_t>(blob.size()));
            le::put32(blob.data(), 8, 0);
            le::put32(blob.data(), 12, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e.driverId)));
            le::put32(blob.data(), 16, static_cast<uint32_t>(f.size()));
            std::memcpy(blob.data() + 20, f.data(), f.size());
            le::put32(blob.data(), 20 + f.size(), 0);
            uint8_t pair[8];
            // The pair is a pointer followed directly by a size at offset 4, so this layout relies
            // on 32-bit pointers.
            le::putPtr(pair, 0, blob.data());
            le::put32(pair, 4, static_cast<uint32_t>(blob.size()));
            theApp().SetState(0, pair);
            // The state query hands back what the state request took.
            uint8_t reply[8] = {};
            theApp().Query(host::QUERY_STATE, reply);
            const uint8_t* held = static_cast<const uint8_t*>(le::ptr(reply, 0));
            // The sizes are compared before memcmp, so it never reads past a shorter reply. A
            // mismatch gives up at once instead of trying the next format.
            if (!held || le::u32(reply, 4) != blob.size() || std::memcmp(held, blob.data(), blob.size()) != 0)
                return false;
            // Written only on success, so after a failure main can pass the same object again for
            // 44100 Hz.
            chosen->format = f;
            chosen->driver = e.driverId;
            return true;
        }
    }
    return false;
}

// The conversion stream alone, fed as the export job feeds it (one video
// frame's worth of PCM per block, the rest at the end), without the writer.
void streamAlone(BenchHost& h, const ImaChoice& ima) {
    AudioConversion ac;
    // If the stream cannot be opened, this part prints nothing and the export's figures stand
    // alone.
    if (!ac.OpenStream(ima.driver, h.samplesPerSec, h.channels, h.bits,
                       reinterpret_cast<const WAVEFORMATEX*>(ima.format.data())))
        return;
    // Drops what the export added, so that the subtraction below covers this run only.
    g_convertTicks = 0;
    g_conversions = 0;
    // Back to the start of the tone, so the blocks begin at the same sample as the export's.
    h.sampleFrames = 0;
    acmcalls::streamConvert = timedConvert;
    uint64_t produced = 0;
    const void* out = nullptr;
    unsigned n = 0;
    const int64_t t0 = now();
    uint64_t target = 0;
    for (uint32_t i = 1; i <= h.frames; ++i) {
        // The job's pacing: MulDiv(iteration, rate, video rate) x scale.
        const uint64_t next =
            static_cast<uint64_t>(MulDiv(static_cast<int>(i), h.samplesPerSec, h.rate)) * static_cast<uint64_t>(h.scale);
        uint8_t request[host::audio_request::kSize] = {};
        // Targets are cumulative, so rounding does not pile up. At 48000 Hz and 30000/1001, MulDiv
        // gives 2, 3, 5, 6, 8 for the first five frames; times 1001 the targets are 2002, 3003,
        // 5005, 6006, 8008, and the requests alternate between 2002 and 1001 sample frames.
        le::put32(request, host::audio_request::kWanted, static_cast<uint32_t>(next - target));
        target = next;
        h.readAudio(request);
        // A block may yield nothing yet, or more than one piece of output, hence the loop on
        // ConvertMore before the next block is fed. Only the byte counts are used; the output
        // itself is ignored.
        if (ac.ConvertBlock(le::ptr(request, host::audio_request::kData),
                            static_cast<int>(le::u32(request, host::audio_request::kBytes)), &out, &n))
            produced += n;
        while (ac.ConvertMore(&out, &n)) produced += n;
    }
    // The pending tail, then the bytes an encoder hands out when its header
    // is unprepared.
    while (ac.Flush(&out, &n)) produced += n;
    if (ac.Drain(&out, &n)) produced += n;
    // Read before the hook is removed and the stream closed, so neither is part of the figure.
    const int64_t total = now() - t0;
    acmcalls::streamConvert = acmStreamConvert;
    ac.CloseStream();
    // Includes the readAudio calls and the request set-up of the loop, since only the driver's
    // time is taken off.
    const int64_t own = total - g_convertTicks;
    std::printf("conversion stream alone (no writer): %llu sample frames in, %.1f MB out\n",
                static_cast<unsigned long long>(h.sampleFrames), produced / 1e6);
    std::printf("  total           %8.2f s\n", seconds(total));
    std::printf("  ACM conversion  %8.2f s  (%llu conversions)\n", seconds(g_convertTicks),
                static_cast<unsigned long long>(g_conversions));
    std::printf("  stream's own    %8.3f s  (%.2f %% of the stream's time; goal: below 5 %%)\n", seconds(own),
                100.0 * static_cast<double>(own) / static_cast<double>(total));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: audio_bench OUT.avi [SECONDS] [RATE] [pcm]\n");
        return 1;
    }
    const double duration = argc > 2 ? std::atof(argv[2]) : 3600.0;
    const int32_t wantedRate = argc > 3 ? std::atoi(argv[3]) : 48000;
    QueryPerformanceFrequency(&g_frequency);

    BenchHost h;
    h.samplesPerSec = wantedRate;
    // Recognised only as the fourth argument, so SECONDS and RATE must be given with it, though
    // RATE is then replaced by 44100.
    const bool pcmOnly = argc > 4 && std::strcmp(argv[4], "pcm") == 0;
    ImaChoice ima;
    if (pcmOnly) {
        uint8_t info[512] = {};
        theApp().GetInfo(info);
        h.samplesPerSec = 44100;
    } else if (!chooseIma(static_cast<uint32_t>(h.samplesPerSec), &ima)) {
        std::printf("IMA ADPCM: no format for 16-bit stereo PCM at %d Hz; measuring at 44100 Hz\n", h.samplesPerSec);
        h.samplesPerSec = 44100;
        if (!chooseIma(44100, &ima)) {
            std::printf("IMA ADPCM: no format at 44100 Hz either\n");
            return 1;
        }
    }
    // Truncated to whole frames: 3600 s gives 3600 * 30000 / 1001 = 107892. The product is
    // computed in double, so long durations do not overflow an int.
    h.frames = static_cast<uint32_t>(duration * h.rate / h.scale);
    h.prepareTone();
    // Layout 4 here must match kLayout in the video definition below, or the buffer would not fit
    // the declared frame.
    h.frame.assign(static_cast<size_t>(hostFrameBytes(4, h.width, h.height)), 0);
    pattern::renderHostFrame(4, h.width, h.height, 0, h.frame.data());

    uint8_t videoDef[host::streamdef::kSize] = {}, audioDef[host::streamdef::kSize] = {};
    le::put32(videoDef, host::streamdef::kType, 0);
    // The ids 1 here and 2 for audio are the ones BenchHost::read and report choose by.
    le::put32(videoDef, host::streamdef::kId, 1);
    le::put32(videoDef, host::streamdef::kWidth, static_cast<uint32_t>(h.width));
    le::put32(videoDef, host::streamdef::kHeight, static_cast<uint32_t>(h.height));
    le::put32(videoDef, host::streamdef::kLayout, 4);
    le::put32(videoDef, host::streamdef::kRate, static_cast<uint32_t>(h.rate));
    le::put32(videoDef, host::streamdef::kScale, static_cast<uint32_t>(h.scale));
    le::put32(audioDef, host::streamdef::kType, 1);
    le::put32(audioDef, host::streamdef::kId, 2);
    le::put32(audioDef, host::streamdef::kChannels, static_cast<uint32_t>(h.channels));
    le::put32(audioDef, host::streamdef::kSamplesPerSec, static_cast<uint32_t>(h.samplesPerSec));
    le::put32(audioDef, host::streamdef::kBitsPerSample, static_cast<uint32_t>(h.bits));
    // The table holds the addresses of the two local definitions as 32-bit values; they must stay
    // alive until Compile returns.
    uint32_t table[2] = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(videoDef)),
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(audioDef))};
    std::vector<uint8_t> job(host::job::kSize, 0);
    le::putPtr(job.data(), host::job::kContext, &h);
    le::put32(job.data(), host::job::kStreamCount, 2);
    le::putPtr(job.data(), host::job::kStreams, table);
    // A path too long for the field is cut short but still terminated.
    std::snprintf(reinterpret_cast<char*>(job.data()) + host::job::kPath, host::job::kPathSize, "%s", argv[1]);
    le::putPtr(job.data(), host::job::kReadProc, reinterpret_cast<const void*>(&BenchHost::read));
    le::putPtr(job.data(), host::job::kReportProc, reinterpret_cast<const void*>(&BenchHost::report));

    // A copy of the real table with four entries replaced; the remaining calls work as usual but
    // are missing from the file figures.
    FileApi timedFiles = realFileApi();
    timedFiles.writeFile = timedWrite;
    timedFiles.setFilePointer = timedSeek;
    timedFiles.setEndOfFile = timedSetEnd;
    timedFiles.getDiskFreeSpaceEx = timedFreeSpace;
    setFileApi(&timedFiles);
    acmcalls::streamConvert = timedConvert;
    const int64_t t0 = now();
    const int32_t result = theApp().Compile(job.data());
    const int64_t total = now() - t0;
    // The hooks come off only after the total is taken. timedFiles is a local, so the table must
    // not stay installed beyond main.
    acmcalls::streamConvert = acmStreamConvert;
    setFileApi(nullptr);

    // Zeroed, so the size prints as 0 when the file cannot be queried.
    WIN32_FILE_ATTRIBUTE_DATA attr = {};
    GetFileAttributesExA(argv[1], GetFileExInfoStandard, &attr);
    const uint64_t fileBytes = (static_cast<uint64_t>(attr.nFileSizeHigh) << 32) | attr.nFileSizeLow;
    // The writer's file calls are not subtracted: they stay in the plug-in's share and are broken
    // out of it further down.
    const int64_t plugin = total - g_convertTicks - g_hostTicks;

    std::printf("export: result %d, %.0f s of %dx%d YUY2 at %d/%d and %s from %d Hz stereo\n", result, duration,
                h.width, h.height, h.rate, h.scale, pcmOnly ? "uncompressed audio" : "IMA ADPCM", h.samplesPerSec);
    std::printf("  %u frames, %llu sample frames (%.1f MB of PCM), file %.1f MB\n", h.delivered,
                static_cast<unsigned long long>(h.sampleFrames), h.pcmBytes / 1e6, fileBytes / 1e6);
    std::printf("  total           %8.2f s\n", seconds(total));
    std::printf("  ACM conversion  %8.2f s  (%llu conversions)\n", seconds(g_convertTicks),
                static_cast<unsigned long long>(g_conversions));
    std::printf("  host callbacks  %8.2f s\n", seconds(g_hostTicks));
    std::printf("  plug-in         %8.2f s\n", seconds(plugin));
    std::printf("  plug-in share of the export: %.2f %%\n",
                100.0 * static_cast<double>(plugin) / static_cast<double>(total));
    std::printf("  plug-in time per sample frame: %.1f ns, per video frame: %.1f us\n",
                1e9 * seconds(plugin) / static_cast<double>(h.sampleFrames), 1e6 * seconds(plugin) / h.delivered);
    std::printf("    of which the writer's file calls: %.2f s, %.1f us per video frame, %.2f calls per "
                "chunk\n",
                seconds(g_fileTicks), 1e6 * seconds(g_fileTicks) / h.delivered,
                static_cast<double>(g_fileCalls) / static_cast<double>(h.chunks));
    // Has to come after the printing above, because it resets the conversion figures and the
    // host's sample position. It has no influence on the exit code.
    if (!pcmOnly) streamAlone(h, ima);
    return result == 0 ? 0 : 1;
}
