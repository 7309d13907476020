// export: runs one export job through FLOUT_COMPILE as a host application
// does, with avihost's own read and report callbacks, from the built-in test
// pattern, a YUV4MPEG2 file or a raw BGRA file, with the test tone, a WAV file
// or no audio.
#include "host/Choice.h"
#include "host/Command.h"
#include "host/Console.h"
#include "host/ConsoleStop.h"
#include "host/DebugTexts.h"
#include "host/ExportChecks.h"
#include "host/ExportHost.h"
#include "host/ExportOptions.h"
#include "host/Files.h"
#include "host/LayoutConversion.h"
#include "host/Overwrite.h"
#include "host/Session.h"
#include "host/SettingsFile.h"
#include "host/source.h"
#include "host/source_bgra.h"
#include "host/source_pattern.h"
#include "host/source_wav.h"
#include "host/source_y4m.h"

#include "plugin/HostRecords.h"

#include <windows.h>
#include <psapi.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int64_t framesForDuration(double duration, int32_t rate, int32_t scale) {
    const double frames = std::llround(duration * rate / scale);
    return frames > static_cast<double>(kMaxFrames) ? kMaxFrames + 1 : static_cast<int64_t>(frames);
}

std::unique_ptr<VideoSource> openVideo(ExportOptions& o, std::string& error) {
    if (o.videoKind == "none") return nullptr;
    if ((o.patternVideo() || o.videoKind == "bgra") && !pictureDeliverable(o.width, o.height, error)) return nullptr;
    if (o.patternVideo())
        return std::unique_ptr<VideoSource>(new PatternVideo(o.width, o.height, o.layout ? o.layout : 1, o.rate,
                                                             o.scale, o.videoKind == "still"));
    std::unique_ptr<VideoSource> v;
    if (o.videoKind == "y4m") {
        v = Y4mVideo::open(o.videoFile, error);
        if (v && o.has("--rate")) {
            v->rate = o.rate;
            v->scale = o.scale;
        }
    } else {
        v = BgraVideo::open(o.videoFile, o.width, o.height, o.rate, o.scale, error);
    }
    return v;
}

std::unique_ptr<AudioSource> openAudio(ExportOptions& o, std::string& error) {
    if (!o.audio) return nullptr;
    if (!o.wavFile.empty()) return WavAudio::open(o.wavFile, error);
    return std::unique_ptr<AudioSource>(new ToneAudio(o.audioRate, o.channels, o.bits));
}

std::string sourceName(const std::string& file) { return file == "-" ? "standard input" : file; }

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
    std::printf("memory:       peak working set %.1f MB (now %.1f MB)\n", c.PeakWorkingSetSize / 1e6,
                c.WorkingSetSize / 1e6);
}

std::string resultMeaning(int32_t result, bool stopped, int64_t frames) {
    if (stopped && result == 0)
        return "the export was stopped by Ctrl-C after " + std::to_string(frames) +
               " frames; the plug-in finished the file";
    if (stopped && result == 2) return "the export was stopped by Ctrl-C during the analysis pass; no file was created";
    switch (result) {
    case 0: return "the export ran to the end and the file was finalised";
    case 2: return "the host stopped the job during the analysis pass; no file was created";
    case 3: return "the job was refused (no usable stream definition or an unknown pixel layout)";
    case 4: return "the export failed";
    default: return "unknown result";
    }
}

// The texts with which the plug-in lists the stream definitions of every job.
bool routineText(const std::string& t) {
    for (const char* start : {"compile: parsing defs", "compile: stream ", "compile: streamcount=", "DoCompile: vd="})
        if (t.compare(0, std::strlen(start), start) == 0) return true;
    return false;
}

// The plug-in's texts of a failed job, less the routine ones; and, when it
// could not create the file, why not.
void printFailure(const PluginDebugTexts& texts, size_t from, const std::string& output, const std::string& path) {
    bool any = false;
    for (size_t i = from; i < texts.texts().size(); ++i) {
        const std::string& t = texts.texts()[i];
        if (routineText(t)) continue;
        message("plug-in said: " + t);
        any = true;
    }
    if (!any) message("plug-in said: nothing about the failure");
    if (texts.said("error opening file", from)) {
        const std::string why = whyNotCreatable(path);
        fail("cannot create " + output + ": " + (why.empty() ? "the system gives no reason now" : why));
    }
}

void printTimes(const ExportHost& h, double elapsed, int64_t fileSize) {
    const double plugin = elapsed - h.hostSeconds();
    std::printf("time:         plug-in %.3f s", plugin);
    if (fileSize > 0 && plugin > 0) std::printf(" (%.1f MB/s of file)", fileSize / 1e6 / plugin);
    std::printf(", source %.3f s (video %.3f s, audio %.3f s), reports %.3f s\n", h.videoSeconds + h.audioSeconds,
                h.videoSeconds, h.audioSeconds, h.reportSeconds);
}

// A file's size and last write, to tell whether a job wrote it.
struct FileStamp {
    bool exists = false;
    int64_t size = 0;
    FILETIME written = {};

    static FileStamp of(const std::string& path) {
        FileStamp s;
        WIN32_FILE_ATTRIBUTE_DATA a;
        if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return s;
        s.exists = true;
        s.size = (static_cast<int64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
        s.written = a.ftLastWriteTime;
        return s;
    }
    bool same(const FileStamp& o) const {
        return exists == o.exists && size == o.size && CompareFileTime(&written, &o.written) == 0;
    }
};

int exitStatus(int32_t result, bool stopped) {
    if (stopped && (result == 0 || result == 2)) return kExitInterrupted;
    if (result == 0) return 0;
    return result > 0 && result < 126 ? result : 1;
}

// The frames of the export and the audio to go with them.
void setLimits(const ExportOptions& o, const VideoSource* video, const AudioSource* audio, ExportHost& h) {
    if (video) {
        if (o.frames >= 0)
            h.frameLimit = o.frames;
        else if (o.duration >= 0)
            h.frameLimit = framesForDuration(o.duration, video->rate, video->scale);
        else if (o.patternVideo())
            h.frameLimit = framesForDuration(10, video->rate, video->scale);
        else
            h.frameLimit = video->frameCount;
        if (video->frameCount >= 0 && (h.frameLimit < 0 || h.frameLimit > video->frameCount))
            h.frameLimit = video->frameCount;
    }
    if (audio) {
        // As much audio as the video lasts, to the nearest sample frame.
        if (video && h.frameLimit >= 0) {
            const long double exact = static_cast<long double>(h.frameLimit) * video->scale * audio->rate / video->rate;
            h.audioLimit = static_cast<int64_t>(std::llround(static_cast<double>(exact)));
        } else if (!video) {
            h.audioLimit = o.duration >= 0 ? std::llround(o.duration * audio->rate) : 10LL * audio->rate;
        }
    }
}

// The video as the plug-in is to get it: read ahead to its first frame, and
// in the layout asked for. Null with error set when it cannot be.
std::unique_ptr<VideoSource> prepareVideo(const ExportOptions& o, std::unique_ptr<VideoSource> video,
                                          std::string& conversion, std::string& error) {
    const std::string name = sourceName(o.videoFile);
    if (!video->prime()) {
        error = video->truncation.empty() ? name + " holds no frame: there is nothing to export"
                                          : video->truncation + "; no whole frame is left to export";
        return nullptr;
    }
    if (o.twoPass && !video->canRewind()) {
        error = "--two-pass reads the video twice, and " + name +
                " can be read only once (a pipe or FIFO): save it to a file first";
        return nullptr;
    }
    if (o.layout && o.layout != video->layout) {
        std::unique_ptr<ConvertedVideo> converted(new ConvertedVideo(std::move(video), o.layout));
        conversion = converted->description();
        return std::unique_ptr<VideoSource>(converted.release());
    }
    return video;
}

int runExport(CommandContext& c) {
    ExportOptions o;
    const std::string problem = parseExportOptions(c.args, o);
    if (!problem.empty()) return usageError(c, problem);
    std::string error;
    const bool stdinIsSource = o.videoFile == "-" || o.wavFile == "-";
    if (o.videoFile == "-" && o.wavFile == "-") return usageError(c, "--y4m - and --wav - cannot both read standard input");
    if (!outputWritable(o.output, c.overwrite, stdinIsSource, error)) return fail(error);

    std::unique_ptr<VideoSource> video = openVideo(o, error);
    if (!video && o.videoKind != "none") return fail(error);
    std::unique_ptr<AudioSource> audio = openAudio(o, error);
    if (!audio && o.audio) return fail(error);
    std::string conversion;
    std::string rangeTag;
    if (o.videoKind == "y4m") rangeTag = static_cast<const Y4mVideo*>(video.get())->rangeTag;
    if (video) {
        video = prepareVideo(o, std::move(video), conversion, error);
        if (!video) return fail(error);
    }
    if (o.twoPass && audio && !audio->canRewind())
        return fail("--two-pass reads the audio twice, and " + sourceName(o.wavFile) +
                    " can be read only once (a pipe or FIFO): save it to a file first");

    ExportHost h;
    h.video = video.get();
    h.audio = audio.get();
    setLimits(o, video.get(), audio.get(), h);
    if (video && h.frameLimit == 0) return fail("the export would have no frame (--duration is too short)");
    if (video && h.frameLimit > kMaxFrames)
        return fail("the export would have more than " + std::to_string(kMaxFrames) + " frames");
    if (audio) h.prepareAudio();
    h.analysisPending = o.twoPass;

    const std::string path = windowsPath(o.output);
    JobRecords records;
    if (!records.build(h, path, o.twoPass)) return fail("the output path is too long for the job record");

    PluginDebugTexts debugTexts(o.verbose);
    Session s;
    if (!s.open(c.dllPath)) return fail(s.error());
    // Without a choice the blob must be there; with one it is written after.
    if (!o.stateFile.empty() && (settingsFileExists(o.stateFile) || !o.choice.any()) &&
        !restoreSettings(s, o.stateFile, error))
        return fail(error);
    if (o.choice.any()) {
        ChoiceResult chosen;
        // Choosing needs no display; configuring runs the codec's dialog,
        // which needs one.
        const bool chosenHere = o.choice.configure ? applyChoice(s, o.choice, debugTexts, chosen, error)
                                                   : applyChoiceByBlob(s, o.choice, chosen, error);
        if (!chosenHere) return fail(error);
        std::printf("chosen:       video row %d (%s), audio %s\n", chosen.videoRow, chosen.videoRowText.c_str(),
                    chosen.audioRowText.c_str());
        if (!o.stateFile.empty() && !saveSettings(s, o.stateFile, nullptr, error)) return fail(error);
    }
    std::printf("video:        %s", s.videoDescription(nullptr).c_str());
    if (video)
        std::printf(", %dx%d %s at %d/%d, %s frames\n", video->width, video->height, layoutName(video->layout),
                    video->rate, video->scale, h.frameLimit >= 0 ? std::to_string(h.frameLimit).c_str() : "all");
    else
        std::printf(", none\n");
    if (!conversion.empty())
        std::printf("conversion:   %s%s\n", conversion.c_str(),
                    o.videoKind != "y4m" || conversion.find("BT.601") == std::string::npos ? ""
                    : rangeTag.empty() ? ", as for a Y4M file without a colour-range tag"
                                       : (", as its tag XCOLORRANGE=" + rangeTag + " says").c_str());
    if (audio)
        std::printf("audio:        %s, %d Hz, %s, %d bits\n", s.audioDescription().c_str(), audio->rate,
                    channelsText(audio->channels).c_str(), audio->bits);
    else
        std::printf("audio:        none\n");
    std::printf("output:       %s\n", o.output.c_str());
    std::fflush(stdout);
    for (const std::string& w : exportWarnings(s, video.get(), audio.get(), o.twoPass)) warn(w);
    if (video && o.frames > 0 && video->frameCount >= 0 && o.frames > video->frameCount)
        warn(sourceName(o.videoFile) + " holds " + std::to_string(video->frameCount) + " frames, fewer than the " +
             std::to_string(o.frames) + " asked for: the export has " + std::to_string(video->frameCount));
    const std::string videoTruncation = video ? video->truncation : std::string();
    const std::string audioTruncation = audio ? audio->truncation : std::string();
    if (!videoTruncation.empty()) warn(videoTruncation);
    if (!audioTruncation.empty()) warn(audioTruncation);

    const FileStamp before = FileStamp::of(path);
    const size_t textsBefore = debugTexts.texts().size();
    int32_t result = 0;
    double elapsed = 0;
    {
        ExportStopWindow stopWindow;
        h.start = seconds();
        ProgressLine progress(h);
        result = s.plugin().call(host::FLOUT_COMPILE, records.job, nullptr);
        elapsed = seconds() - h.start;
    }
    // A Ctrl-C after the last frame, while the file was being finished,
    // stops the export as much as one before it.
    h.stopped = h.stopped || stopRequested();
    if (video && video->truncation != videoTruncation) warn(video->truncation);
    if (audio && audio->truncation != audioTruncation) warn(audio->truncation);
    if (video && !h.stopped && result == 0 && video->frameCount < 0 && h.frameLimit >= 0 &&
        h.framesDelivered < h.frameLimit)
        warn(sourceName(o.videoFile) + " ended after " + std::to_string(h.framesDelivered) + " frames, before the " +
             std::to_string(h.frameLimit) + " asked for");

    // A file the job did not touch (it failed before creating its own) is
    // not its output.
    const FileStamp after = FileStamp::of(path);
    const int64_t fileSize = after.exists && !(result != 0 && after.same(before)) ? after.size : -1;

    if (o.twoPass && h.onePassRun)
        std::printf("analysis:     none: the plug-in ran one pass (it analyses only for a codec)\n");
    else if (o.twoPass)
        std::printf("analysis:     %lld frames delivered in the first pass\n", static_cast<long long>(h.analysisFrames));
    std::printf("delivered:    %lld frames, %lld audio sample frames%s\n", static_cast<long long>(h.framesDelivered),
                static_cast<long long>(h.audioDelivered), o.twoPass && !h.onePassRun ? " in the second pass" : "");
    std::printf("reported:     %lld frames (%lld key), %lld video bytes, %lld audio bytes in %lld reports\n",
                static_cast<long long>(h.framesReported.load()), static_cast<long long>(h.keyFrames),
                static_cast<long long>(h.videoBytes), static_cast<long long>(h.audioBytes),
                static_cast<long long>(h.audioReports));
    if (fileSize >= 0)
        std::printf("file:         %lld bytes in %.3f s, %.1f MB/s\n", static_cast<long long>(fileSize), elapsed,
                    elapsed > 0 ? fileSize / 1e6 / elapsed : 0.0);
    else
        std::printf("file:         none written, %.3f s\n", elapsed);
    printTimes(h, elapsed, fileSize);
    if (o.memory) printMemory();
    if (result != 0 && !(h.stopped && result == 2)) printFailure(debugTexts, textsBefore, o.output, path);
    if (h.stopped)
        std::printf("stopped:      by Ctrl-C after %lld frames%s\n", static_cast<long long>(h.framesDelivered),
                    result == 0 ? "; the plug-in finished the file" : "");
    std::printf("result %d: %s\n", result, resultMeaning(result, h.stopped, h.framesDelivered).c_str());
    std::fflush(stdout);
    return exitStatus(result, h.stopped);
}

struct Registration {
    Registration() {
        static CommandRegistrar r({"export", "runs one export job through the plug-in, as a host does, from avihost's sources",
                                   exportUsage().c_str(), runExport});
    }
} registration;

} // namespace
