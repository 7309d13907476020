// A host for job tests: builds the job record and stream definitions byte by
// byte, answers the plug-in's reads from the built-in pattern and tone, and
// records every read and report in the order they came.
#pragma once

#include "common/RiffReader.h"
#include "common/TempPath.h"
#include "plugin/HostRecords.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct HostEvent {
    enum Kind { ReadVideo, ReadAudio, FrameReport, AudioReport, Progress, Other };
    Kind kind = Other;
    int32_t streamId = 0;
    uint32_t sizeWord = 0;  // word 0 of the record as the plug-in passed it
    int32_t wanted = 0;     // AudioRequest
    uint32_t bytes = 0;     // delivered (reads) or reported (reports)
    uint32_t keyFrame = 0, zero1 = 0, zero2 = 0;  // FrameReport words 1, 2 and 4
    uint64_t position = 0;  // ProgressReport
    int32_t answer = 0;     // what the host answered a read
};

// A file name in the Wine temp folder, unique per call; removed by the dtor.
class TestHost {
public:
    TestHost() = default;
    // A job that writes to out.
    explicit TestHost(const TempPath& out) : path(out.path()) {}

    // The job.
    bool video = true, audio = true;
    int32_t layout = 4, width = 16, height = 8, rate = 30000, scale = 1001;
    int32_t channels = 2, samplesPerSec = 48000, bitsPerSample = 16;
    int32_t videoId = 7, audioId = 9;
    uint32_t frames = 3;
    bool twoPass = false;
    std::string path;
    // Extra stream definitions of other types, placed before the real ones.
    std::vector<uint32_t> extraTypes;

    // Answers.
    int32_t firstVideoAnswer = 0;  // nonzero: the first video read answers this
    int32_t videoEndAnswer = 1;    // after the last frame of the export
    int32_t analysisEndAnswer = 5; // after the last frame of the analysis pass
    // Sample frames delivered for a request; default: what was wanted (0 for
    // 0 or less).
    std::function<int64_t(int32_t wanted)> audioFrames;
    // After this many audio reads the host answers audioEndAnswer.
    int64_t audioReadLimit = -1;
    int32_t audioEndAnswer = 1;
    // The audio read with this number (from 1) throws std::runtime_error
    // "host gave up" through the plug-in's frames; 0: none does.
    int64_t throwingAudioRead = 0;
    // The same for the video read with this number (from 1).
    int64_t throwingVideoRead = 0;
    // The video read with this number (from 1, the analysis pass's reads
    // included) answers 0 without setting the frame's address; 0: none.
    int64_t videoReadWithoutAddress = 0;
    // The audio read with this number (from 1) answers 0 and sets neither
    // address nor byte count (Nothing), or only the byte count (BytesOnly).
    enum class AudioWithout { Nothing, BytesOnly };
    int64_t audioReadWithoutAddress = 0;
    AudioWithout audioReadLeaves = AudioWithout::Nothing;

    // What happened.
    std::vector<HostEvent> events;
    std::vector<uint8_t> pcm;  // every PCM byte delivered, in order
    uint64_t sampleFramesDelivered = 0;
    uint32_t analysisFrames = 0;

    // Runs FLOUT_COMPILE on the plug-in's one PluginApp.
    int32_t run();
    size_t count(HostEvent::Kind kind) const;
    std::vector<HostEvent> only(HostEvent::Kind kind) const;

    // Frame n as this host delivers it.
    std::vector<uint8_t> hostFrame(uint32_t n) const;

    static int32_t __cdecl readProc(void* context, int32_t id, void* request);
    static int32_t __cdecl reportProc(void* context, int32_t id, void* report);

private:
    int32_t readVideo(void* request);
    int32_t readAudio(void* request);

    std::vector<uint8_t> frameBuffer, audioBuffer;
    uint32_t framePosition = 0;
    bool analysing = false;
    bool firstRead = true;
    int64_t audioReads = 0;
    int64_t videoReads = 0;
};

// An exported file read back by its structure.
struct ParsedFile {
    explicit ParsedFile(const std::string& path) : source(path), reader(source), avi(reader) {}
    riff::FileSource source;
    riff::Reader reader;
    riff::AviFile avi;

    // The data chunks with this id, in file order.
    std::vector<const riff::Chunk*> chunks(uint32_t id) const;
    // Their data, one after another.
    std::vector<uint8_t> bytes(uint32_t id) const;
};

// Whether no handle holds the file any more: it opens without sharing.
bool fileClosed(const std::string& path);

// Texts sent to the debugger output while an instance lives.
class DebugTexts {
public:
    DebugTexts();
    ~DebugTexts();
    std::vector<std::string> texts;
    bool contains(const std::string& text) const;
};
