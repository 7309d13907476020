// A PCM WAV file as the audio source (format tag 1, or the extensible form
// with the PCM sub-format), read from the front, so that a pipe or standard
// input serves as well as a file. A data chunk whose size says 0xFFFFFFFF
// (what a writer to a pipe leaves) runs to the end of the file.
#pragma once

#include "host/InputFile.h"
#include "host/source.h"

#include <memory>
#include <string>

class WavAudio : public AudioSource {
public:
    static std::unique_ptr<WavAudio> open(const std::string& name, std::string& error);
    uint32_t read(uint8_t* out, uint32_t count) override;
    bool rewind() override;
    bool canRewind() const override { return file->seekable(); }
    const InputFile* input() const override { return file.get(); }

    // The sample frames of the data chunk, or -1 when it runs to the end of
    // a pipe.
    int64_t totalFrames = -1;

private:
    WavAudio() = default;
    // Each step of the reading is false with error set when the file cannot
    // be used: the RIFF header, the chunks up to the data chunk, the fmt
    // chunk and its fields, the data chunk's extent.
    bool readRiffHeader(std::string& error);
    bool findData(std::string& error);
    bool readFormat(uint32_t size, std::string& error);
    bool takeFormat(const uint8_t* fmt, uint32_t size, std::string& error);
    bool takeData(uint32_t size, std::string& error);
    // The extent of a data chunk in a file of total bytes, and where it
    // falls short.
    void takeDataInFile(uint32_t size, uint64_t total);
    // Why the chunks ended before a PCM fmt and a data chunk.
    std::string endOfChunksText() const;
    std::unique_ptr<InputFile> file;
    uint64_t dataStart = 0;
    uint64_t position = 0;
    // The bytes of a last sample frame the file holds only in part.
    uint64_t partialBytes = 0;
};
