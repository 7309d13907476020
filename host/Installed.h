// What the system itself has installed, asked directly of the Video
// Compression Manager and the Audio Compression Manager: the host needs it
// to turn the plug-in's listing rows (names and texts only) into the codec
// FourCCs and audio format bytes a settings blob carries, and to tell the
// user about codecs and drivers the listings leave out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct InstalledCodec {
    uint32_t fourcc = 0;
    std::string name, description, driver;
    uint32_t layouts = 0;  // the host layouts it compresses at 640 x 480
    bool configurable = false;
    long stateSize = 0;
};

// Every video codec that opens for compression, in the VCM's order.
std::vector<InstalledCodec> installedCodecs();

// One format an ACM driver offers, with the texts the plug-in's listing
// composes from it: "TAG NAME - DESCRIPTION" and "bytes/s channels rate".
struct InstalledAudioFormat {
    std::string label, triple;
    std::vector<uint8_t> bytes;  // WAVEFORMATEX and its extra bytes
};
struct InstalledAudioDriver {
    uint32_t driverId = 0;
    std::string name;
    std::vector<InstalledAudioFormat> formats;  // every format of every tag
};
// Every installed ACM driver that opens, with its formats.
std::vector<InstalledAudioDriver> installedAudioDrivers();

// A format's key fields in words: "format tag 0x0055 (MPEG Layer-3), 44100
// Hz, 2 channels, 16000 bytes/s".
std::string audioFormatText(const std::vector<uint8_t>& format);
