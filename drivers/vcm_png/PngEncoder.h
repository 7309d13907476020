// Encodes 24-bit DIB frames as PNG images (8-bit RGB, no interlacing).
//
// A frame is cut into bands of whole rows that the lanes of a worker pool
// filter and deflate at once, each band as raw deflate ending on a full
// flush (the last one on the stream's end), so that the bands, placed one
// after the other behind a zlib header and followed by the Adler-32 of the
// whole (combined from the bands' own), make the one zlib stream of the
// image's IDAT chunk. The first row of a band is filtered against the last
// row of the band above, as a single stream would. A private ancillary chunk
// before the IDAT (png::mpBD) maps the bands, so that this codec's decoder
// can inflate them at once too; other readers skip it.
//
// Every buffer, deflate stream and thread is made by begin(), not per frame.
#pragma once

#include "WorkerPool.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class PngEncoder {
public:
    struct Options {
        uint8_t level = 6;     // zlib 0..9
        uint8_t filter = 0;    // a png::Filter, FILTER_ADAPTIVE or FILTER_ESTIMATED
        uint8_t strategy = 0;  // zlib's Z_DEFAULT_STRATEGY .. Z_RLE
        unsigned lanes = 1;    // threads working on a frame, the caller's included
    };

    PngEncoder() = default;
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    bool begin(uint32_t width, uint32_t height, const Options& options);
    void end();
    bool begun() const { return ready; }
    uint32_t width() const { return frameWidth; }
    uint32_t height() const { return frameHeight; }
    unsigned bandCount() const { return static_cast<unsigned>(bands.size()); }

    // The bands a frame of this size is cut into on so many lanes.
    static unsigned bandsFor(uint32_t width, uint32_t height, unsigned lanes);
    // The largest PNG encode can produce for a frame of this size, whatever
    // the settings.
    static uint64_t worstCase(uint32_t width, uint32_t height);
    // The most bytes a frame's worst case may come to: the size of its
    // output buffer is announced as a signed 32-bit answer.
    static constexpr uint64_t kMaxImageBytes = 0x7FFFFFFF;
    // Whether frames of this size can be encoded at all: begin refuses the
    // others.
    static bool fits(uint32_t width, uint32_t height);

    // dib holds height rows of width BGR pixels, each row padded to 4 bytes,
    // the bottom row first when bottomUp. False when out is too small.
    bool encode(const uint8_t* dib, bool bottomUp, uint8_t* out, size_t capacity, size_t* written);

private:
    struct Band {
        uint32_t firstRow = 0, rows = 0;
        size_t scratchAt = 0, capacity = 0;  // its deflate output in scratch
        size_t bytes = 0, placeAt = 0;
        uLong adler = 1, crc = 0;
        bool ok = false;
    };
    struct Lane {
        z_stream stream = {};
        bool streamReady = false;
        std::vector<uint8_t> current, previous;
        std::vector<uint8_t> candidates;  // one filtered row per filter type
        std::vector<uint32_t> histograms;
    };

    static void encodeTask(void* self, unsigned band, unsigned lane);
    static void placeTask(void* self, unsigned band, unsigned lane);
    void encodeBand(Band& band, Lane& lane);
    const uint8_t* filterRow(Lane& lane, const uint8_t* cur, const uint8_t* prev);
    const uint8_t* dibRow(uint32_t y) const;
    size_t headerBytes() const;

    bool ready = false;
    uint32_t frameWidth = 0, frameHeight = 0;
    Options options;
    std::vector<Band> bands;
    std::vector<Lane> lanes;
    std::vector<uint8_t> scratch;
    std::vector<float> rowEntropyTerms;  // n log2 n for n = 0..row bytes
    WorkerPool pool;
    // The frame being encoded, for the tasks.
    const uint8_t* frame = nullptr;
    bool frameBottomUp = false;
    uint8_t* output = nullptr;
};
