// Decodes PNG images of 8-bit RGB or RGBA without interlacing (what this
// codec and common encoders write for video) into 24-bit DIB frames.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class PngDecoder {
public:
    PngDecoder() = default;
    ~PngDecoder();
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    bool begin(uint32_t width, uint32_t height);
    void end();
    bool begun() const { return ready; }

    // Reads the PNG in data[0..size) and writes it to dib (rows padded to 4
    // bytes, bottom row first when bottomUp). False for anything malformed or
    // of another size; nothing is read outside data.
    bool decode(const uint8_t* data, size_t size, uint8_t* dib, bool bottomUp);

private:
    bool inflateInto(const uint8_t* data, size_t size, size_t rawSize);
    bool unfilter(uint32_t bytesPerPixel);

    z_stream stream = {};
    bool ready = false;
    uint32_t frameWidth = 0, frameHeight = 0;
    std::vector<uint8_t> raw;
};
