// A PCM WAV file as the audio source (format tag 1, or the extensible form
// with the PCM sub-format).
#pragma once

#include "host/source.h"

#include <cstdio>
#include <memory>
#include <string>

class WavAudio : public AudioSource {
public:
    static std::unique_ptr<WavAudio> open(const std::string& path, std::string& error);
    ~WavAudio() override;
    uint32_t read(uint8_t* out, uint32_t count) override;
    bool rewind() override;

    uint64_t totalFrames = 0;

private:
    WavAudio() = default;
    std::FILE* file = nullptr;
    int64_t dataStart = 0;
    uint64_t position = 0;
};
