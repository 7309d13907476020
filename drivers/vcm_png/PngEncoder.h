// Encodes 24-bit DIB frames as PNG images (8-bit RGB, no interlacing), with
// every buffer and the deflate stream set up once per size, not per frame.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class PngEncoder {
public:
    PngEncoder() = default;
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // level 0..9 (zlib), filter a png::Filter or png::FILTER_ADAPTIVE.
    bool begin(uint32_t width, uint32_t height, int level, uint8_t filter);
    void end();
    bool begun() const { return ready; }
    uint32_t width() const { return frameWidth; }
    uint32_t height() const { return frameHeight; }

    // The largest PNG encode can produce for a frame of this size.
    static uint64_t worstCase(uint32_t width, uint32_t height);

    // dib holds height rows of width BGR pixels, each row padded to 4 bytes,
    // the bottom row first when bottomUp. False when out is too small.
    bool encode(const uint8_t* dib, bool bottomUp, uint8_t* out, size_t capacity, size_t* written);

private:
    void filterRow(const uint8_t* cur, const uint8_t* prev);
    uint8_t* filterInto(uint8_t type, const uint8_t* cur, const uint8_t* prev, uint8_t* row);

    z_stream stream = {};
    bool ready = false;
    uint32_t frameWidth = 0, frameHeight = 0;
    uint8_t filterType = 0;
    std::vector<uint8_t> current, previous, zeros;
    // One filtered row per candidate filter (five when choosing per row).
    std::vector<uint8_t> filtered;
    const uint8_t* chosen = nullptr;
};
