#include "host/source_wav.h"

#include "common/LittleEndian.h"

#include <vector>

std::unique_ptr<WavAudio> WavAudio::open(const std::string& path, std::string& error) {
    std::unique_ptr<WavAudio> a(new WavAudio());
    a->file = std::fopen(path.c_str(), "rb");
    if (!a->file) {
        error = "cannot open " + path;
        return nullptr;
    }
    uint8_t riff[12];
    if (std::fread(riff, 1, 12, a->file) != 12 || le::u32(riff, 0) != le::fourcc("RIFF") ||
        le::u32(riff, 8) != le::fourcc("WAVE")) {
        error = path + " is not a WAV file";
        return nullptr;
    }
    bool haveFormat = false;
    for (;;) {
        uint8_t head[8];
        if (std::fread(head, 1, 8, a->file) != 8) break;
        const uint32_t id = le::u32(head, 0), size = le::u32(head, 4);
        const int64_t body = _ftelli64(a->file);
        if (id == le::fourcc("fmt ")) {
            std::vector<uint8_t> fmt(size < 16 ? 16 : size, 0);
            if (size < 16 || std::fread(fmt.data(), 1, size, a->file) != size) break;
            uint16_t tag = le::u16(fmt.data(), 0);
            if (tag == 0xFFFE && size >= 26) tag = le::u16(fmt.data(), 24);  // sub-format GUID
            if (tag != 1) {
                error = path + ": only PCM audio is supported";
                return nullptr;
            }
            a->channels = le::u16(fmt.data(), 2);
            a->rate = static_cast<int32_t>(le::u32(fmt.data(), 4));
            a->bits = le::u16(fmt.data(), 14);
            haveFormat = true;
        } else if (id == le::fourcc("data")) {
            if (!haveFormat) break;
            a->dataStart = body;
            if (a->channels < 1 || a->bits < 8 || a->bits % 8 || a->rate <= 0) {
                error = path + ": unusable PCM format";
                return nullptr;
            }
            // The frames the data chunk holds, as far as the file has them.
            _fseeki64(a->file, 0, SEEK_END);
            const int64_t inFile = _ftelli64(a->file) - body;
            _fseeki64(a->file, body, SEEK_SET);
            const uint64_t bytes = inFile < int64_t(size) ? static_cast<uint64_t>(inFile < 0 ? 0 : inFile) : size;
            a->totalFrames = bytes / a->blockAlign();
            if (bytes % a->blockAlign()) {
                a->truncation = truncationText(path, "sample frame", a->totalFrames, bytes % a->blockAlign());
                if (bytes < size)
                    a->truncation += " (its data chunk says " + std::to_string(size) + " bytes, the file holds " +
                                     std::to_string(bytes) + ")";
            } else if (bytes < size) {
                a->truncation = path + " ends early, after " + std::to_string(a->totalFrames) +
                                " sample frames: its data chunk says " + std::to_string(size) +
                                " bytes, the file holds " + std::to_string(bytes);
            }
            return a;
        }
        _fseeki64(a->file, body + size + (size & 1), SEEK_SET);
    }
    error = path + ": no PCM format and data chunk found";
    return nullptr;
}

WavAudio::~WavAudio() {
    if (file) std::fclose(file);
}

uint32_t WavAudio::read(uint8_t* out, uint32_t count) {
    if (position + count > totalFrames) count = static_cast<uint32_t>(totalFrames - position);
    const size_t got = std::fread(out, blockAlign(), count, file);
    position += got;
    return static_cast<uint32_t>(got);
}

bool WavAudio::rewind() {
    position = 0;
    return _fseeki64(file, dataStart, SEEK_SET) == 0;
}
