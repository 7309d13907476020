// The settings blob: the output selection and the saved states of every
// usable codec in the byte form the host keeps between runs, and the holder
// that keeps the last blob handed out alive.
#pragma once

#include "video/CodecCatalogue.h"

#include <cstdint>
#include <memory>
#include <vector>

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

    // The blob of the choice and of the catalogue's usable codecs. False,
    // with null and 0, when the blob cannot be built; the blob built before
    // stays held and valid.
    bool buildSettings(const uint8_t** blobOut, uint32_t* sizeOut, uint32_t videoFourcc,
                       uint32_t audioDriverId, const std::vector<uint8_t>& audioFormat,
                       const CodecCatalogue& codecs);
    // Accepts the blob, or changes nothing when a size or count it states
    // does not fit the bytes present; never reads past size. The states of
    // its records go to the catalogue's entries, paired as recordEntries
    // gives.
    bool applySettings(const uint8_t* blob, uint32_t size, uint32_t* videoFourcc,
                       uint32_t* audioDriverId, std::vector<uint8_t>& audioFormat, CodecCatalogue& codecs);

    // The allCodecs entries of that FourCC in the order its records pair
    // with them: those that accept a layout (the ones written), then the
    // others.
    static std::vector<size_t> recordEntries(const CodecCatalogue& codecs, uint32_t fourcc);

    const uint8_t* data() const { return blob.get(); }
    uint32_t size() const { return blobSize; }

private:
    std::unique_ptr<uint8_t[]> blob;
    uint32_t blobSize = 0;
};
