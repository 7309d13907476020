/*
 * Opening runs once, front to back: the RIFF header, then the chunks in file order until a data
 * chunk follows an accepted fmt chunk. That walk sets the format, dataStart and totalFrames, which
 * read() later uses to cut requests and turn bytes into whole sample frames. The format has to
 * come first because blockAlign() divides the data size. A shortfall found at opening waits in
 * truncation and becomes damage only when reading reaches that point.
 */
#include "host/source_wav.h"

#include "common/LittleEndian.h"

namespace {

constexpr uint32_t kFormatPcm = 1, kFormatExtensible = 0xFFFE;
// The fmt chunk: WAVEFORMATEX (16 bytes, 18 with cbSize) or the extensible
// form (40). A larger one is no format of PCM.
constexpr uint32_t kFormatBytes = 16, kExtensibleBytes = 26, kLargestFormat = 1024;
// The sub-format is a GUID whose first two bytes hold the format tag, so 24 + 2 = 26 bytes are
// enough to tell PCM.
constexpr size_t kSubFormatAt = 24;
// A data chunk of a writer that could not go back to fill in its size.
constexpr uint32_t kSizeUnknown = 0xFFFFFFFF;
constexpr size_t kRiffHeaderBytes = 12, kChunkHeaderBytes = 8;

} // namespace

// Reads fmt up to byte 15, so the caller must have checked for at least 16 bytes. The members are
// set only once every check has passed.
bool WavAudio::takeFormat(const uint8_t* fmt, uint32_t size, std::string& error) {
    const std::string& name = file->name();
    uint32_t tag = le::u16(fmt, 0);
    if (tag == kFormatExtensible && size >= kExtensibleBytes) tag = le::u16(fmt, kSubFormatAt);
    if (tag != kFormatPcm) {
        error = name + ": only PCM audio is supported (its format tag is " + std::to_string(tag) +
                "); convert it first, for example: ffmpeg -i " + name + " -c:a pcm_s16le out.wav";
        return false;
    }
    const uint32_t channelCount = le::u16(fmt, 2), sampleRate = le::u32(fmt, 4), sampleBits = le::u16(fmt, 14);
    // The rate is compared unsigned, before its cast to int32_t, so a value above 0x7FFFFFFF is
    // refused here and not turned negative.
    if (channelCount < 1 || channelCount > static_cast<uint32_t>(kMaxChannels) || sampleRate < 1 ||
        sampleRate > static_cast<uint32_t>(kMaxAudioRate) || !deliverableBits(static_cast<int32_t>(sampleBits))) {
        error = name + ": PCM of " + std::to_string(channelCount) + " channels, " + std::to_string(sampleRate) +
                " Hz and " + std::to_string(sampleBits) + " bits is not what avihost delivers (1 to " +
                std::to_string(kMaxChannels) + " channels, 1 to " + std::to_string(kMaxAudioRate) +
                " Hz, 8, 16, 24 or 32 bits)";
        return false;
    }
    channels = static_cast<int32_t>(channelCount);
    rate = static_cast<int32_t>(sampleRate);
    bits = static_cast<int32_t>(sampleBits);
    return true;
}

bool WavAudio::takeData(uint32_t size, std::string& error) {
    const std::string& name = file->name();
    // The chunk's head has just been read, so this position is the first sample byte; rewind()
    // returns to it.
    dataStart = file->position();
    const int64_t total = file->size();
    if (total < 0) {
        // A pipe: as many sample frames as the chunk says, or to its end.
        if (size != kSizeUnknown) totalFrames = size / blockAlign();
    } else {
        takeDataInFile(size, static_cast<uint64_t>(total));
    }
    // A chunk smaller than one sample frame counts as empty too: 3 bytes at 4 per frame give
    // totalFrames 0. The -1 of an open-ended pipe passes, leaving more() to decide.
    if (!file->more() || totalFrames == 0) {
        error = name + " holds no audio: its data chunk is empty";
        return false;
    }
    return true;
}

void WavAudio::takeDataInFile(uint32_t size, uint64_t total) {
    const std::string& name = file->name();
    // The frames the data chunk holds, as far as the file has them.
    const uint64_t inFile = total > dataStart ? total - dataStart : 0;
    const bool toTheEnd = size == kSizeUnknown;
    // The smaller of the two extents wins. With 4-byte sample frames, a chunk that says 1000 bytes
    // and a file that has 402 left give totalFrames 100 and partialBytes 2.
    const uint64_t bytes = toTheEnd || inFile < size ? inFile : size;
    totalFrames = static_cast<int64_t>(bytes / blockAlign());
    partialBytes = bytes % blockAlign();
    const uint64_t whole = static_cast<uint64_t>(totalFrames);
    if (bytes % blockAlign()) {
        truncation = truncationText(name, "sample frame", whole, bytes % blockAlign());
        if (!toTheEnd && bytes < size)
            truncation += " (its data chunk says " + std::to_string(size) + " bytes, the file holds " +
                          std::to_string(bytes) + ")";
    } else if (!toTheEnd && bytes < size) {
        truncation = name + " ends early, after " + std::to_string(whole) + " sample frames: its data chunk says " +
                     std::to_string(size) + " bytes, the file holds " + std::to_string(bytes);
    }
}

std::unique_ptr<WavAudio> WavAudio::open(const std::string& path, std::string& error) {
    std::unique_ptr<WavAudio> a(new WavAudio());
    a->file = InputFile::open(path, error);
    // The order matters: each step goes on from where the one before left the file, and all of
    // them need file to be set.
    if (!a->file || !a->readRiffHeader(error) || !a->findData(error)) return nullptr;
    return a;
}

bool WavAudio::readRiffHeader(std::string& error) {
    const std::string& name = file->name();
    uint8_t riff[kRiffHeaderBytes];
    const size_t got = file->read(riff, sizeof riff);
    if (got == 0) {
        error = file->readError().empty() ? name + " is empty: it holds no WAV header" : file->readError();
        return false;
    }
    if (got != sizeof riff || le::u32(riff, 0) != le::fourcc("RIFF") || le::u32(riff, 8) != le::fourcc("WAVE")) {
        error = name + " is not a WAV file (it does not begin with a RIFF WAVE header)";
        return false;
    }
    return true;
}

bool WavAudio::findData(std::string& error) {
    bool haveFormat = false;
    uint8_t head[kChunkHeaderBytes];
    while (file->read(head, sizeof head) == sizeof head) {
        const uint32_t id = le::u32(head, 0), size = le::u32(head, 4);
        if (id == le::fourcc("data")) {
            // Without a format the data can't be divided into sample frames, and a pipe could not
            // come back to it, so a fmt chunk after the data is no help.
            if (!haveFormat) break;
            return takeData(size, error);
        }
        if (id == le::fourcc("fmt ")) {
            if (!readFormat(size, error)) return false;
            // Chunks are padded to an even length. The sum is made in 64 bits, as 0xFFFFFFFF + 1
            // would wrap to 0 in 32 and skip nothing.
            haveFormat = true;
        } else if (!file->skip(static_cast<uint64_t>(size) + (size & 1))) {
            break;
        }
    }
    error = endOfChunksText();
    return false;
}

bool WavAudio::readFormat(uint32_t size, std::string& error) {
    // The upper bound also keeps the read below inside the fixed fmt buffer.
    if (size < kFormatBytes || size > kLargestFormat) {
        error = file->name() + ": its fmt chunk says " + std::to_string(size) + " bytes; a PCM format has " +
                std::to_string(kFormatBytes) + " to " + std::to_string(kLargestFormat);
        return false;
    }
    uint8_t fmt[kLargestFormat];
    if (file->read(fmt, size) != size) {
        error = endOfChunksText();
        return false;
    }
    if (!takeFormat(fmt, size, error)) return false;
    if ((size & 1) && !file->skip(1)) {
        error = endOfChunksText();
        return false;
    }
    return true;
}

// A failed read ends the chunk loop just as the end of the file does, so a read error is named
// first.
std::string WavAudio::endOfChunksText() const {
    return !file->readError().empty() ? file->readError() : file->name() + ": no PCM format and data chunk found";
}

// Returns the whole sample frames delivered, which may be fewer than count. Bytes of a partial
// last one may be in out but are not counted.
uint32_t WavAudio::read(uint8_t* out, uint32_t count) {
    if (totalFrames >= 0 && position + count > static_cast<uint64_t>(totalFrames))
        count = static_cast<uint32_t>(static_cast<uint64_t>(totalFrames) - position);
    const size_t bytes = static_cast<size_t>(count) * blockAlign();
    const size_t got = file->read(out, bytes);
    const uint64_t whole = position + got / blockAlign();
    // Only the first damage is kept. An open-ended pipe that stops between two sample frames
    // matches no case below and is a normal end.
    if (got != bytes && damage.empty()) {
        // The end of a pipe, where it ends is known only now.
        if (!file->readError().empty())
            damage = atByte(file->readError() + ", in sample frame " + std::to_string(whole) + " (counting from 0)",
                            file->position());
        else if (got % blockAlign())
            damage = atByte(truncationText(file->name(), "sample frame", whole, got % blockAlign()), file->position());
        else if (totalFrames >= 0)
            damage = atByte(file->name() + " ends early, after " + std::to_string(whole) +
                                " sample frames: its data chunk says " + std::to_string(totalFrames) + " sample frames",
                            file->position());
    }
    position = whole;
    // A file shorter than its data chunk says: known at opening, met here.
    if (totalFrames >= 0 && position == static_cast<uint64_t>(totalFrames) && !truncation.empty() && damage.empty())
        damage = atByte(truncation, dataStart + position * blockAlign() + partialBytes);
    return static_cast<uint32_t>(got / blockAlign());
}

// truncation, totalFrames and partialBytes stay, so a second pass ends at the same sample frame
// and reports the same shortfall.
bool WavAudio::rewind() {
    position = 0;
    damage.clear();
    return file->seek(dataStart);
}
