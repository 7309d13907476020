// avihost's side of one export job: the job record with its stream
// definitions, and the read and report callbacks that feed the plug-in from
// the sources and count what it reports. The time spent in the callbacks is
// the host's; the rest of the job's time is the plug-in's own.
#pragma once

#include "host/source.h"

#include "plugin/HostRecords.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Seconds on the performance counter.
double seconds();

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

    // What the plug-in reported; the progress line reads the first two from
    // its own thread.
    std::atomic<int64_t> framesReported{0}, position{0};
    int64_t keyFrames = 0, videoBytes = 0, audioBytes = 0, audioReports = 0;
    int64_t analysisFrames = 0;
    // The job asked for two passes, but the plug-in wrote from the first
    // frames on (it runs one pass without a codec).
    bool onePassRun = false;
    // A Ctrl-C ended the video (or stopped the analysis pass).
    bool stopped = false;

    // Seconds inside the callbacks: reading video, reading audio, reports.
    double videoSeconds = 0, audioSeconds = 0, reportSeconds = 0;

    double start = 0;
    int64_t audioReads = 0;

    // Sizes the audio buffer for the source: up to a second per request.
    void prepareAudio();
    int32_t read(int32_t id, void* request);
    void report(int32_t id, const void* record);
    // The progress line: frames, MB written, speed, and the time left or,
    // for the last line, taken.
    std::string progressText(bool last) const;
    double hostSeconds() const { return videoSeconds + audioSeconds + reportSeconds; }
    // Whether the reading met damaged input, which ends the export there.
    bool damaged() const { return (video && !video->damage.empty()) || (audio && !audio->damage.empty()); }

private:
    void rewind();
    int32_t readVideo(void* request);
    int32_t readAudio(void* request);
    void noteReport(int32_t id, const void* record);
};

// The progress line while an object lives, drawn twice a second by a thread
// of its own from what the reports counted, so that the export never waits
// for the terminal; the destructor leaves the last state as a line.
class ProgressLine {
public:
    explicit ProgressLine(const ExportHost& host);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

private:
    static unsigned long __stdcall run(void* self);
    const ExportHost& host;
    void* stopEvent = nullptr;
    void* thread = nullptr;
};

// The job record and its stream definitions, byte by byte.
struct JobRecords {
    uint8_t job[host::job::kSize] = {};
    uint8_t videoDef[host::streamdef::kSize] = {};
    uint8_t audioDef[host::streamdef::kSize] = {};
    uint32_t streamTable[2] = {};

    // False when the path does not fit the record.
    bool build(ExportHost& h, const std::string& path, bool twoPass);
};
