/*
 * Walks the chunks of a PNG, inflates the pixel data into raw, undoes the row filters there and
 * copies the rows out as BGR. begin must succeed first: it fixes the frame size and builds the
 * streams, buffers and pool that decode reuses from image to image. A band map ahead of the pixel
 * data lets the lanes inflate into separate parts of raw at once; if that fails, the same bytes go
 * through the member stream instead and overwrite what the bands left. The DIB is written only
 * after inflating and unfiltering have succeeded, so a false result leaves it untouched.
 */
#include "PngDecoder.h"

#include "PngFormat.h"

#include <cstring>
#include <new>

namespace {

// The most bands a map may name; the encoder makes far fewer.
constexpr size_t kMaxBands = 4096;
// More parts than lanes, so a lane that finishes its rows early can take another part.
constexpr unsigned kCopyPartsPerLane = 2;
// inflate's data_type: stopped at a block boundary, in the last block, and
// the unused bits of the last byte read.
constexpr int kAtBlockBoundary = 128, kInLastBlock = 64, kUnusedBitsMask = 7;

struct Header {
    uint32_t width = 0, height = 0;
    uint32_t bytesPerPixel = 0;
};

// Accepts only depth 8 with the zero compression, filter and interlace methods, since the later
// steps assume whole-byte samples and rows stored top to bottom.
bool readIhdr(const uint8_t* data, uint32_t length, Header& h) {
    if (length != png::kIhdrBytes) return false;
    h.width = png::getBE32(data);
    h.height = png::getBE32(data + 4);
    const uint8_t depth = data[8], color = data[9];
    if (depth != 8 || data[10] != 0 || data[11] != 0 || data[12] != 0) return false;
    if (color == png::COLOR_RGB)
        h.bytesPerPixel = 3;
    else if (color == png::COLOR_RGBA)
        h.bytesPerPixel = 4;
    else
        return false;
    return true;
}

// A zlib header for deflate with a 32 KiB window, the bands' own, and no
// dictionary.
bool plainZlibHeader(const uint8_t* p) {
    // The two bytes read as one big-endian number must be a multiple of 31: 0x78 0x9C gives 30876,
    // which is 31 * 996. Bit 0x20 of the second byte announces a preset dictionary.
    const unsigned cmf = p[0], flg = p[1];
    return cmf == png::kZlibCmf && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
}

} // namespace

PngDecoder::~PngDecoder() { end(); }

bool PngDecoder::begin(uint32_t width, uint32_t height, unsigned laneCount) {
    end();
    // The width limit keeps four bytes per pixel within 31 bits for a row.
    if (width == 0 || height == 0 || width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF || laneCount < 1) return false;
    // Sized for RGBA, the larger of the two layouts, so that an RGB image of the same dimensions
    // fits the same buffer.
    const uint64_t rawSize = png::rawBytes(width, height, 4);
    if (rawSize > SIZE_MAX / 2) return false;
    if (inflateInit(&stream) != Z_OK) return false;
    // Set as soon as the member stream exists, because end() releases that stream only when ready
    // is true; the failure paths below rely on it.
    ready = true;
    frameWidth = width;
    frameHeight = height;
    // No more lanes than rows. With a single lane there is no band decoding, so the band table and
    // the lane streams are not set up.
    const unsigned laneTotal = laneCount < height ? laneCount : height;
    try {
        raw.assign(static_cast<size_t>(rawSize), 0);
        if (laneTotal > 1) bands.resize(kMaxBands);
        lanes.resize(laneTotal);
    } catch (const std::bad_alloc&) {
        end();
        return false;
    }
    // The lanes already have their final number here. zlib's state points back at its z_stream, so
    // the vector must not reallocate once a stream is initialised.
    for (Lane& lane : lanes) {
        // Negative window bits select raw deflate: a band is a slice from inside the zlib stream
        // and has no header or checksum of its own.
        if (laneTotal > 1 && inflateInit2(&lane.stream, -png::kWindowBits) != Z_OK) {
            end();
            return false;
        }
        lane.streamReady = laneTotal > 1;
    }
    copyParts = laneTotal * kCopyPartsPerLane;
    // With at most one part per row, copyTask gets no empty range.
    if (copyParts > height) copyParts = height;
    // Without its threads (the system would not make them) the pool runs
    // every task on the caller's lane: slower, the same bytes.
    pool.start(laneTotal);
    return true;
}

void PngDecoder::end() {
    // The pool stops before the lanes and buffers its tasks use are released.
    pool.stop();
    for (Lane& lane : lanes)
        if (lane.streamReady) inflateEnd(&lane.stream);
    lanes.clear();
    bands.clear();
    raw.clear();
    raw.shrink_to_fit();
    if (ready) inflateEnd(&stream);
    ready = false;
    // Clears the allocator hooks too, so the next inflateInit falls back on zlib's own allocator.
    std::memset(&stream, 0, sizeof stream);
}

bool PngDecoder::decode(const uint8_t* data, size_t size, uint8_t* dib, bool bottomUp) {
    lastInBands = false;
    if (!ready || size < sizeof png::kSignature || std::memcmp(data, png::kSignature, sizeof png::kSignature) != 0)
        return false;
    Header header;
    bool seenHeader = false, seenEnd = false, seenData = false;
    bandCount = 0;
    size_t rawSize = 0;
    inflateReset(&stream);
    stream.next_out = raw.data();
    // No output room until IHDR has told the real raw size, which depends on the bytes per pixel.
    stream.avail_out = 0;
    size_t off = sizeof png::kSignature;
    while (!seenEnd) {
        // off never passes size: the signature check and the length check below keep it inside, so
        // these unsigned subtractions cannot wrap.
        if (size - off < png::kChunkOverhead) return false;
        const uint32_t length = png::getBE32(data + off);
        const uint32_t type = png::getBE32(data + off + 4);
        if (length > size - off - png::kChunkOverhead) return false;
        const uint8_t* body = data + off + 8;
        if (type == png::IHDR) {
            if (seenHeader || !readIhdr(body, length, header)) return false;
            // raw and the copy parts were laid out for the size given to begin, so an image of
            // another size is refused.
            if (header.width != frameWidth || header.height != frameHeight) return false;
            rawSize = static_cast<size_t>(png::rawBytes(header.width, header.height, header.bytesPerPixel));
            stream.avail_out = static_cast<uInt>(rawSize);
            seenHeader = true;
        } else if (type == png::IDAT) {
            if (!seenHeader) return false;
            // The map describes a stream that lies whole in the first IDAT.
            if (!seenData && bandCount > 0 && inflateBands(body, length)) {
                lastInBands = true;
            } else if (lastInBands) {
                // A single pass would have ended its stream already and
                // takes nothing from a later IDAT either.
            } else if (!inflateInto(body, length, rawSize)) {
                return false;
            }
            seenData = true;
        } else if (type == png::IEND) {
            seenEnd = true;
        } else if (type == png::mpBD && seenHeader && !seenData && bandCount == 0) {
            // A map that does not fit the image is dropped, not treated as damage; the image then
            // takes the single pass.
            if (!readBandMap(body, length, header.bytesPerPixel)) bandCount = 0;
        } else if (!seenHeader || !(data[off + 4] & 0x20)) {
            // An unknown critical chunk (upper-case first letter) changes
            // the image's meaning; ancillary chunks may be skipped.
            return false;
        }
        off += png::kChunkOverhead + length;
    }
    // In band mode the member stream has produced nothing, so its total says nothing; the map's
    // row count and the checks per band already prove that raw is full. unfilter comes last
    // because it changes raw in place and needs all of it.
    if (!seenHeader || (!lastInBands && stream.total_out != rawSize) || !unfilter(header.bytesPerPixel)) return false;

    dibOut = dib;
    dibBottomUp = bottomUp;
    pixelBytes = header.bytesPerPixel;
    pool.run(copyParts, &PngDecoder::copyTask, this);
    return true;
}

void PngDecoder::copyTask(void* self, unsigned part, unsigned) {
    const PngDecoder* d = static_cast<const PngDecoder*>(self);
    const uint32_t h = d->frameHeight, w = d->frameWidth, bpp = d->pixelBytes;
    // Part edges are rounded down in the same way for both ends, so neighbours meet without gap or
    // overlap: 10 rows in 4 parts start at 0, 2, 5 and 7. The 64-bit product keeps height times
    // part from overflowing.
    const uint32_t first = static_cast<uint32_t>(static_cast<uint64_t>(h) * part / d->copyParts);
    const uint32_t end = static_cast<uint32_t>(static_cast<uint64_t>(h) * (part + 1) / d->copyParts);
    const size_t stride = png::dibStride(w);
    const size_t rowBytes = static_cast<size_t>(w) * bpp + 1;
    for (uint32_t y = first; y < end; ++y) {
        // The extra 1 skips the filter byte at the head of the raw row.
        const uint8_t* src = d->raw.data() + rowBytes * y + 1;
        uint8_t* dst = d->dibOut + stride * (d->dibBottomUp ? h - 1 - y : y);
        // Swaps RGB to the DIB's BGR order; for RGBA the step of 4 passes over the alpha byte.
        for (uint32_t x = 0; x < w; ++x, src += bpp, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        // dst now stands just behind the last pixel, so this zeroes the row padding: a width of 5
        // has 15 pixel bytes and 1 byte of padding.
        std::memset(dst, 0, stride - static_cast<size_t>(w) * 3);
    }
}

// Turns the map into places in raw, adding up rows so that the bands lie end to end. Entries may
// be half filled on failure; that is harmless because bandCount is set only on success. With fewer
// than two lanes bands is empty, so that test must come before any entry is written.
bool PngDecoder::readBandMap(const uint8_t* body, uint32_t length, uint32_t bpp) {
    if (lanes.size() < 2 || length < png::kBandMapHeaderBytes || bpp == 0) return false;
    const uint32_t n = png::getBE32(body);
    if (n < 1 || n > kMaxBands || n > frameHeight ||
        length != png::kBandMapHeaderBytes + png::kBandMapEntryBytes * static_cast<size_t>(n))
        return false;
    const size_t rowBytes = static_cast<size_t>(frameWidth) * bpp + 1;
    uint64_t rows = 0;
    for (uint32_t b = 0; b < n; ++b) {
        const uint8_t* e = body + png::kBandMapHeaderBytes + png::kBandMapEntryBytes * b;
        Band& band = bands[b];
        band.bytes = png::getBE32(e);
        const uint32_t bandRows = png::getBE32(e + 4);
        // Bands without rows are refused, which is also why a map cannot name more bands than the
        // frame has rows.
        if (bandRows == 0) return false;
        band.rawAt = static_cast<size_t>(rows * rowBytes);
        rows += bandRows;
        if (rows > frameHeight) return false;
        band.rawBytes = static_cast<size_t>(bandRows * static_cast<uint64_t>(rowBytes));
        band.last = b + 1 == n;
    }
    // The bands must cover the frame exactly, or part of raw would keep bytes of an earlier image.
    if (rows != frameHeight) return false;
    bandCount = n;
    return true;
}

bool PngDecoder::inflateBands(const uint8_t* idat, size_t size) {
    if (size < png::kZlibHeaderBytes + png::kZlibTrailerBytes || !plainZlibHeader(idat)) return false;
    uint64_t total = png::kZlibHeaderBytes + png::kZlibTrailerBytes;
    const uint8_t* at = idat + png::kZlibHeaderBytes;
    // The map holds only lengths, so each start is the sum of those before it. The total is
    // checked against size before the pointer is stored, which keeps every band inside the IDAT.
    for (size_t b = 0; b < bandCount; ++b) {
        total += bands[b].bytes;
        if (total > size) return false;
        bands[b].data = at;
        at += bands[b].bytes;
    }
    // Header, bands and trailer must fill the IDAT exactly: bands of 1000 and 500 bytes need an
    // IDAT of 1506.
    if (total != size) return false;
    pool.run(static_cast<unsigned>(bandCount), &PngDecoder::inflateTask, this);
    uLong adler = 0;
    // Joins the checksums in stream order without reading raw again; adler32_combine needs the raw
    // length of the second piece, not its compressed length.
    for (size_t b = 0; b < bandCount; ++b) {
        if (!bands[b].ok) return false;
        adler = b == 0 ? bands[b].adler
                       : adler32_combine(adler, bands[b].adler, static_cast<z_off_t>(bands[b].rawBytes));
    }
    return adler == png::getBE32(idat + size - png::kZlibTrailerBytes);
}

void PngDecoder::inflateTask(void* self, unsigned band, unsigned lane) {
    PngDecoder* d = static_cast<PngDecoder*>(self);
    d->inflateBand(d->bands[band], d->lanes[lane]);
}

// A band read from a fresh state gives what a single pass gives only if it
// takes exactly its bytes to exactly its rows and stops at a block boundary
// on a whole byte (the full flush), or ends the stream when it is the last.
void PngDecoder::inflateBand(Band& band, Lane& lane) {
    band.ok = false;
    z_stream& s = lane.stream;
    // Resetting also forgets the window, so a match reaching back before the band's start makes
    // inflate fail.
    if (inflateReset(&s) != Z_OK) return;
    s.next_in = const_cast<Bytef*>(band.data);
    s.avail_in = static_cast<uInt>(band.bytes);
    s.next_out = raw.data() + band.rawAt;
    s.avail_out = static_cast<uInt>(band.rawBytes);
    // Z_BLOCK stops at every block boundary, so the state after the last
    // byte tells where the band ended; zlib answers Z_BUF_ERROR where it
    // cannot go on.
    const int flush = band.last ? Z_NO_FLUSH : Z_BLOCK;
    int result;
    do {
        result = inflate(&s, flush);
    } while (result == Z_OK && s.avail_in > 0);
    // Input left over or rows not filled means the map and the stream disagree about where this
    // band ends.
    if (s.avail_in != 0 || s.avail_out != 0) return;
    if (band.last) {
        if (result != Z_STREAM_END) return;
    } else if (result != Z_OK || !(s.data_type & kAtBlockBoundary) || (s.data_type & kInLastBlock) ||
               (s.data_type & kUnusedBitsMask) != 0) {
        return;
    }
    band.adler = adler32(adler32(0L, Z_NULL, 0), raw.data() + band.rawAt, static_cast<uInt>(band.rawBytes));
    band.ok = true;
}

// Feeds one IDAT to the member stream, whose state carries over to the next one. An empty IDAT is
// accepted and changes nothing.
bool PngDecoder::inflateInto(const uint8_t* data, size_t size, size_t rawSize) {
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    while (stream.avail_in > 0) {
        int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) return stream.total_out == rawSize;
        if (result != Z_OK) return false;
        // Output is full but input remains, so the stream holds more than the image.
        if (stream.avail_out == 0 && stream.avail_in > 0) return false;
    }
    return true;
}
// Undoes the per-row filters in place; the row above is already unfiltered
// when a row is reached.
bool PngDecoder::unfilter(uint32_t bpp) {
    const size_t n = static_cast<size_t>(frameWidth) * bpp;
    // Runs from the top down, since a row's filter may refer to the finished row above. Sums wrap
    // modulo 256, as the filters require.
    for (uint32_t y = 0; y < frameHeight; ++y) {
        uint8_t* row = raw.data() + (n + 1) * y;
        const uint8_t type = row[0];
        uint8_t* cur = row + 1;
        const uint8_t* prev = y ? cur - (n + 1) : nullptr;
        switch (type) {
        case png::FILTER_NONE:
            break;
        case png::FILTER_SUB:
            for (size_t i = bpp; i < n; ++i) cur[i] = static_cast<uint8_t>(cur[i] + cur[i - bpp]);
            break;
        case png::FILTER_UP:
            // Above the first row everything counts as zero, so this filter leaves that row as it
            // is.
            if (prev)
                for (size_t i = 0; i < n; ++i) cur[i] = static_cast<uint8_t>(cur[i] + prev[i]);
            break;
        case png::FILTER_AVERAGE:
            for (size_t i = 0; i < n; ++i) {
                const unsigned left = i >= bpp ? cur[i - bpp] : 0;
                const unsigned up = prev ? prev[i] : 0;
                // The sum is made in unsigned, not in a byte: left 200 and up 100 give 150, where
                // a byte sum would have wrapped.
                cur[i] = static_cast<uint8_t>(cur[i] + ((left + up) >> 1));
            }
            break;
        case png::FILTER_PAETH:
            for (size_t i = 0; i < n; ++i) {
                const uint8_t left = i >= bpp ? cur[i - bpp] : 0;
                const uint8_t up = prev ? prev[i] : 0;
                const uint8_t upLeft = (prev && i >= bpp) ? prev[i - bpp] : 0;
                cur[i] = static_cast<uint8_t>(cur[i] + png::paeth(left, up, upLeft));
            }
            break;
        default:
            return false;
        }
    }
    return true;
}
