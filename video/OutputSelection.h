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

    // The driver as the ACM names it; the settings blob keeps it as a word.
    HACMDRIVERID audioDriver() const {
        return reinterpret_cast<HACMDRIVERID>(static_cast<uintptr_t>(audioDriverId));
    }
    void setAudioDriver(HACMDRIVERID id) {
        audioDriverId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id));
    }
};

class SettingsBlobHolder {
public:
    static constexpr uint32_t kTag = 0x00106600;

    SettingsBlobHolder() = default;
    virtual ~SettingsBlobHolder() = default;
    SettingsBlobHolder(const SettingsBlobHolder&) = delete;
    SettingsBlobHolder& operator=(const SettingsBlobHolder&) = delete;

    bool buildSettings(const uint8_t** blobOut, uint32_t* sizeOut, uint32_t videoFourcc,
                       uint32_t audioDriverId, const std::vector<uint8_t>& audioFormat,
                       const std::vector<VideoCodecEntry>& codecs);
    // Accepts the blob or changes nothing; never reads past size.
    bool applySettings(const uint8_t* blob, uint32_t size, uint32_t* videoFourcc,
                       uint32_t* audioDriverId, std::vector<uint8_t>& audioFormat,
                       std::vector<VideoCodecEntry>& codecs);

    std::unique_ptr<uint8_t[]> blob;
    uint32_t blobSize = 0;
};
