// What avihost hands the plug-in: a sequence of video frames in one of the
// host's pixel layouts and a stream of PCM sample frames. Sources fill one
// buffer of their own and hand out its address; nothing is allocated per
// frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class InputFile;

class VideoSource {
public:
    virtual ~VideoSource() = default;
    // The file the frames are read from, or null (the pattern).
    virtual const InputFile* input() const { return nullptr; }
    // The next frame, or null at the end. The bytes stay valid until the
    // next call of next() or rewind().
    const uint8_t* next();
    // Reads the first frame ahead, so that a source without any is known
    // before the export begins; false when there is none.
    bool prime();
    // Back to the first frame (the second pass of a two-pass job); false
    // where the source cannot be read again (a pipe).
    bool rewind();
    virtual bool canRewind() const { return true; }

    int32_t width = 0, height = 0;
    int32_t layout = 0;           // 1 RGB, 2 YV12, 4 YUY2
    int32_t rate = 0, scale = 1;  // frames per second = rate / scale
    int64_t frameCount = -1;      // -1 while unknown
    // YUV samples that use the full range 0..255 rather than 16..235 (a
    // file's own tag says so).
    bool fullRange = false;
    // Set when the file ends inside a frame (which one, and that it is left
    // out) or cannot be read on: known at opening or once the reading gets
    // there.
    std::string truncation;
    // Set once the reading meets input that is not what its format says (a
    // damaged frame header, a file that ends inside a frame, a read error),
    // naming the source, the frame and the byte offset: the frames end there,
    // and the export that met it is an error.
    std::string damage;

protected:
    virtual const uint8_t* readFrame() = 0;
    virtual bool restart() = 0;

private:
    const uint8_t* held = nullptr;  // the frame read ahead by prime()
};

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // The file the samples are read from, or null (the tone).
    virtual const InputFile* input() const { return nullptr; }
    // Up to count sample frames into out; fewer (0 at the end) when the
    // source has no more.
    virtual uint32_t read(uint8_t* out, uint32_t count) = 0;
    virtual bool rewind() = 0;
    virtual bool canRewind() const { return true; }

    uint32_t blockAlign() const { return static_cast<uint32_t>(channels * (bits / 8)); }

    int32_t rate = 0, channels = 0, bits = 0;
    // Set when the file ends inside a sample frame (see VideoSource).
    std::string truncation;
    // Set once the reading meets input that is not what its format says
    // (see VideoSource).
    std::string damage;
};

// What avihost delivers of audio: these rates, channel counts and sample
// sizes (8, 16, 24 or 32 bits).
constexpr int32_t kMaxAudioRate = 768000;
constexpr int32_t kMaxChannels = 8;
bool deliverableBits(int32_t bits);
// "mono", "stereo", "6 channels".
std::string channelsText(int32_t channels);

// "NAME ends B bytes into frame N (counting from 0), which is left out", for
// a file that stops short of a whole frame (what names its unit: "frame",
// "sample frame").
std::string truncationText(const std::string& name, const char* what, uint64_t whole, uint64_t partBytes);
// text, and where in its source the reading met it: " (at byte N)".
std::string atByte(const std::string& text, uint64_t offset);

// Bytes of one frame in a host layout (0 for an unknown layout).
uint64_t hostFrameBytes(int32_t layout, int32_t width, int32_t height);
// Whether a source can deliver width x height frames: the plug-in stores a
// frame of up to 0x7F000000 bytes at 4 bytes a pixel in one chunk, and a
// 32-bit process holds only a few such buffers. Otherwise error says why.
bool pictureDeliverable(int32_t width, int32_t height, std::string& error);
// "rgb", "yv12", "yuy2" and back; 0 for a name that is none of them.
int32_t layoutFromName(const std::string& name);
const char* layoutName(int32_t layout);
// A mask of layouts (a codec's accepted layouts) as their names, "rgb yuy2";
// "none" for 0.
std::string layoutListText(uint32_t mask);
// A four-character code as its characters in memory order, '.' for a byte
// that does not print.
std::string fourccText(uint32_t code);
