// What the user chose for the next export, and the settings blob in which the
// host keeps that choice and every codec's saved states between runs.
#pragma once

#include "video/VideoCodecEntry.h"

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstdint>
#include <vector>

struct OutputSelection {
    VideoCodecEntry video;
    std::vector<uint8_t> audioFormatBytes;
    uint32_t audioDriverId = 0;
    // The allCodecs entry that video was copied from, or -1: video follows
    // that entry's handle, layouts and states.
    int32_t videoEntry = -1;

    // The driver as the ACM names it; the settings blob keeps it as a word.
    HACMDRIVERID audioDriver() const {
        return reinterpret_cast<HACMDRIVERID>(static_cast<uintptr_t>(audioDriverId));
    }
    void setAudioDriver(HACMDRIVERID id) {
        audioDriverId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id));
    }
};

namespace settingsblob {
// The memory of a new blob (null when there is none); tests replace it.
using Allocate = uint8_t* (*)(size_t bytes);
extern Allocate allocate;
} // namespace settingsblob

class SettingsBlobHolder {
public:
    static constexpr uint32_t kTag = 0x00106600;

    SettingsBlobHolder() = default;
    virtual ~SettingsBlobHolder() = default;
    SettingsBlobHolder(const SettingsBlobHolder&) = delete;
    SettingsBlobHolder& operator=(const SettingsBlobHolder&) = delete;

    // False, with null and 0, when the blob cannot be built; the blob built
    // before stays held and valid.
    bool buildSettings(const uint8_t** blobOut, uint32_t* sizeOut, uint32_t videoFourcc,
                       uint32_t audioDriverId, const std::vector<uint8_t>& audioFormat,
                       const std::vector<VideoCodecEntry>& codecs);
    // Accepts the blob or changes nothing; never reads past size. Records
    // pair with the entries of their FourCC in the order recordEntries gives.
    bool applySettings(const uint8_t* blob, uint32_t size, uint32_t* videoFourcc,
                       uint32_t* audioDriverId, std::vector<uint8_t>& audioFormat,
                       std::vector<VideoCodecEntry>& codecs);

    // The entries of codecs with that FourCC in the order its records pair
    // with them: those that accept a layout (the ones written), then the
    // others.
    static std::vector<size_t> recordEntries(const std::vector<VideoCodecEntry>& codecs, uint32_t fourcc);

    std::unique_ptr<uint8_t[]> blob;
    uint32_t blobSize = 0;
};
