// export: runs one export job through FLOUT_COMPILE as a host application
// does, with avihost's own read and report callbacks, from the built-in test
// pattern, a YUV4MPEG2 file or a raw BGRA file, with the test tone, a WAV file
// or no audio.
#include "host/Choice.h"
#include "host/Command.h"
#include "host/Session.h"
#include "host/source.h"
#include "host/source_bgra.h"
#include "host/source_pattern.h"
#include "host/source_wav.h"
#include "host/source_y4m.h"

#include "plugin/HostRecords.h"

#include <windows.h>
#include <io.h>
#include <psapi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- Options ---------------------------------------------------------------

struct ExportOptions {
    std::string output;
    std::string videoKind = "pattern";  // pattern, still, y4m, bgra, none
    std::string videoFile;
    int32_t width = 640, height = 480;
    bool sizeGiven = false;
    int32_t rate = 30000, scale = 1001;
    bool rateGiven = false;
    int64_t frames = -1;
    double duration = -1;
    int32_t layout = 0;  // 0: the source's own (rgb for the pattern)
    std::string wavFile;
    bool audio = true;
    int32_t audioRate = 48000, channels = 2, bits = 16;
    bool twoPass = false;
    std::string stateFile;
    ChoiceRequest choice;
    bool verbose = false;
    bool memory = false;
};

bool parseInt(const char* text, int64_t& out) {
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (!*text || *end) return false;
    out = v;
    return true;
}

bool positive32(const char* text, int32_t& out) {
    int64_t v;
    if (!parseInt(text, v) || v <= 0 || v > 0x7FFFFFFF) return false;
    out = static_cast<int32_t>(v);
    return true;
}

using Apply = bool (*)(ExportOptions&, const char* value);

struct OptionDef {
    const char* name;
    const char* value;  // null for a flag
    const char* help;
    Apply apply;
};

// Each option is one row; a new choice is a new row and a field above.
const OptionDef kOptions[] = {
    {"-o", "PATH", "output file (also the first argument that is not an option)",
     [](ExportOptions& o, const char* v) { o.output = v; return true; }},
    {"--pattern", nullptr, "video: the built-in moving pattern with a frame counter (default)",
     [](ExportOptions& o, const char*) { o.videoKind = "pattern"; return true; }},
    {"--still", nullptr, "video: frame 0 of the pattern over and over (costs nothing per frame)",
     [](ExportOptions& o, const char*) { o.videoKind = "still"; return true; }},
    {"--y4m", "FILE", "video: a YUV4MPEG2 file (4:2:0 as yv12, 4:2:2 as yuy2)",
     [](ExportOptions& o, const char* v) { o.videoKind = "y4m"; o.videoFile = v; return true; }},
    {"--bgra", "FILE", "video: raw 4-byte BGRA pixels, top row first (needs --size)",
     [](ExportOptions& o, const char* v) { o.videoKind = "bgra"; o.videoFile = v; return true; }},
    {"--no-video", nullptr, "no video stream definition (the plug-in refuses such jobs)",
     [](ExportOptions& o, const char*) { o.videoKind = "none"; return true; }},
    {"--size", "WxH", "picture size (default 640x480)",
     [](ExportOptions& o, const char* v) {
         const char* x = std::strchr(v, 'x');
         if (!x) return false;
         std::string w(v, x);
         o.sizeGiven = true;
         return positive32(w.c_str(), o.width) && positive32(x + 1, o.height);
     }},
    {"--rate", "R[/S]", "frame rate as rate/scale (default 30000/1001)",
     [](ExportOptions& o, const char* v) {
         const char* slash = std::strchr(v, '/');
         std::string r = slash ? std::string(v, slash) : std::string(v);
         o.scale = 1;
         o.rateGiven = true;
         return positive32(r.c_str(), o.rate) && (!slash || positive32(slash + 1, o.scale));
     }},
    {"--frames", "N", "number of video frames",
     [](ExportOptions& o, const char* v) { return parseInt(v, o.frames) && o.frames >= 0; }},
    {"--duration", "SECONDS", "length in seconds (default 10 for the pattern)",
     [](ExportOptions& o, const char* v) {
         char* end = nullptr;
         o.duration = std::strtod(v, &end);
         return *v && !*end && o.duration >= 0;
     }},
    {"--layout", "rgb|yv12|yuy2", "pixel layout handed to the plug-in (default rgb)",
     [](ExportOptions& o, const char* v) { o.layout = layoutFromName(v); return o.layout != 0; }},
    {"--wav", "FILE", "audio: a PCM WAV file instead of the tone",
     [](ExportOptions& o, const char* v) { o.wavFile = v; o.audio = true; return true; }},
    {"--audio-rate", "HZ", "tone sample rate (default 48000)",
     [](ExportOptions& o, const char* v) { return positive32(v, o.audioRate); }},
    {"--channels", "N", "tone channels (default 2)",
     [](ExportOptions& o, const char* v) { return positive32(v, o.channels) && o.channels <= 8; }},
    {"--bits", "N", "tone bits per sample: 8, 16, 24 or 32 (default 16)",
     [](ExportOptions& o, const char* v) {
         return positive32(v, o.bits) && (o.bits == 8 || o.bits == 16 || o.bits == 24 || o.bits == 32);
     }},
    {"--no-audio", nullptr, "no audio stream",
     [](ExportOptions& o, const char*) { o.audio = false; return true; }},
    {"--two-pass", nullptr, "ask for the analysis pass before the export",
     [](ExportOptions& o, const char*) { o.twoPass = true; return true; }},
    {"--state", "FILE", "hand this settings blob to the plug-in (FLOUT_SETSTATE) first; after a choice "
     "the blob is written back to FILE (created when missing)",
     [](ExportOptions& o, const char* v) { o.stateFile = v; return true; }},
    {"--codec", "ROW|NAME|FOURCC", "choose this video codec from the listing (or 'uncompressed') first",
     [](ExportOptions& o, const char* v) { o.choice.codec = v; return true; }},
    {"--audio", "DRIVER:FORMAT", "choose these audio rows from the listing (or 'pcm') first",
     [](ExportOptions& o, const char* v) { o.choice.audio = v; return true; }},
    {"--configure", nullptr, "run the chosen codec's configuration dialog with the choice",
     [](ExportOptions& o, const char*) { o.choice.configure = true; return true; }},
    {"--verbose", nullptr, "print the plug-in's debugger output as it comes",
     [](ExportOptions& o, const char*) { o.verbose = true; return true; }},
    {"--memory", nullptr, "print the process's peak memory use after the export",
     [](ExportOptions& o, const char*) { o.memory = true; return true; }},
};

bool parseOptions(const std::vector<std::string>& args, ExportOptions& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.empty() || a[0] != '-') {
            if (!o.output.empty()) return fail("more than one output path: " + a) == 0;
            o.output = a;
            continue;
        }
        const OptionDef* def = nullptr;
        for (const OptionDef& d : kOptions)
            if (a == d.name) def = &d;
        if (!def) return fail("unknown option " + a + " (try export --help)") == 0;
        const char* value = nullptr;
        if (def->value) {
            if (i + 1 >= args.size()) return fail(a + " needs " + def->value) == 0;
            value = args[++i].c_str();
        }
        if (!def->apply(o, value)) return fail("bad value for " + a + ": " + (value ? value : "")) == 0;
    }
    if (o.output.empty() && o.videoKind != "none") return fail("no output path given") == 0;
    return true;
}

std::string usageText() {
    std::string s = "[options] OUTPUT\n\noptions:\n";
    for (const OptionDef& d : kOptions) {
        std::string left = std::string("  ") + d.name + (d.value ? std::string(" ") + d.value : "");
        if (left.size() < 26) left.resize(26, ' ');
        s += left + " " + d.help + "\n";
    }
    s += "\nThe result code is printed at the end; the exit status is 0 only for result 0.";
    return s;
}

// ---- The host's side of the job ----------------------------------------------

double seconds() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct ExportHost {
    VideoSource* video = nullptr;
    AudioSource* audio = nullptr;
    int32_t videoId = 0, audioId = 1;
    int64_t frameLimit = -1;   // -1: until the source ends
    int64_t audioLimit = -1;   // sample frames; -1: until the source ends
    bool analysisPending = false;

    int64_t framesDelivered = 0, audioDelivered = 0;
    std::vector<uint8_t> audioBuffer;
    uint32_t audioCapacity = 0;  // sample frames

    // What the plug-in reported.
    int64_t framesReported = 0, keyFrames = 0, videoBytes = 0, audioBytes = 0, audioReports = 0;
    int64_t position = 0;
    int64_t analysisFrames = 0;

    bool progress = false;
    double start = 0, lastPrint = 0;

    void rewind() {
        video->rewind();
        if (audio) audio->rewind();
        framesDelivered = 0;
        audioDelivered = 0;
    }

    int32_t readVideo(void* request) {
        const uint8_t* pixels = nullptr;
        if (frameLimit < 0 || framesDelivered < frameLimit) pixels = video->next();
        if (!pixels) {
            if (analysisPending) {
                // The analysis pass is complete: the export reads the same
                // frames again from the first.
                analysisPending = false;
                analysisFrames = framesDelivered;
                rewind();
                return 5;
            }
            return 1;
        }
        ++framesDelivered;
        le::putPtr(request, host::frame_request::kPixels, pixels);
        return 0;
    }

    int32_t readAudio(void* request) {
        const int32_t wanted = le::i32(request, host::audio_request::kWanted);
        int64_t n = wanted > 0 ? wanted : 0;
        if (n > audioCapacity) n = audioCapacity;
        if (audioLimit >= 0 && n > audioLimit - audioDelivered) n = audioLimit - audioDelivered;
        uint32_t got = n > 0 ? audio->read(audioBuffer.data(), static_cast<uint32_t>(n)) : 0;
        audioDelivered += got;
        // The end of the audio is not the end of the job: the video decides
        // that, so an exhausted source answers with no bytes.
        le::putPtr(request, host::audio_request::kData, audioBuffer.data());
        le::put32(request, host::audio_request::kBytes, got * audio->blockAlign());
        if (!video && got == 0 && wanted > 0) return 1;
        return 0;
    }

    void report(int32_t id, const void* r) {
        if (id == host::PROGRESS_STREAM_ID) {
            position = static_cast<int64_t>(le::u64(r, host::progress_report::kPositionLow));
            if (progress) printProgress(false);
        } else if (id == videoId && video) {
            ++framesReported;
            keyFrames += le::u32(r, host::frame_report::kKeyFrame) ? 1 : 0;
            videoBytes += le::u32(r, host::frame_report::kBytes);
        } else if (id == audioId && audio) {
            ++audioReports;
            audioBytes += le::u32(r, host::audio_report::kBytes);
        }
    }

    void printProgress(bool last) {
        const double now = seconds();
        if (!last && now - lastPrint < 0.25) return;
        lastPrint = now;
        const double elapsed = now - start;
        const double fps = elapsed > 0 ? framesReported / elapsed : 0;
        char left[32] = "";
        if (frameLimit >= 0 && fps > 0 && !last) {
            const double rest = (frameLimit - framesReported) / fps;
            std::snprintf(left, sizeof left, ", %.0f s left", rest < 0 ? 0 : rest);
        }
        std::printf("\r%lld frames, %.1f MB written, %.1f fps%s   ", static_cast<long long>(framesReported),
                    position / 1048576.0, fps, left);
        if (last) std::printf("\n");
        std::fflush(stdout);
    }
};

int32_t __cdecl readProc(void* context, int32_t id, void* request) {
    ExportHost* h = static_cast<ExportHost*>(context);
    if (h->video && id == h->videoId) return h->readVideo(request);
    if (h->audio && id == h->audioId) return h->readAudio(request);
    return 1;
}

int32_t __cdecl reportProc(void* context, int32_t id, void* report) {
    static_cast<ExportHost*>(context)->report(id, report);
    return 0;
}

const char* resultMeaning(int32_t result) {
    switch (result) {
    case 0: return "the export ran to the end and the file was finalised";
    case 2: return "the host stopped the job during the analysis pass; no file was created";
    case 3: return "the job was refused (no usable stream definition or an unknown pixel layout)";
    case 4: return "the export failed";
    default: return "unknown result";
    }
}

// The job record and its stream definitions, byte by byte.
struct JobRecords {
    uint8_t job[host::job::kSize] = {};
    uint8_t videoDef[host::streamdef::kSize] = {};
    uint8_t audioDef[host::streamdef::kSize] = {};
    uint32_t streamTable[2] = {};

    bool build(ExportHost& h, const std::string& path, bool twoPass) {
        if (path.size() >= host::job::kPathSize) return false;
        uint32_t count = 0;
        if (h.video) {
            le::put32(videoDef, host::streamdef::kType, host::streamdef::kTypeVideo);
            le::put32(videoDef, host::streamdef::kId, static_cast<uint32_t>(h.videoId));
            le::put32(videoDef, host::streamdef::kWidth, static_cast<uint32_t>(h.video->width));
            le::put32(videoDef, host::streamdef::kHeight, static_cast<uint32_t>(h.video->height));
            le::put32(videoDef, host::streamdef::kLayout, static_cast<uint32_t>(h.video->layout));
            le::put32(videoDef, host::streamdef::kRate, static_cast<uint32_t>(h.video->rate));
            le::put32(videoDef, host::streamdef::kScale, static_cast<uint32_t>(h.video->scale));
            le::putPtr(streamTable, 4 * count++, videoDef);
        }
        if (h.audio) {
            le::put32(audioDef, host::streamdef::kType, host::streamdef::kTypeAudio);
            le::put32(audioDef, host::streamdef::kId, static_cast<uint32_t>(h.audioId));
            le::put32(audioDef, host::streamdef::kChannels, static_cast<uint32_t>(h.audio->channels));
            le::put32(audioDef, host::streamdef::kSamplesPerSec, static_cast<uint32_t>(h.audio->rate));
            le::put32(audioDef, host::streamdef::kBitsPerSample, static_cast<uint32_t>(h.audio->bits));
            le::putPtr(streamTable, 4 * count++, audioDef);
        }
        le::putPtr(job, host::job::kContext, &h);
        le::put32(job, host::job::kStreamCount, count);
        le::putPtr(job, host::job::kStreams, streamTable);
        le::put32(job, host::job::kTwoPass, twoPass ? 1 : 0);
        std::memcpy(job + host::job::kPath, path.c_str(), path.size() + 1);
        le::putPtr(job, host::job::kReadProc, reinterpret_cast<const void*>(&readProc));
        le::putPtr(job, host::job::kReportProc, reinterpret_cast<const void*>(&reportProc));
        return true;
    }
};

// ---- Sources -----------------------------------------------------------------

int64_t framesForDuration(double duration, int32_t rate, int32_t scale) {
    return static_cast<int64_t>(std::llround(duration * rate / scale));
}

std::unique_ptr<VideoSource> openVideo(ExportOptions& o, std::string& error) {
    const int32_t layout = o.layout ? o.layout : 1;
    if (o.videoKind == "none") return nullptr;
    if (o.videoKind == "pattern" || o.videoKind == "still") {
        if ((layout == 2 && (o.width % 2 || o.height % 2)) || (layout == 4 && o.width % 2)) {
            error = std::string(layoutName(layout)) + " needs an even picture size";
            return nullptr;
        }
        return std::unique_ptr<VideoSource>(
            new PatternVideo(o.width, o.height, layout, o.rate, o.scale, o.videoKind == "still"));
    }
    if (o.videoKind == "y4m") {
        std::unique_ptr<Y4mVideo> v = Y4mVideo::open(windowsPath(o.videoFile), error);
        if (!v) return nullptr;
        if (o.layout && o.layout != v->layout) {
            error = o.videoFile + " holds " + layoutName(v->layout) + " frames, not " + layoutName(o.layout);
            return nullptr;
        }
        if (o.rateGiven) {
            v->rate = o.rate;
            v->scale = o.scale;
        }
        return v;
    }
    if (o.videoKind == "bgra") {
        if (!o.sizeGiven) {
            error = "--bgra needs --size";
            return nullptr;
        }
        if (o.layout && o.layout != 1) {
            error = "a BGRA file gives rgb frames";
            return nullptr;
        }
        std::unique_ptr<BgraVideo> v = BgraVideo::open(windowsPath(o.videoFile), o.width, o.height, o.rate, o.scale, error);
        return v;
    }
    error = "unknown video source";
    return nullptr;
}

std::unique_ptr<AudioSource> openAudio(ExportOptions& o, std::string& error) {
    if (!o.audio) return nullptr;
    if (!o.wavFile.empty()) {
        std::unique_ptr<WavAudio> a = WavAudio::open(windowsPath(o.wavFile), error);
        return a;
    }
    return std::unique_ptr<AudioSource>(new ToneAudio(o.audioRate, o.channels, o.bits));
}

void printMemory() {
    using GetInfo = BOOL(WINAPI*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
    GetInfo get = reinterpret_cast<GetInfo>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo")));
    PROCESS_MEMORY_COUNTERS c = {};
    c.cb = sizeof c;
    if (!get || !get(GetCurrentProcess(), &c, sizeof c)) {
        std::printf("memory:       not available\n");
        return;
    }
    // Wine reports the working set from the kernel's resident set; its
    // paging figures do not follow the process's allocations.
    std::printf("memory:       peak working set %.1f MB (now %.1f MB)\n", c.PeakWorkingSetSize / 1048576.0,
                c.WorkingSetSize / 1048576.0);
}

int runExport(CommandContext& c) {
    ExportOptions o;
    if (!parseOptions(c.args, o)) return 1;
    std::string error;
    std::unique_ptr<VideoSource> video = openVideo(o, error);
    if (!video && o.videoKind != "none") return fail(error);
    std::unique_ptr<AudioSource> audio = openAudio(o, error);
    if (!audio && o.audio) return fail(error);

    ExportHost h;
    h.video = video.get();
    h.audio = audio.get();
    if (video) {
        if (o.frames >= 0)
            h.frameLimit = o.frames;
        else if (o.duration >= 0)
            h.frameLimit = framesForDuration(o.duration, video->rate, video->scale);
        else if (o.videoKind == "pattern" || o.videoKind == "still")
            h.frameLimit = framesForDuration(10, video->rate, video->scale);
        else
            h.frameLimit = video->frameCount;
        if (video->frameCount >= 0 && (h.frameLimit < 0 || h.frameLimit > video->frameCount))
            h.frameLimit = video->frameCount;
        if (h.frameLimit < 0 && video->frameCount < 0) h.frameLimit = -1;
    }
    if (audio) {
        // As much audio as the video lasts, to the nearest sample frame.
        if (video && h.frameLimit >= 0) {
            const long double exact = static_cast<long double>(h.frameLimit) * video->scale * audio->rate / video->rate;
            h.audioLimit = static_cast<int64_t>(std::llround(static_cast<double>(exact)));
        } else if (!video) {
            h.audioLimit = o.duration >= 0 ? std::llround(o.duration * audio->rate) : 10LL * audio->rate;
        }
        h.audioCapacity = static_cast<uint32_t>(audio->rate);
        h.audioBuffer.resize(static_cast<size_t>(h.audioCapacity) * audio->blockAlign());
    }
    h.analysisPending = o.twoPass;

    const std::string path = windowsPath(o.output);
    JobRecords records;
    if (!records.build(h, path, o.twoPass)) return fail("output path too long");

    PluginDebugTexts debugTexts(o.verbose);
    Session s;
    if (!s.open(c.dllPath)) return fail(s.error());
    // Without a choice the blob must be there; with one it is written after.
    if (!o.stateFile.empty() && (settingsFileExists(o.stateFile) || !o.choice.any()) &&
        !restoreSettings(s, o.stateFile, error))
        return fail(error);
    if (o.choice.any()) {
        ChoiceResult chosen;
        std::string choiceError;
        if (!applyChoice(s, o.choice, chosen, choiceError)) return fail(choiceError);
        std::printf("chosen:       video row %d (%s), audio %s\n", chosen.videoRow, chosen.videoRowText.c_str(),
                    chosen.audioRowText.c_str());
        if (!o.stateFile.empty() && !saveSettings(s, o.stateFile, nullptr, choiceError)) return fail(choiceError);
    }
    uint32_t layouts = 0;
    std::printf("video:        %s", s.videoDescription(&layouts).c_str());
    if (video)
        std::printf(", %dx%d %s at %d/%d, %s frames\n", video->width, video->height, layoutName(video->layout),
                    video->rate, video->scale,
                    h.frameLimit >= 0 ? std::to_string(h.frameLimit).c_str() : "all");
    else
        std::printf(", none\n");
    if (audio)
        std::printf("audio:        %s, %d Hz, %d channels, %d bits\n", s.audioDescription().c_str(), audio->rate,
                    audio->channels, audio->bits);
    else
        std::printf("audio:        none\n");
    std::printf("output:       %s\n", path.c_str());
    std::fflush(stdout);

    h.progress = _isatty(_fileno(stdout)) != 0;
    h.start = seconds();
    const int32_t result = s.plugin().call(host::FLOUT_COMPILE, records.job, nullptr);
    const double elapsed = seconds() - h.start;
    if (h.progress) h.printProgress(true);

    WIN32_FILE_ATTRIBUTE_DATA attributes;
    int64_t fileSize = -1;
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &attributes))
        fileSize = (static_cast<int64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;

    if (o.twoPass) std::printf("analysis:     %lld frames\n", static_cast<long long>(h.analysisFrames));
    std::printf("delivered:    %lld frames, %lld audio sample frames\n", static_cast<long long>(h.framesDelivered),
                static_cast<long long>(h.audioDelivered));
    std::printf("reported:     %lld frames (%lld key), %lld video bytes, %lld audio bytes in %lld reports\n",
                static_cast<long long>(h.framesReported), static_cast<long long>(h.keyFrames),
                static_cast<long long>(h.videoBytes), static_cast<long long>(h.audioBytes),
                static_cast<long long>(h.audioReports));
    if (fileSize >= 0)
        std::printf("file:         %lld bytes in %.3f s, %.1f MB/s\n", static_cast<long long>(fileSize), elapsed,
                    elapsed > 0 ? fileSize / 1e6 / elapsed : 0.0);
    else
        std::printf("file:         none, %.3f s\n", elapsed);
    if (o.memory) printMemory();
    if (result != 0 && !o.verbose)
        for (const std::string& t : debugTexts.texts())
            if (t.compare(0, 8, "compile:") != 0 && t.compare(0, 10, "DoCompile:") != 0)
                std::printf("plug-in said: %s\n", t.c_str());
    std::printf("result %d: %s\n", result, resultMeaning(result));
    std::fflush(stdout);
    return result == 0 ? 0 : (result > 0 && result < 126 ? result : 1);
}

const std::string& exportUsage() {
    static const std::string text = usageText();
    return text;
}

struct Registration {
    Registration() {
        static CommandRegistrar r({"export", "runs one export job (FLOUT_COMPILE) with avihost's callbacks",
                                   exportUsage().c_str(), runExport});
    }
} registration;

} // namespace
