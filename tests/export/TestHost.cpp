/*
 * Plays the host's side of an export. run lays out the job record in local byte arrays, resets the
 * per-run counters and calls Compile, which comes back through readProc and reportProc with the
 * object as context. Reads are routed by stream id to readVideo or readAudio, which render into
 * buffers the object owns and put the buffer's address into the request. A callback that returns
 * leaves one entry in events, so tests judge order and counts from that list. events, pcm and
 * sampleFramesDelivered are not reset by run and add up over several runs.
 */
#include "TestHost.h"

#include "errors/DebugOutput.h"
#include "host/source_pattern.h"
#include "plugin/PluginApp.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

int32_t TestHost::run() {
    uint8_t job[host::job::kSize] = {};
    uint8_t videoDef[host::streamdef::kSize] = {};
    uint8_t audioDef[host::streamdef::kSize] = {};
    // Each definition gets its full size here, so the addresses taken below stay valid until
    // Compile returns.
    std::vector<std::vector<uint8_t>> extras(extraTypes.size(), std::vector<uint8_t>(host::streamdef::kSize));
    std::vector<uint32_t> table;

    // One extra type with both real streams gives a count of 3, with the video at index 1 and the
    // audio at index 2.
    for (size_t i = 0; i < extraTypes.size(); ++i) {
        le::put32(extras[i].data(), host::streamdef::kType, extraTypes[i]);
        table.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(extras[i].data())));
    }
    if (video) {
        le::put32(videoDef, host::streamdef::kType, 0);
        le::put32(videoDef, host::streamdef::kId, static_cast<uint32_t>(videoId));
        le::put32(videoDef, host::streamdef::kWidth, static_cast<uint32_t>(width));
        le::put32(videoDef, host::streamdef::kHeight, static_cast<uint32_t>(height));
        le::put32(videoDef, host::streamdef::kLayout, static_cast<uint32_t>(layout));
        le::put32(videoDef, host::streamdef::kRate, static_cast<uint32_t>(rate));
        le::put32(videoDef, host::streamdef::kScale, static_cast<uint32_t>(scale));
        table.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(videoDef)));
    }
    if (audio) {
        le::put32(audioDef, host::streamdef::kType, 1);
        le::put32(audioDef, host::streamdef::kId, static_cast<uint32_t>(audioId));
        le::put32(audioDef, host::streamdef::kChannels, static_cast<uint32_t>(channels));
        le::put32(audioDef, host::streamdef::kSamplesPerSec, static_cast<uint32_t>(samplesPerSec));
        le::put32(audioDef, host::streamdef::kBitsPerSample, static_cast<uint32_t>(bitsPerSample));
        table.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(audioDef)));
    }
    le::putPtr(job, host::job::kContext, this);
    le::put32(job, host::job::kStreamCount, static_cast<uint32_t>(table.size()));
    le::putPtr(job, host::job::kStreams, table.data());
    le::put32(job, host::job::kTwoPass, twoPass ? 1 : 0);
    // The terminating zero is copied along: a path of 20 characters copies 21 bytes. The field's
    // size is the upper limit.
    std::memcpy(job + host::job::kPath, path.c_str(), std::min<size_t>(path.size() + 1, host::job::kPathSize));
    le::putPtr(job, host::job::kReadProc, reinterpret_cast<const void*>(&TestHost::readProc));
    le::putPtr(job, host::job::kReportProc, reinterpret_cast<const void*>(&TestHost::reportProc));

    // Above 256 MiB (1 << 28) the buffer stays empty, so a job with huge dimensions can be passed
    // to Compile without that allocation.
    const uint64_t frameBytes = hostFrameBytes(layout, width, height);
    frameBuffer.assign(frameBytes > (1u << 28) ? 0 : static_cast<size_t>(frameBytes), 0);
    // These must be set before Compile, because the callbacks that use them run inside it.
    analysing = twoPass;
    framePosition = 0;
    firstRead = true;
    audioReads = 0;
    videoReads = 0;
    return theApp().Compile(job);
}

// Renders into a buffer of its own with the same pattern call as readVideo, so it neither moves
// framePosition nor touches the frame last delivered.
std::vector<uint8_t> TestHost::hostFrame(uint32_t n) const {
    std::vector<uint8_t> out(static_cast<size_t>(hostFrameBytes(layout, width, height)));
    pattern::renderHostFrame(layout, width, height, n, out.data());
    return out;
}

int32_t TestHost::readVideo(void* request) {
    HostEvent e;
    e.kind = HostEvent::ReadVideo;
    e.streamId = videoId;
    e.sizeWord = le::u32(request, 0);
    // This answer uses up no frame and is not counted in videoReads: the next read is number 1 and
    // can still deliver frame 0.
    if (firstRead && firstVideoAnswer != 0) {
        firstRead = false;
        e.answer = firstVideoAnswer;
        events.push_back(e);
        return e.answer;
    }
    firstRead = false;
    // Numbers run on across both passes. The count is at least 1 here, so the default 0 never
    // matches. The throw comes before the event is stored, so a throwing read is missing from
    // events.
    if (++videoReads == throwingVideoRead) throw std::runtime_error("host gave up");
    if (videoReads == videoReadWithoutAddress) {
        events.push_back(e);
        return 0;
    }
    // With frames at 3, three reads deliver frames 0 to 2 and the fourth ends the pass.
    if (framePosition >= frames) {
        // The last frame is the host's no longer: what still reads it
        // reads this.
        std::fill(frameBuffer.begin(), frameBuffer.end(), static_cast<uint8_t>(0xEE));
        // Rewinding makes the export pass start at frame 0 again; with analysing cleared, its end
        // gets videoEndAnswer.
        if (analysing) {
            analysing = false;
            analysisFrames = framePosition;
            framePosition = 0;
            e.answer = analysisEndAnswer;
        } else {
            e.answer = videoEndAnswer;
        }
        events.push_back(e);
        return e.answer;
    }
    pattern::renderHostFrame(layout, width, height, framePosition++, frameBuffer.data());
    // The plug-in gets the address of the one shared buffer, so a frame's pixels last only until
    // the next read renders over them or fills them with 0xEE.
    le::putPtr(request, host::frame_request::kPixels, frameBuffer.data());
    e.bytes = static_cast<uint32_t>(frameBuffer.size());
    events.push_back(e);
    return 0;
}

int32_t TestHost::readAudio(void* request) {
    HostEvent e;
    e.kind = HostEvent::ReadAudio;
    e.streamId = audioId;
    e.sizeWord = le::u32(request, 0);
    e.wanted = le::i32(request, host::audio_request::kWanted);
    // Checked before counting: a limit of 2 lets two reads through and ends the third and later
    // ones. A negative limit means none.
    if (audioReadLimit >= 0 && audioReads >= audioReadLimit) {
        e.answer = audioEndAnswer;
        events.push_back(e);
        return e.answer;
    }
    ++audioReads;
    if (audioReads == throwingAudioRead) throw std::runtime_error("host gave up");
    if (audioReads == audioReadWithoutAddress) {
        if (audioReadLeaves == AudioWithout::BytesOnly) le::put32(request, host::audio_request::kBytes, 4096);
        events.push_back(e);
        return 0;
    }
    // A test's audioFrames may give more or less than was wanted; without it, negative requests
    // count as 0.
    int64_t n = audioFrames ? audioFrames(e.wanted) : std::max<int32_t>(e.wanted, 0);
    // Bytes per sample frame: 2 channels of 16 bits make 4, so 480 sample frames fill 1920 bytes.
    const uint32_t block = static_cast<uint32_t>(channels * (bitsPerSample / 8));
    audioBuffer.assign(static_cast<size_t>(n) * block, 0);
    // The tone starts at the count delivered so far, so consecutive reads join without a break;
    // the count may only advance afterwards.
    pattern::renderTone(samplesPerSec, channels, bitsPerSample, sampleFramesDelivered, static_cast<uint32_t>(n),
                        audioBuffer.data());
    sampleFramesDelivered += static_cast<uint64_t>(n);
    pcm.insert(pcm.end(), audioBuffer.begin(), audioBuffer.end());
    le::putPtr(request, host::audio_request::kData, audioBuffer.data());
    le::put32(request, host::audio_request::kBytes, static_cast<uint32_t>(audioBuffer.size()));
    e.bytes = static_cast<uint32_t>(audioBuffer.size());
    events.push_back(e);
    return 0;
}

// A stream that is switched off does not match even if its id does. Its reads, like those of
// unknown ids, are stored as Other and answered 1.
int32_t __cdecl TestHost::readProc(void* context, int32_t id, void* request) {
    TestHost* h = static_cast<TestHost*>(context);
    if (h->video && id == h->videoId) return h->readVideo(request);
    if (h->audio && id == h->audioId) return h->readAudio(request);
    HostEvent e;
    e.streamId = id;
    h->events.push_back(e);
    return 1;
}

// Copies the fields out at once, since the record belongs to the caller. Ids that match nothing
// are stored as Other.
int32_t __cdecl TestHost::reportProc(void* context, int32_t id, void* report) {
    TestHost* h = static_cast<TestHost*>(context);
    HostEvent e;
    e.streamId = id;
    if (id == host::PROGRESS_STREAM_ID) {
        e.kind = HostEvent::Progress;
        e.sizeWord = le::u32(report, 0);
        e.zero1 = le::u32(report, 4);
        e.position = le::u64(report, host::progress_report::kPositionLow);
    } else if (id == h->videoId) {
        e.kind = HostEvent::FrameReport;
        e.sizeWord = le::u32(report, 0);
        e.zero1 = le::u32(report, host::frame_report::kZero1);
        e.keyFrame = le::u32(report, host::frame_report::kKeyFrame);
        e.bytes = le::u32(report, host::frame_report::kBytes);
        e.zero2 = le::u32(report, host::frame_report::kZero2);
    } else if (id == h->audioId) {
        e.kind = HostEvent::AudioReport;
        e.sizeWord = le::u32(report, 0);
        e.bytes = le::u32(report, host::audio_report::kBytes);
    }
    h->events.push_back(e);
    return 0;
}

size_t TestHost::count(HostEvent::Kind kind) const {
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [kind](const HostEvent& e) { return e.kind == kind; }));
}

std::vector<HostEvent> TestHost::only(HostEvent::Kind kind) const {
    std::vector<HostEvent> out;
    for (const HostEvent& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::vector<const riff::Chunk*> ParsedFile::chunks(uint32_t id) const {
    std::vector<const riff::Chunk*> out;
    for (const riff::Chunk* c : avi.dataChunks())
        if (c->id == id) out.push_back(c);
    return out;
}

std::vector<uint8_t> ParsedFile::bytes(uint32_t id) const {
    std::vector<uint8_t> out;
    for (const riff::Chunk* c : chunks(id)) {
        const std::vector<uint8_t> d = reader.data(*c);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// Share mode 0 makes the open fail while another handle is open. A file that does not exist gives
// false too.
bool fileClosed(const std::string& path) {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

namespace {
void collect(const char* text, void* context) { static_cast<DebugTexts*>(context)->texts.push_back(text); }
} // namespace

// The sink holds this object's address, and the destructor clears it without putting back an
// earlier one, so instances should not overlap.
DebugTexts::DebugTexts() { setDebugSink(collect, this); }
DebugTexts::~DebugTexts() { setDebugSink(nullptr, nullptr); }

// Compares whole texts, not parts: a text sent with a newline at its end must be given with it.
bool DebugTexts::contains(const std::string& text) const {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}
