// Decodes PNG images of 8-bit RGB or RGBA without interlacing (what this
// codec and common encoders write for video) into 24-bit DIB frames.
//
// An image with this codec's band map (png::mpBD) is inflated band by band
// on the lanes of a worker pool, each band from its own offset; the result
// is used only when every band ends exactly where the map says, on a block
// boundary, refers to nothing before its start and the whole matches the
// stream's Adler-32, so it is the image a single pass reads. Otherwise (and
// for every other writer's images) the stream is inflated in one pass.
// Undoing the filters is serial (each row needs the row above); the copy
// into the DIB is shared out again.
#pragma once

#include "WorkerPool.h"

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

    bool begin(uint32_t width, uint32_t height, unsigned lanes);
    void end();
    bool begun() const { return ready; }
    uint32_t width() const { return frameWidth; }
    uint32_t height() const { return frameHeight; }

    // Reads the PNG in data[0..size) and writes it to dib (rows padded to 4
    // bytes, bottom row first when bottomUp). False for anything malformed or
    // of another size; nothing is read outside data.
    bool decode(const uint8_t* data, size_t size, uint8_t* dib, bool bottomUp);
    // Whether the last image decoded was inflated band by band.
    bool inflatedInBands() const { return lastInBands; }

private:
    struct Band {
        const uint8_t* data = nullptr;
        size_t bytes = 0;
        size_t rawAt = 0, rawBytes = 0;
        uLong adler = 1;
        bool last = false, ok = false;
    };
    struct Lane {
        z_stream stream = {};
        bool streamReady = false;
    };

    bool inflateInto(const uint8_t* data, size_t size, size_t rawSize);
    bool readBandMap(const uint8_t* body, uint32_t length, uint32_t bytesPerPixel);
    bool inflateBands(const uint8_t* idat, size_t size);
    void inflateBand(Band& band, Lane& lane);
    static void inflateTask(void* self, unsigned band, unsigned lane);
    static void copyTask(void* self, unsigned part, unsigned lane);
    bool unfilter(uint32_t bytesPerPixel);

    z_stream stream = {};
    bool ready = false;
    uint32_t frameWidth = 0, frameHeight = 0;
    std::vector<uint8_t> raw;
    std::vector<Band> bands;  // the band map of the image being read
    size_t bandCount = 0;
    std::vector<Lane> lanes;
    WorkerPool pool;
    bool lastInBands = false;
    // The image being copied out, for the tasks.
    uint8_t* dibOut = nullptr;
    bool dibBottomUp = false;
    uint32_t pixelBytes = 0;
    unsigned copyParts = 1;
};
