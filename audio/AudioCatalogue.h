// The audio format catalogue: one entry per ACM driver that can produce a
// format directly from the host's PCM, with the formats it accepted.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstdint>
#include <string>
#include <vector>

struct AudioCodecEntry {
    char name[128] = {};
    HACMDRIVERID driverId = nullptr;
    std::vector<ACMFORMATDETAILSA> formatDetails;
    std::vector<std::vector<uint8_t>> formatBytes;
    std::vector<std::string> tagNames;

    size_t formatCount() const { return formatDetails.size(); }
    // tag name, " - ", szFormat
    std::string formatLabel(size_t k) const;
    // "%i %i %i" of nAvgBytesPerSec, nChannels, nSamplesPerSec
    std::string formatTriple(size_t k) const;
};

class AudioCatalogue {
public:
    AudioCatalogue() = default;
    virtual ~AudioCatalogue() = default;
    AudioCatalogue(const AudioCatalogue&) = delete;
    AudioCatalogue& operator=(const AudioCatalogue&) = delete;

    // Adds every format that a globally installed driver converts PCM of
    // this kind to, emptying the catalogue first when reset.
    bool EnumerateFormats(int rate, int channels, int bits, bool reset);
    // The standard build: 16-bit stereo at 44,100 Hz, then at 48,000 Hz.
    void build();
    // The stored format of that driver that agrees with format whole, else
    // the first that agrees in tag, bits, rate, channels and byte rate.
    bool FindFormat(HACMDRIVERID driverId, const WAVEFORMATEX* format, int size, int* entryIndex,
                    int* formatIndex) const;
    // One format when their own bytes (18 + cbSize, within what each holds)
    // agree.
    static bool SameFormat(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize);

    // Newest driver first; positions hold until the next build.
    std::vector<AudioCodecEntry> entries;
};
