#include "job/HostCalls.h"

#include "errors/MyError.h"

namespace {

constexpr char kNoFrameError[] = "The host answered a frame read with 0 but gave no frame address";
constexpr char kNoAudioError[] = "The host answered an audio read with 0 and %u bytes but gave no address";

} // namespace

// Only a reference to the job is kept, so the job must outlive this object.
HostCalls::HostCalls(const host::HostJob& job) : job(job) {
    le::put32(frameRequest, 0, host::frame_request::kSize);
    le::put32(audioRequest, 0, host::audio_request::kSize);
    le::put32(frameReport, 0, host::frame_report::kSize);
    le::put32(audioReport, 0, host::audio_report::kSize);
    // The progress record carries only the position; its first two words
    // stay 0.
}

// The address is cleared before every read: a host that answers 0 without
// setting it would otherwise hand over the previous frame again, or nothing.
int32_t HostCalls::readFrame(int32_t streamId, const uint8_t** pixels) {
    le::putPtr(frameRequest, host::frame_request::kPixels, nullptr);
    const int32_t result = job.readProc(job.context, streamId, frameRequest);
    *pixels = static_cast<const uint8_t*>(le::ptr(frameRequest, host::frame_request::kPixels));
    if (result == 0 && !*pixels) throw MyError("%s", kNoFrameError);
    return result;
}

// Address and byte count are cleared too: a host that answers 0 without
// setting them gives no audio this time, not the previous block again.
int32_t HostCalls::readAudio(int32_t streamId, int32_t wanted, const uint8_t** data, uint32_t* bytes) {
    le::putPtr(audioRequest, host::audio_request::kData, nullptr);
    le::put32(audioRequest, host::audio_request::kBytes, 0);
    le::put32(audioRequest, host::audio_request::kWanted, static_cast<uint32_t>(wanted));
    const int32_t result = job.readProc(job.context, streamId, audioRequest);
    *data = static_cast<const uint8_t*>(le::ptr(audioRequest, host::audio_request::kData));
    *bytes = le::u32(audioRequest, host::audio_request::kBytes);
    if (result == 0 && *bytes != 0 && !*data) throw MyError(kNoAudioError, static_cast<unsigned>(*bytes));
    return result;
}

void HostCalls::reportFrame(int32_t streamId, bool keyFrame, uint32_t bytes) {
    le::put32(frameReport, host::frame_report::kZero1, 0);
    le::put32(frameReport, host::frame_report::kKeyFrame, keyFrame ? 1 : 0);
    le::put32(frameReport, host::frame_report::kBytes, bytes);
    le::put32(frameReport, host::frame_report::kZero2, 0);
    job.reportProc(job.context, streamId, frameReport);
}

void HostCalls::reportAudio(int32_t streamId, uint32_t bytes) {
    le::put32(audioReport, host::audio_report::kBytes, bytes);
    job.reportProc(job.context, streamId, audioReport);
}

void HostCalls::reportProgress(int64_t position) {
    // One 64-bit store fills both position words: 4294967298 gives low 2 and high 1.
    le::put64(progressReport, host::progress_report::kPositionLow, static_cast<uint64_t>(position));
    job.reportProc(job.context, host::PROGRESS_STREAM_ID, progressReport);
}
