// What avihost hands the plug-in: a sequence of video frames in one of the
// host's pixel layouts and a stream of PCM sample frames. Sources fill one
// buffer of their own and hand out its address; nothing is allocated per
// frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class VideoSource {
public:
    virtual ~VideoSource() = default;
    // The next frame, or null at the end. The bytes stay valid until the
    // next call of next() or rewind().
    virtual const uint8_t* next() = 0;
    // Back to the first frame (the second pass of a two-pass job).
    virtual bool rewind() = 0;

    int32_t width = 0, height = 0;
    int32_t layout = 0;           // 1 RGB, 2 YV12, 4 YUY2
    int32_t rate = 0, scale = 1;  // frames per second = rate / scale
    int64_t frameCount = -1;      // -1 while unknown
    // Set when the file ends inside a frame: which one, and that it is left
    // out. Known at opening or once the reading gets there.
    std::string truncation;
};

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Up to count sample frames into out; fewer (0 at the end) when the
    // source has no more.
    virtual uint32_t read(uint8_t* out, uint32_t count) = 0;
    virtual bool rewind() = 0;

    uint32_t blockAlign() const { return static_cast<uint32_t>(channels * (bits / 8)); }

    int32_t rate = 0, channels = 0, bits = 0;
    // Set when the file ends inside a sample frame (see VideoSource).
    std::string truncation;
};

// "NAME ends B bytes into frame N (counting from 0), which is left out", for
// a file that stops short of a whole frame (what names its unit: "frame",
// "sample frame").
std::string truncationText(const std::string& name, const char* what, uint64_t whole, uint64_t partBytes);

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
