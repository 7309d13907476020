#include "host/ExportHost.h"

#include "host/Console.h"
#include "host/ConsoleStop.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

double seconds() {
    // The counter's frequency is fixed while the system runs, so one query is enough.
    static const LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

namespace {

// Adds the time of its scope to a counter.
class Timed {
public:
    explicit Timed(double& total) : total(total), begin(seconds()) {}
    ~Timed() { total += seconds() - begin; }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    double& total;
    double begin;
};

// What a read answers: 0 the request is filled, nonzero ends the loop; in
// the analysis pass 5 completes the pass (the frames then come again from the
// first) and 2 stops the job.
constexpr int32_t kReadMore = 0, kReadEnd = 1, kReadStopJob = 2, kReadPassComplete = 5;

} // namespace

void ExportHost::prepareAudio() {
    if (!audio) return;
    // One second of audio is the most a single read delivers: at 48000 Hz and 4 bytes per sample
    // frame the buffer holds 192000 bytes.
    audioCapacity = static_cast<uint32_t>(audio->rate);
    audioBuffer.resize(static_cast<size_t>(audioCapacity) * audio->blockAlign());
}

// The delivered counts go back with the sources because the frame and audio limits are measured
// against them; otherwise the second pass would start with its limit used up.
void ExportHost::rewind() {
    video->rewind();
    if (audio) audio->rewind();
    framesDelivered = 0;
    audioDelivered = 0;
}

int32_t ExportHost::read(int32_t id, void* request) {
    if (video && id == videoId) {
        Timed t(videoSeconds);
        return readVideo(request);
    }
    if (audio && id == audioId) {
        Timed t(audioSeconds);
        return readAudio(request);
    }
    // An id that belongs to no present source ends its loop rather than leaving the request
    // unfilled.
    return kReadEnd;
}

int32_t ExportHost::readVideo(void* request) {
    if (stopRequested()) {
        // As a host does when the user stops an export: the video ends here
        // and the plug-in finishes the file; in the analysis pass the job
        // stops before a file exists.
        stopped = true;
        return analysisPending ? kReadStopJob : kReadEnd;
    }
    const uint8_t* pixels = nullptr;
    // A file known to end inside a frame is read on past its whole frames
    // when the export takes them all: the reading then meets the cut.
    const bool toTheCut = frameLimit >= 0 && frameLimit == video->frameCount && !video->truncation.empty();
    if ((frameLimit < 0 || framesDelivered < frameLimit || toTheCut) && !damaged()) pixels = video->next();
    if (pixels && frameLimit >= 0 && framesDelivered >= frameLimit) pixels = nullptr;
    if (!pixels && damaged()) {
        // The frames before damaged input are finished into the file; in
        // the analysis pass no file exists yet, and the job stops.
        return analysisPending ? kReadStopJob : kReadEnd;
    }
    if (!pixels) {
        // The analysis pass reads no audio and reports nothing; a job that
        // did is the export itself.
        if (analysisPending && (framesReported > 0 || audioReads > 0)) {
            analysisPending = false;
            onePassRun = true;
        }
        if (analysisPending) {
            analysisPending = false;
            analysisFrames = framesDelivered;
            rewind();
            return kReadPassComplete;
        }
        return kReadEnd;
    }
    ++framesDelivered;
    le::putPtr(request, host::frame_request::kPixels, pixels);
    return kReadMore;
}

int32_t ExportHost::readAudio(void* request) {
    ++audioReads;
    const int32_t wanted = le::i32(request, host::audio_request::kWanted);
    int64_t n = wanted > 0 ? wanted : 0;
    if (n > audioCapacity) n = audioCapacity;
    // With 96000 of 100000 sample frames delivered, a request for 48000 is cut to 4000.
    if (audioLimit >= 0 && n > audioLimit - audioDelivered) n = audioLimit - audioDelivered;
    uint32_t got = n > 0 ? audio->read(audioBuffer.data(), static_cast<uint32_t>(n)) : 0;
    audioDelivered += got;
    // The end of the audio is not the end of the job: the video decides
    // that, so an exhausted source answers with no bytes.
    le::putPtr(request, host::audio_request::kData, audioBuffer.data());
    // The source counts in sample frames, the request in bytes: 4000 frames of 4 bytes are 16000.
    le::put32(request, host::audio_request::kBytes, got * audio->blockAlign());
    // Without video the audio has to end the job itself. A request for nothing also gets nothing,
    // so it is not taken for the end.
    if (!video && got == 0 && wanted > 0) return kReadEnd;
    return kReadMore;
}

void ExportHost::report(int32_t id, const void* record) {
    Timed t(reportSeconds);
    noteReport(id, record);
}

void ExportHost::noteReport(int32_t id, const void* r) {
    if (id == host::PROGRESS_STREAM_ID) {
        // Read as one 64-bit value starting at the low half, so positions beyond 4 GB stay whole.
        position = static_cast<int64_t>(le::u64(r, host::progress_report::kPositionLow));
    } else if (id == videoId && video) {
        ++framesReported;
        // The field is a flag; any nonzero value counts as one key frame.
        keyFrames += le::u32(r, host::frame_report::kKeyFrame) ? 1 : 0;
        videoBytes += le::u32(r, host::frame_report::kBytes);
    } else if (id == audioId && audio) {
        ++audioReports;
        audioBytes += le::u32(r, host::audio_report::kBytes);
    }
}

std::string ExportHost::progressText(bool last) const {
    const double elapsed = seconds() - start;
    const int64_t frames = framesReported;
    // The guard avoids dividing by zero when no time has passed yet.
    const double fps = elapsed > 0 ? frames / elapsed : 0;
    char text[128];
    int n = std::snprintf(text, sizeof text, "%lld frames, %.1f MB written, %.1f fps",
                          static_cast<long long>(frames), static_cast<double>(position) / 1e6, fps);
    if (last) {
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %.1f s", elapsed);
    } else if (frameLimit >= 0 && fps > 0) {
        // With a limit of 300, 100 frames reported and 25 fps, this gives 8 seconds. Reports
        // beyond the limit would make it negative, which is printed as 0.
        const double rest = static_cast<double>(frameLimit - frames) / fps;
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %.0f s left", rest < 0 ? 0 : rest);
    }
    return text;
}

ProgressLine::ProgressLine(const ExportHost& h) : host(h) {
    if (!progressShown()) return;
    // The event must exist before the thread starts, since the thread waits on it at once. It is
    // manual-reset and starts unsignalled.
    stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent) thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
}

ProgressLine::~ProgressLine() {
    if (thread) {
        SetEvent(stopEvent);
        // Waiting here keeps the thread from drawing over the final line, and from using this
        // object or the event after they are gone.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        endProgress(host.progressText(true));
    }
    if (stopEvent) CloseHandle(stopEvent);
}

unsigned long __stdcall ProgressLine::run(void* self) {
    // Twice a second is enough for a person.
    constexpr DWORD kIntervalMs = 500;
    // The wait serves as both timer and stop signal: a timeout draws, any other result ends the
    // thread.
    const ProgressLine& line = *static_cast<const ProgressLine*>(self);
    while (WaitForSingleObject(line.stopEvent, kIntervalMs) == WAIT_TIMEOUT) showProgress(line.host.progressText(false));
    return 0;
}

namespace {

int32_t __cdecl readProc(void* context, int32_t id, void* request) {
    // The context is the ExportHost address that build stored in the job.
    return static_cast<ExportHost*>(context)->read(id, request);
}

int32_t __cdecl reportProc(void* context, int32_t id, void* report) {
    static_cast<ExportHost*>(context)->report(id, report);
    return 0;
}

} // namespace

bool JobRecords::build(ExportHost& h, const std::string& path, bool twoPass) {
    // The path needs room for its terminating zero, so a length equal to kPathSize is already too
    // long.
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
        // Entries are 4-byte pointers packed without gaps: with both sources video sits at offset
        // 0 and audio at 4, while audio alone takes offset 0.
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
    // The job holds addresses of the host and of this object's own arrays, so both must stay in
    // place while the job is in use.
    le::putPtr(job, host::job::kContext, &h);
    le::put32(job, host::job::kStreamCount, count);
    le::putPtr(job, host::job::kStreams, streamTable);
    le::put32(job, host::job::kTwoPass, twoPass ? 1 : 0);
    std::memcpy(job + host::job::kPath, path.c_str(), path.size() + 1);
    le::putPtr(job, host::job::kReadProc, reinterpret_cast<const void*>(&readProc));
    le::putPtr(job, host::job::kReportProc, reinterpret_cast<const void*>(&reportProc));
    return true;
}
