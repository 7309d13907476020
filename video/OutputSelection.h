// What the user chose for the next export: a codec of the catalogue (held
// once, as its allCodecs entry), or uncompressed video, and one audio format
// with the driver it came from.
#pragma once

#include "video/CodecCatalogue.h"
#include "video/SettingsBlob.h"  // the blob that keeps the selection between runs

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstdint>
#include <vector>

class AudioCatalogue;

struct OutputSelection {
    // The allCodecs entry of the chosen codec; -1 for uncompressed video.
    int32_t codec = -1;
    // Whether video was chosen at all: before any choice the selection
    // reports no input layouts.
    bool videoChosen = false;
    // The chosen format's bytes (WAVEFORMATEX and extra bytes); empty for PCM.
    std::vector<uint8_t> audioFormatBytes;
    uint32_t audioDriverId = 0;

    void chooseCodec(int entry) {
        codec = entry;
        videoChosen = true;
    }
    void chooseUncompressed() {
        codec = -1;
        videoChosen = true;
    }
    bool compressed() const { return codec >= 0; }

    // The driver as the ACM names it; the settings blob keeps it as a word.
    HACMDRIVERID audioDriver() const {
        return reinterpret_cast<HACMDRIVERID>(static_cast<uintptr_t>(audioDriverId));
    }
    void setAudioDriver(HACMDRIVERID id) {
        audioDriverId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id));
    }
};

// Uncompressed video, once chosen, takes 24-bit RGB and YUY2.
constexpr uint32_t kUncompressedLayouts = LAYOUT_RGB | LAYOUT_YUY2;

// The chosen codec's catalogue entry, or null for uncompressed video.
const VideoCodecEntry* chosenCodec(const OutputSelection& selection, const CodecCatalogue& codecs);
// The FourCC of the choice: the codec's, or 0 for uncompressed video.
uint32_t chosenFourcc(const OutputSelection& selection, const CodecCatalogue& codecs);
// The input layouts the choice takes, as QUERY_VIDEODESC reports them.
uint32_t chosenLayouts(const OutputSelection& selection, const CodecCatalogue& codecs);
// The usable row of the chosen codec; -1 for uncompressed video or a codec
// that is not usable. The listing, the description and the dialog mark it.
int chosenVideoRow(const OutputSelection& selection, const CodecCatalogue& codecs);
// The catalogue entry and format of the chosen audio format; false for
// uncompressed audio or a format no driver of the catalogue offers.
bool chosenAudioFormat(const OutputSelection& selection, const AudioCatalogue& formats, int* entry, int* format);
// An ACM driver identifier is an address inside this process, so the one a
// settings blob carries from an earlier run may name no driver now, or,
// once the installed drivers have changed, another driver. A stored format
// that the driver it names does not offer, and that a driver of the
// catalogue offers byte for byte, is taken to come from that driver.
void resolveAudioDriver(OutputSelection& selection, const AudioCatalogue& formats);
