// The records that cross the host boundary, by offset. All words are 32-bit
// little-endian and all pointers 32 bits; records are read and written through
// common/LittleEndian.h, never by casting a structure onto the host's bytes.
#pragma once

#include "common/LittleEndian.h"

#include <cstdint>

namespace host {

// Function codes of floutentry.
enum : int32_t {
    FLOUT_GETINFO = 0,
    FLOUT_SHUTDOWN = 1,
    FLOUT_COMPILE = 2,
    FLOUT_QUERY = 3,
    FLOUT_SETSTATE = 4,
    FLOUT_VIDEOCODECS = 5,
    FLOUT_AUDIOFORMATS = 6,
};

// FLOUT_QUERY sub-codes.
enum : int32_t {
    QUERY_VIDEODESC = 0,
    QUERY_AUDIODESC = 1,
    QUERY_STATE = 2,
    QUERY_EXTENSION = 3,
};

// PluginInfo, at least 272 bytes, owned by the host.
namespace info {
constexpr size_t kName = 0, kNameSize = 256, kId = 256, kWord1 = 260, kWord2 = 264, kWord3 = 268;
constexpr size_t kSize = 272;
constexpr uint32_t kPluginId = 0x444D4C32;
} // namespace info

// HostJob, at least 1060 bytes, owned by the host.
namespace job {
constexpr size_t kContext = 0, kStreamCount = 4, kStreams = 8, kTwoPass = 24, kPath = 28,
                 kPathSize = 1024, kReadProc = 1052, kReportProc = 1056, kSize = 1060;
} // namespace job

// StreamDef, owned by the host.
namespace streamdef {
constexpr size_t kType = 4, kId = 8;
// Video (type 0).
constexpr size_t kWidth = 12, kHeight = 16, kLayout = 20, kRate = 24, kScale = 28;
// Audio (type 1).
constexpr size_t kChannels = 12, kSamplesPerSec = 16, kBitsPerSample = 20;
constexpr size_t kSize = 32;
constexpr uint32_t kTypeVideo = 0, kTypeAudio = 1;
} // namespace streamdef

// Callback records: sizes (written into word 0) and field offsets.
namespace frame_request { constexpr size_t kSize = 24, kPixels = 8; }
namespace audio_request { constexpr size_t kSize = 20, kData = 8, kBytes = 12, kWanted = 16; }
namespace frame_report { constexpr size_t kSize = 20, kZero1 = 4, kKeyFrame = 8, kBytes = 12, kZero2 = 16; }
namespace audio_report { constexpr size_t kSize = 8, kBytes = 4; }
namespace progress_report { constexpr size_t kSize = 16, kPositionLow = 8, kPositionHigh = 12; }

constexpr int32_t PROGRESS_STREAM_ID = static_cast<int32_t>(0xFFFF2000u);

using ReadProc = int32_t(__cdecl*)(void* context, int32_t streamId, void* request);
using ReportProc = int32_t(__cdecl*)(void* context, int32_t streamId, void* report);

// HostStringList: 16-byte record, 28-byte elements.
namespace strlist {
constexpr size_t kSize = 16, kBegin = 4, kEnd = 8, kCapacityEnd = 12;
constexpr size_t kElementSize = 28, kText = 4, kLength = 20, kCapacity = 24;
constexpr uint32_t kInPlaceCapacity = 15;
} // namespace strlist

// The host passes addresses in the 32-bit words obj and pos of floutentry.
inline void* wordPointer(int32_t word) { return reinterpret_cast<void*>(static_cast<uintptr_t>(word)); }

// A stream definition, decoded.
struct StreamDef {
    const void* address = nullptr;
    uint32_t type = 0;
    int32_t id = 0;
    // Video.
    int32_t width = 0, height = 0, layout = 0, rate = 0, scale = 0;
    // Audio.
    int32_t channels = 0, samplesPerSec = 0, bitsPerSample = 0;
};

inline StreamDef readStreamDef(const void* p) {
    StreamDef d;
    d.address = p;
    d.type = le::u32(p, streamdef::kType);
    d.id = le::i32(p, streamdef::kId);
    if (d.type == streamdef::kTypeVideo) {
        d.width = le::i32(p, streamdef::kWidth);
        d.height = le::i32(p, streamdef::kHeight);
        d.layout = le::i32(p, streamdef::kLayout);
        d.rate = le::i32(p, streamdef::kRate);
        d.scale = le::i32(p, streamdef::kScale);
    } else {
        d.channels = le::i32(p, streamdef::kChannels);
        d.samplesPerSec = le::i32(p, streamdef::kSamplesPerSec);
        d.bitsPerSample = le::i32(p, streamdef::kBitsPerSample);
    }
    return d;
}

// The job record, decoded (the path stays in the host's record).
struct HostJob {
    const void* address = nullptr;
    void* context = nullptr;
    uint32_t streamCount = 0;
    const void* streams = nullptr;  // array of streamCount 32-bit pointers
    uint32_t twoPass = 0;
    const char* path = nullptr;
    ReadProc readProc = nullptr;
    ReportProc reportProc = nullptr;

    const void* streamAt(uint32_t i) const { return le::ptr(streams, 4 * i); }
};

inline HostJob readHostJob(const void* p) {
    HostJob j;
    j.address = p;
    j.context = le::ptr(p, job::kContext);
    j.streamCount = le::u32(p, job::kStreamCount);
    j.streams = le::ptr(p, job::kStreams);
    j.twoPass = le::u32(p, job::kTwoPass);
    j.path = static_cast<const char*>(p) + job::kPath;
    j.readProc = reinterpret_cast<ReadProc>(le::ptr(p, job::kReadProc));
    j.reportProc = reinterpret_cast<ReportProc>(le::ptr(p, job::kReportProc));
    return j;
}

} // namespace host
