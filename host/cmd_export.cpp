// export: runs one export job through FLOUT_COMPILE as a host application
// does, with avihost's own read and report callbacks, from the built-in test
// pattern, a YUV4MPEG2 file or a raw BGRA file, with the test tone, a WAV file
// or no audio.
#include "host/Choice.h"
#include "host/Command.h"
#include "host/Console.h"
#include "host/ConsoleStop.h"
#include "host/CrashExit.h"
#include "host/DebugTexts.h"
#include "host/ExportChecks.h"
#include "host/ExportHost.h"
#include "host/ExportOptions.h"
#include "host/Files.h"
#include "host/InputFile.h"
#include "host/LayoutConversion.h"
#include "host/Negotiation.h"
#include "host/OptionHints.h"
#include "host/Overwrite.h"
#include "host/Session.h"
#include "host/SourceThread.h"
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

std::unique_ptr<VideoSource> openVideo(const ExportOptions& o, std::string& error) {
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

std::unique_ptr<AudioSource> openAudio(const ExportOptions& o, std::string& error) {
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

std::string resultMeaning(int32_t result, bool stopped, bool damaged, int64_t frames) {
    if (damaged && result == 0 && !stopped)
        return "the plug-in finished the file with the " + std::to_string(frames) +
               " frames before the damaged input";
    if (damaged && result == 2 && !stopped)
        return "the host stopped the job at the damaged input, during the analysis pass; no file was created";
    if (stopped && result == 0)
        return "the export was stopped by " + stopCause() + " after " + std::to_string(frames) +
               " frames; the plug-in finished the file";
    if (stopped && result == 2)
        return "the export was stopped by " + stopCause() + " during the analysis pass; no file was created";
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
        if (!GetFileAttributesExW(fileCallPath(path).c_str(), GetFileExInfoStandard, &a)) return s;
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
    if (stopped && (result == 0 || result == 2)) return stopExitStatus();
    if (result == 0) return 0;
    return result > 0 && result < 126 ? result : 1;
}

// The frames of the export and the audio to go with them.
// "2.5 s", as --duration gave it.
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

// The pattern's length without --frames or --duration.
constexpr double kPatternSeconds = 10;

// The frames that --frames or --duration ask for, or the pattern's; -1 for
// as many as the source holds.
int64_t framesAsked(const ExportOptions& o, const VideoSource& video) {
    if (o.frames >= 0) return o.frames;
    if (o.duration >= 0) return framesForDuration(o.duration, video.rate, video.scale);
    if (o.patternVideo()) return framesForDuration(kPatternSeconds, video.rate, video.scale);
    return -1;
}

void setLimits(const ExportOptions& o, const VideoSource* video, const AudioSource* audio, ExportHost& h) {
    if (video) {
        h.frameLimit = framesAsked(o, *video);
        if (video->frameCount >= 0 && (h.frameLimit < 0 || h.frameLimit > video->frameCount))
            h.frameLimit = video->frameCount;
    }
    if (audio) {
        // As much audio as the video lasts, to the nearest sample frame.
        if (video && h.frameLimit >= 0) {
            const long double exact = static_cast<long double>(h.frameLimit) * video->scale * audio->rate / video->rate;
            h.audioLimit = static_cast<int64_t>(std::llround(static_cast<double>(exact)));
        } else if (!video) {
            h.audioLimit = std::llround((o.duration >= 0 ? o.duration : kPatternSeconds) * audio->rate);
        }
    }
}

// The video as the plug-in is to get it: read ahead to its first frame, and
// in the layout asked for. Null with error set when it cannot be.
std::unique_ptr<VideoSource> prepareVideo(const ExportOptions& o, std::unique_ptr<VideoSource> video,
                                          ConvertedVideo*& conversion, std::string& error) {
    const std::string name = sourceName(o.videoFile);
    if (!video->prime()) {
        error = !video->damage.empty()      ? name + " holds no frame to export: " + video->damage
                : video->truncation.empty() ? name + " holds no frame: there is nothing to export"
                                            : video->truncation + "; no whole frame is left to export";
        return nullptr;
    }
    if (o.twoPass && !video->canRewind()) {
        error = "--two-pass reads the video twice, and " + name +
                " can be read only once (a pipe or FIFO): save it to a file first";
        return nullptr;
    }
    // A full-range YUV source is brought to the limited range in its own
    // layout too.
    const int32_t layout = o.layout ? o.layout : video->layout;
    if (ConvertedVideo::needed(*video, layout)) {
        std::unique_ptr<ConvertedVideo> converted(new ConvertedVideo(std::move(video), layout));
        conversion = converted.get();
        return std::unique_ptr<VideoSource>(converted.release());
    }
    return video;
}

// The sources of an export, opened and ready to deliver.
struct Sources {
    std::unique_ptr<VideoSource> video;
    std::unique_ptr<AudioSource> audio;
    std::string conversion;  // the layout conversion applied, or empty
    ConvertedVideo* converted = nullptr;  // the conversion in video, if any
    std::string conversionReason;  // why the conversion was chosen, or empty
    std::string audioConversion;   // the audio conversion applied, or empty
    std::string rangeTag;    // a Y4M file's colour-range tag, or empty
};

// The plug-in empties its output as it begins, before the sources have been
// read: an output that is one of the inputs is refused, whatever -y says, as
// ffmpeg refuses one. Empty when it is none of them.
std::string outputIsAnInput(const ExportOptions& o, const Sources& sources) {
    if (o.output.empty()) return std::string();
    std::string option, file;
    if (sources.video && sources.video->input() && sources.video->input()->isFileAt(o.output)) {
        option = "--" + o.videoKind;
        file = o.videoFile;
    } else if (sources.audio && sources.audio->input() && sources.audio->input()->isFileAt(o.output)) {
        option = "--wav";
        file = o.wavFile;
    } else if (!o.stateFile.empty() && sameFile(o.stateFile, o.output)) {
        option = "--state";
        file = o.stateFile;
    } else {
        return std::string();
    }
    return "cannot write the export to " + o.output + ": it is the file " + option + " reads (" + file +
           "), which the export would destroy; give another output";
}

bool prepareSources(const ExportOptions& o, Sources& sources, std::string& error) {
    // Files, FIFOs and pipes are opened and read on threads of their own, at
    // once: a writer may fill them in any order.
    ThreadedVideo* videoThread = nullptr;
    ThreadedAudio* audioThread = nullptr;
    if (o.videoKind == "y4m" || o.videoKind == "bgra") {
        videoThread = new ThreadedVideo(sourceName(o.videoFile), [o](std::string& e) { return openVideo(o, e); });
        sources.video.reset(videoThread);
    } else {
        sources.video = openVideo(o, error);
        if (!sources.video && o.videoKind != "none") return false;
    }
    if (o.audio && !o.wavFile.empty()) {
        audioThread = new ThreadedAudio(sourceName(o.wavFile), [o](std::string& e) { return openAudio(o, e); });
        sources.audio.reset(audioThread);
    } else {
        sources.audio = openAudio(o, error);
        if (!sources.audio && o.audio) return false;
    }
    if (!awaitOpened(videoThread, audioThread, error)) return false;
    error = outputIsAnInput(o, sources);
    if (!error.empty()) return false;
    if (o.videoKind == "y4m") sources.rangeTag = static_cast<const Y4mVideo*>(videoThread->source())->rangeTag;
    if (sources.video) {
        sources.video = prepareVideo(o, std::move(sources.video), sources.converted, error);
        if (!sources.video) return false;
        if (sources.converted) sources.conversion = sources.converted->description();
    }
    if (o.twoPass && sources.audio && !sources.audio->canRewind()) {
        error = "--two-pass reads the audio twice, and " + sourceName(o.wavFile) +
                " can be read only once (a pipe or FIFO): save it to a file first";
        return false;
    }
    return true;
}

// The layout and audio format the chosen codec and format take, where the
// sources give another; --layout keeps the layout asked for.
bool negotiateFormats(const Session& s, const ExportOptions& o, Sources& sources, std::string& error) {
    if (sources.video && !o.layout) {
        negotiateVideo(s, sources.video, sources.converted, sources.conversionReason);
        if (sources.converted) sources.conversion = sources.converted->description();
    }
    return !sources.audio || negotiateAudio(s, sources.audio, sources.audioConversion, error);
}

// The host's side of the job: its sources, its frames and audio, its passes.
bool prepareJob(const ExportOptions& o, const Sources& sources, ExportHost& h, std::string& error) {
    h.video = sources.video.get();
    h.audio = sources.audio.get();
    setLimits(o, h.video, h.audio, h);
    if (h.video && h.frameLimit == 0) {
        // Only a length in seconds comes to less than a frame.
        error = "the export would have no frame: " +
                (o.duration >= 0 ? secondsText(o.duration) + " (--duration)"
                                 : secondsText(kPatternSeconds) + " (the pattern's length without --frames or --duration)") +
                " at " + std::to_string(h.video->rate) + "/" + std::to_string(h.video->scale) +
                " frames per second is less than one";
        return false;
    }
    if (h.video && h.frameLimit > kMaxFrames) {
        error = "the export would have more than " + std::to_string(kMaxFrames) + " frames";
        return false;
    }
    if (h.audio) h.prepareAudio();
    h.analysisPending = o.twoPass;
    return true;
}

// The settings blob of --state and the choice of --codec and --audio, as the
// plug-in is to export with them.
bool applySettings(const Session& s, const ExportOptions& o, const PluginDebugTexts& texts, std::string& error) {
    // Without a choice the blob must be there; with one it is written after.
    if (!o.stateFile.empty() && (settingsFileExists(o.stateFile) || !o.choice.any()) &&
        !restoreSettings(s, o.stateFile, error))
        return false;
    if (!o.choice.any()) return true;
    ChoiceResult chosen;
    // Choosing needs no display; configuring runs the codec's dialog, which
    // needs one.
    const bool applied = o.choice.configure ? applyChoice(s, o.choice, texts, chosen, error)
                                            : applyChoiceByBlob(s, o.choice, chosen, error);
    if (!applied) return false;
    std::printf("chosen:       video row %d (%s), audio %s\n", chosen.videoRow, chosen.videoRowText.c_str(),
                chosen.audioRowText.c_str());
    return o.stateFile.empty() || saveSettings(s, o.stateFile, nullptr, error);
}

// What the export will do, on standard output, and what may go wrong with
// it, as warnings.
void printPlan(const Session& s, const ExportOptions& o, const Sources& sources, const ExportHost& h) {
    const VideoSource* video = sources.video.get();
    const AudioSource* audio = sources.audio.get();
    std::printf("video:        %s", s.videoDescription(nullptr).c_str());
    if (video)
        std::printf(", %dx%d %s at %d/%d, %s frames\n", video->width, video->height, layoutName(video->layout),
                    video->rate, video->scale, h.frameLimit >= 0 ? std::to_string(h.frameLimit).c_str() : "all");
    else
        std::printf(", none\n");
    if (!sources.conversion.empty())
        std::printf("conversion:   %s%s%s\n", sources.conversion.c_str(),
                    o.videoKind != "y4m" || sources.conversion.find("range") == std::string::npos ? ""
                    : sources.rangeTag.empty() ? ", as for a Y4M file without a colour-range tag"
                                               : (", as its tag XCOLORRANGE=" + sources.rangeTag + " says").c_str(),
                    sources.conversionReason.empty() ? "" : ("; " + sources.conversionReason).c_str());
    if (!sources.audioConversion.empty()) std::printf("conversion:   %s\n", sources.audioConversion.c_str());
    if (audio)
        std::printf("audio:        %s, %d Hz, %s, %d bits\n", s.audioDescription().c_str(), audio->rate,
                    channelsText(audio->channels).c_str(), audio->bits);
    else
        std::printf("audio:        none\n");
    std::printf("output:       %s\n", o.output.c_str());
    std::fflush(stdout);
    for (const std::string& w : exportWarnings(s, video, audio, o.twoPass)) warn(w);
    if (!outputNameWarning(o.output).empty()) warn(outputNameWarning(o.output));
    // The format goes into the settings blob all the same, for a later
    // export that has audio.
    if (!audio && o.has("--audio") && !o.has("--no-audio"))
        warn("--audio chooses an audio format, but the export has no audio: a video file brings none of its own "
             "(--wav FILE or --tone gives it some)");
    const int64_t asked = video ? framesAsked(o, *video) : -1;
    if (video && video->frameCount >= 0 && asked > video->frameCount)
        warn(sourceName(o.videoFile) + " holds " + std::to_string(video->frameCount) + " frames, fewer than the " +
             std::to_string(asked) + " asked for" + (o.frames < 0 ? " (" + secondsText(o.duration) + ")" : "") +
             ": the export has " + std::to_string(video->frameCount));
}

struct RunResult {
    int32_t result = 0;
    double elapsed = 0;
    int64_t fileSize = -1;    // -1: the job wrote no file
    size_t textsBefore = 0;   // the plug-in's first text of the job
};

// The job through the plug-in, with Ctrl-C stopping it, the progress line
// drawn and a crash noted; then what the sources said only as they were read.
RunResult runJob(const Session& s, const ExportOptions& o, const JobRecords& records, const std::string& path,
                 const PluginDebugTexts& texts, ExportHost& h) {
    const FileStamp before = FileStamp::of(path);
    RunResult run;
    run.textsBefore = texts.texts().size();
    {
        ExportStopWindow stopWindow;
        CrashNote crashNote(o.output);
        h.start = seconds();
        ProgressLine progress(h);
        run.result = s.plugin().call(host::FLOUT_COMPILE, records.job, nullptr);
        run.elapsed = seconds() - h.start;
    }
    // A Ctrl-C after the last frame, while the file was being finished,
    // stops the export as much as one before it.
    h.stopped = h.stopped || stopRequested();
    // A file cut short that the export did not reach is only a warning.
    if (h.video && h.video->damage.empty() && !h.video->truncation.empty()) warn(h.video->truncation);
    if (h.audio && h.audio->damage.empty() && !h.audio->truncation.empty()) warn(h.audio->truncation);
    if (h.video && !h.stopped && run.result == 0 && !h.damaged() && h.video->frameCount < 0 && h.frameLimit >= 0 &&
        h.framesDelivered < h.frameLimit)
        warn(sourceName(o.videoFile) + " ended after " + std::to_string(h.framesDelivered) + " frames, before the " +
             std::to_string(h.frameLimit) + " asked for");
    // A file the job did not touch (it failed before creating its own) is
    // not its output.
    const FileStamp after = FileStamp::of(path);
    if (after.exists && !(run.result != 0 && after.same(before))) run.fileSize = after.size;
    return run;
}

// What each pass delivered, what the plug-in reported and wrote, and the
// result; the exit status.
int reportRun(const ExportOptions& o, const ExportHost& h, const RunResult& run, const PluginDebugTexts& texts,
              const std::string& path) {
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
    if (run.fileSize >= 0)
        std::printf("file:         %lld bytes in %.3f s, %.1f MB/s\n", static_cast<long long>(run.fileSize), run.elapsed,
                    run.elapsed > 0 ? run.fileSize / 1e6 / run.elapsed : 0.0);
    else
        std::printf("file:         none written, %.3f s\n", run.elapsed);
    printTimes(h, run.elapsed, run.fileSize);
    if (o.memory) printMemory();
    if (run.result != 0 && !((h.stopped || h.damaged()) && run.result == 2))
        printFailure(texts, run.textsBefore, o.output, path);
    if (h.stopped)
        std::printf("stopped:      by %s after %lld frames%s\n", stopCause().c_str(),
                    static_cast<long long>(h.framesDelivered),
                    run.result == 0 ? "; the plug-in finished the file" : "");
    std::printf("result %d: %s\n", run.result, resultMeaning(run.result, h.stopped, h.damaged(), h.framesDelivered).c_str());
    std::fflush(stdout);
    // Damaged input is an error, though the frames before it are in the
    // file; a job the plug-in failed keeps its own status.
    if (h.damaged() && !h.stopped) {
        const int status = fail(h.video && !h.video->damage.empty() ? h.video->damage : h.audio->damage);
        if (run.result == 0 || run.result == 2) return status;
    }
    return exitStatus(run.result, h.stopped);
}

int runExport(CommandContext& c) {
    ExportOptions o;
    const std::string problem = parseExportOptions(c.args, o);
    if (!problem.empty()) return usageError(c, problem);
    if (isStandardInput(o.videoFile) && isStandardInput(o.wavFile))
        return usageError(c, "--" + o.videoKind + " " + o.videoFile + " and --wav " + o.wavFile +
                                 " cannot both read standard input");
    std::string error;
    const bool stdinIsSource = isStandardInput(o.videoFile) || isStandardInput(o.wavFile);
    if (!outputWritable(o.output, c.overwrite, stdinIsSource, error)) return fail(error);

    Sources sources;
    if (!prepareSources(o, sources, error)) return fail(error);
    ExportHost h;
    // What prepareJob refuses (no frame, too many) follows from the options
    // alone.
    if (!prepareJob(o, sources, h, error)) return usageError(c, error);
    const std::string path = windowsPath(o.output);
    JobRecords records;
    if (!records.build(h, path, o.twoPass)) return fail("the output path is too long for the job record");

    PluginDebugTexts debugTexts(o.verbose);
    Session s;
    if (!s.open(c.dllPath)) return fail(s.error());
    if (!applySettings(s, o, debugTexts, error)) return fail(error);
    if (!negotiateFormats(s, o, sources, error) || !prepareJob(o, sources, h, error)) return fail(error);
    if (!records.build(h, path, o.twoPass)) return fail("the output path is too long for the job record");
    printPlan(s, o, sources, h);
    const RunResult run = runJob(s, o, records, path, debugTexts, h);
    return reportRun(o, h, run, debugTexts, path);
}

struct Registration {
    Registration() {
        static CommandRegistrar r({"export", "runs one export job through the plug-in, as a host does, from avihost's sources",
                                   exportUsage().c_str(), runExport});
    }
} registration;

} // namespace
