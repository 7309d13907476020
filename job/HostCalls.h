// The records of the host's two callbacks for one job, kept as bytes in the
// layout the host reads: the size word of each is written once, the fields
// the plug-in owns before every call.
#pragma once

#include "plugin/HostRecords.h"

#include <cstdint>

class HostCalls {
public:
    explicit HostCalls(const host::HostJob& job);

    // 0 with the frame's address set, or the host's nonzero end code. Raises
    // an error when the host answers 0 without an address.
    int32_t readFrame(int32_t streamId, const uint8_t** pixels);
    // 0 with the PCM bytes set, or the host's nonzero end code.
    int32_t readAudio(int32_t streamId, int32_t wanted, const uint8_t** data, uint32_t* bytes);
    void reportFrame(int32_t streamId, bool keyFrame, uint32_t bytes);
    void reportAudio(int32_t streamId, uint32_t bytes);
    void reportProgress(int64_t position);

private:
    const host::HostJob& job;
    uint8_t frameRequest[host::frame_request::kSize] = {};
    uint8_t audioRequest[host::audio_request::kSize] = {};
    uint8_t frameReport[host::frame_report::kSize] = {};
    uint8_t audioReport[host::audio_report::kSize] = {};
    uint8_t progressReport[host::progress_report::kSize] = {};
};

static_assert(host::frame_request::kSize == 24 && host::audio_request::kSize == 20 &&
                  host::frame_report::kSize == 20 && host::audio_report::kSize == 8 &&
                  host::progress_report::kSize == 16,
              "callback record sizes the host relies on");
static_assert(host::audio_request::kWanted + 4 <= host::audio_request::kSize &&
                  host::frame_report::kZero2 + 4 <= host::frame_report::kSize &&
                  host::progress_report::kPositionHigh + 4 <= host::progress_report::kSize,
              "every field lies inside its record");
