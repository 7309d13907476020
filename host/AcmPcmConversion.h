// PCM of one sample rate and channel count as PCM of another, converted by
// the Audio Compression Manager's own PCM converter (a driver every system
// installs), so that a source reaches an ACM codec in the rate and channels
// its format has: the codecs convert neither.
#pragma once

#include "host/source.h"

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <memory>
#include <string>
#include <vector>

class AcmPcmConversion : public AudioSource {
public:
    // The source's PCM as 16-bit PCM of rate and channels; null with error
    // set when the converter does not take the pair of formats.
    static std::unique_ptr<AcmPcmConversion> open(std::unique_ptr<AudioSource> source, int32_t rate, int32_t channels,
                                                  std::string& error);
    ~AcmPcmConversion() override;
    AcmPcmConversion(const AcmPcmConversion&) = delete;
    AcmPcmConversion& operator=(const AcmPcmConversion&) = delete;

    uint32_t read(uint8_t* out, uint32_t count) override;
    bool rewind() override;
    bool canRewind() const override { return source->canRewind(); }
    const InputFile* input() const override { return source->input(); }
    // "48000 Hz stereo 16 bits to 44100 Hz stereo 16 bits", for the user.
    std::string description() const;

private:
    explicit AcmPcmConversion(std::unique_ptr<AudioSource> source);
    bool openStream(std::string& error);
    void closeStream();
    // Converts what the input buffer holds into the output buffer; false
    // when nothing more comes.
    bool convertMore();

    std::unique_ptr<AudioSource> source;
    WAVEFORMATEX from = {}, to = {};
    HACMSTREAM stream = nullptr;
    ACMSTREAMHEADER header = {};
    bool prepared = false;
    std::vector<uint8_t> in, out;
    size_t inHeld = 0;             // bytes of in not yet converted
    size_t outBegin = 0, outEnd = 0;  // the converted bytes not yet read
    bool started = false, sourceEnded = false, finished = false;
};
