/*
 * Turns a 24-bit DIB frame into a complete PNG with two parallel passes over the same bands.
 * begin() fixes the band layout and makes the scratch, the lanes and their deflate streams.
 * encode() has the bands filtered and deflated into separate slices of scratch, adds up their
 * sizes to find where each belongs, then has them copied there while the calling thread writes the
 * headers and trailers. Both checksums are combined from the bands' own, so the joined data is not
 * read again. The tasks reach the frame and the output through members, which encode() sets before
 * each run.
 */
#include "PngEncoder.h"

#include "PngFormat.h"

#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr size_t kIhdrChunkBytes = png::kChunkOverhead + png::kIhdrBytes;
// Comes to 8 + 25 + 12 + 2 + 4 + 12 = 63 bytes. The band map is counted apart, since an image of
// one band has none.
constexpr size_t kFixedBytes = sizeof png::kSignature + kIhdrChunkBytes + png::kChunkOverhead /* IDAT */ +
                               png::kZlibHeaderBytes + png::kZlibTrailerBytes + png::kChunkOverhead /* IEND */;
// A band smaller than this gains less from a lane of its own than its block
// header and flush cost; a few bands per lane let lanes that finish early
// take another while a slow band is still being worked on.
constexpr uint64_t kMinBandBytes = 128 * 1024;
constexpr unsigned kBandsPerLane = 3;
// Beyond a band's raw bytes: stored blocks cost 5 bytes per 64 KiB, the
// flush 5 and the last bits one; the margin is far above that and above
// zlib's own bound at any level.
constexpr size_t kBandSlack = 64;
constexpr int kMemLevel = 8;

// A band of 131072 raw bytes gets 131072 + 512 + 64 = 131648. The result stays in 64 bits so that
// begin() can test the sum before narrowing it.
uint64_t bandCapacity(uint64_t raw) { return raw + (raw >> 8) + kBandSlack; }

// Cannot work in place: dst[0] is written before src[0] is read.
void bgrToRgb(const uint8_t* src, uint8_t* dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, src += 3, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
    }
}

// Writes n + 1 bytes to row. For the first row of the image prev must be all zeros, and the first
// three bytes have no pixel to their left, which counts as zero. Differences wrap modulo 256: 5
// after 10 is stored as 251, and a decoder's addition wraps back to 5.
void filterInto(uint8_t type, const uint8_t* cur, const uint8_t* prev, size_t n, uint8_t* row) {
    row[0] = type;
    uint8_t* out = row + 1;
    switch (type) {
    case png::FILTER_NONE:
        std::memcpy(out, cur, n);
        break;
    case png::FILTER_SUB:
        for (size_t i = 0; i < 3; ++i) out[i] = cur[i];
        for (size_t i = 3; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - cur[i - 3]);
        break;
    case png::FILTER_UP:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
        break;
    case png::FILTER_AVERAGE:
        for (size_t i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
        // The sum is an int, so it keeps its ninth bit until it is halved: 200 and 100 give 150.
        for (size_t i = 3; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - ((cur[i - 3] + prev[i]) >> 1));
        break;
    // Only FILTER_PAETH gets here: filterRow passes a fixed filter below FILTER_ADAPTIVE or a loop
    // value below kFilterTypes.
    default:
        // With left and upper left at zero, the Paeth predictor is the byte above.
        for (size_t i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
        for (size_t i = 3; i < n; ++i)
            out[i] = static_cast<uint8_t>(cur[i] - png::paeth(cur[i - 3], prev[i], prev[i - 3]));
        break;
    }
}

// The bytes taken as signed differences, summed by magnitude.
uint32_t sumOfDifferences(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    // Bytes 2 and 254 stand for +2 and -2 and add 4 together.
    for (size_t i = 0; i < n; ++i) sum += p[i] < 128 ? p[i] : 256 - p[i];
    return sum;
}

// n times the order-0 entropy of the bytes, in bits: n log2 n - sum c log2 c
// over the counts c of the byte values.
float entropyBits(const uint8_t* p, size_t n, uint32_t* histogram, const float* terms) {
    std::memset(histogram, 0, 256 * sizeof *histogram);
    for (size_t i = 0; i < n; ++i) ++histogram[p[i]];
    // For four bytes of two values, twice each, this is 8 - 2 - 2 = 4 bits. terms needs n + 1
    // entries, as one value may fill the row, and terms[0] = 0 lets absent values drop out.
    float bits = terms[n];
    for (size_t v = 0; v < 256; ++v) bits -= terms[histogram[v]];
    return bits;
}

uint8_t zlibLevelFlags(uint8_t level, uint8_t strategy) {
    // FLEVEL, as zlib sets it: informative only, decoders ignore it.
    if (strategy >= Z_HUFFMAN_ONLY || level < 2) return 0;
    if (level < 6) return 1;
    return level == 6 ? 2 : 3;
}

// Returns where the chunk's data goes. putChunkCrc must follow once the data is written, with the
// same length.
uint8_t* putChunkHeader(uint8_t* p, uint32_t length, uint32_t type) {
    png::putBE32(p, length);
    png::putBE32(p + 4, type);
    return p + 8;
}

// The CRC covers the chunk type and the data, not the length.
uint8_t* putChunkCrc(uint8_t* chunkStart, uint32_t length) {
    uLong crc = crc32(0L, chunkStart + 4, 4 + length);
    png::putBE32(chunkStart + 8 + length, static_cast<uint32_t>(crc));
    return chunkStart + png::kChunkOverhead + length;
}

uint8_t* putIhdr(uint8_t* p, uint32_t width, uint32_t height) {
    uint8_t* data = putChunkHeader(p, png::kIhdrBytes, png::IHDR);
    png::putBE32(data, width);
    png::putBE32(data + 4, height);
    data[8] = 8;               // bits per sample
    data[9] = png::COLOR_RGB;
    data[10] = 0;              // deflate
    data[11] = 0;              // adaptive filtering with the five basic types
    data[12] = 0;              // no interlace
    return putChunkCrc(p, png::kIhdrBytes);
}

// Two bands take 12 + 4 + 2 * 8 = 32 bytes.
size_t bandMapChunkBytes(size_t bands) {
    return bands > 1 ? png::kChunkOverhead + png::kBandMapHeaderBytes + png::kBandMapEntryBytes * bands : 0;
}

} // namespace

PngEncoder::~PngEncoder() { end(); }

// A 1920x1080 frame has 6221880 raw bytes, enough for 47 bands of the minimum size; 4 lanes ask
// for 12 and get them, while 64 lanes ask for 192 and get 47.
unsigned PngEncoder::bandsFor(uint32_t width, uint32_t height, unsigned laneCount) {
    if (laneCount <= 1 || height <= 1) return 1;
    const uint64_t bySize = png::rawBytes(width, height, 3) / kMinBandBytes;
    uint64_t n = static_cast<uint64_t>(laneCount) * kBandsPerLane;
    if (bySize < n) n = bySize;
    // With no more bands than rows, begin()'s division gives each band at least one row.
    if (height < n) n = height;
    return n < 1 ? 1 : static_cast<unsigned>(n);
}

uint64_t PngEncoder::worstCase(uint32_t width, uint32_t height) {
    const uint64_t raw = png::rawBytes(width, height, 3);
    // The band count never falls as lanes are added, so the figure for 64 lanes, the settings'
    // highest thread count, covers fewer lanes too.
    const unsigned most = bandsFor(width, height, 64);
    return kFixedBytes + bandMapChunkBytes(most) + raw + (raw >> 8) + static_cast<uint64_t>(kBandSlack) * most;
}

bool PngEncoder::fits(uint32_t width, uint32_t height) {
    // These bounds are tested first and keep the raw size under 2^62, so worstCase cannot wrap.
    return width != 0 && height != 0 && width <= 0x7FFFFFFF / 4 && height <= 0x7FFFFFFF &&
           worstCase(width, height) <= kMaxImageBytes;
}

bool PngEncoder::begin(uint32_t width, uint32_t height, const Options& o) {
    end();
    if (!fits(width, height)) return false;
    if (o.level > 9 || o.filter > png::FILTER_ESTIMATED || o.strategy > Z_RLE || o.lanes < 1) return false;
    options = o;
    frameWidth = width;
    frameHeight = height;
    ready = true;  // end() undoes whatever of the rest is made

    const unsigned bandTotal = bandsFor(width, height, o.lanes);
    const unsigned laneTotal = o.lanes < bandTotal ? o.lanes : bandTotal;
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const bool choosing = o.filter >= png::FILTER_ADAPTIVE;
    // The bands' scratch is summed in 64 bits: a sum that wrapped would make
    // a small buffer for bands that reach far past it.
    bands.assign(bandTotal, Band());
    uint64_t at = 0;
    for (unsigned b = 0; b < bandTotal; ++b) {
        Band& band = bands[b];
        // Rounding down spreads the remainder: 10 rows in 3 bands start at 0, 3 and 6 and give 3,
        // 3 and 4 rows. The product needs 64 bits.
        band.firstRow = static_cast<uint32_t>(static_cast<uint64_t>(height) * b / bandTotal);
        const uint32_t next = static_cast<uint32_t>(static_cast<uint64_t>(height) * (b + 1) / bandTotal);
        band.rows = next - band.firstRow;
        const uint64_t capacity = bandCapacity(png::rawBytes(width, band.rows, 3));
        band.scratchAt = static_cast<size_t>(at);
        band.capacity = static_cast<size_t>(capacity);
        at += capacity;
        if (at > kMaxImageBytes) {
            end();
            return false;
        }
    }
    lanes.resize(laneTotal);
    try {
        scratch.assign(static_cast<size_t>(at), 0);
        for (Lane& lane : lanes) {
            lane.current.assign(rowBytes, 0);
            lane.previous.assign(rowBytes, 0);
            lane.candidates.assign((rowBytes + 1) * (choosing ? png::kFilterTypes : 1), 0);
            if (o.filter == png::FILTER_ESTIMATED) lane.histograms.assign(256, 0);
        }
        if (o.filter == png::FILTER_ESTIMATED) {
            rowEntropyTerms.resize(rowBytes + 1);
            // Set by hand, because 0 * log2(0) would be NaN.
            rowEntropyTerms[0] = 0;
            for (size_t n = 1; n <= rowBytes; ++n)
                rowEntropyTerms[n] = static_cast<float>(static_cast<double>(n) * std::log2(static_cast<double>(n)));
        }
    } catch (const std::bad_alloc&) {
        end();
        return false;
    }
    // A zlib deflate state points back at its z_stream, so the lanes vector must have its final
    // size before this loop and must not move its elements afterwards.
    for (Lane& lane : lanes) {
        // Negative window bits make raw deflate without header or trailer, which is what lets the
        // bands be joined into one stream.
        if (deflateInit2(&lane.stream, o.level, Z_DEFLATED, -png::kWindowBits, kMemLevel, o.strategy) != Z_OK) {
            end();
            return false;
        }
        // Tells end() which streams to release when a later lane fails to start.
        lane.streamReady = true;
    }
    // Without its threads (the system would not make them) the pool runs
    // every task on the caller's lane: slower, the same bytes.
    pool.start(laneTotal);
    return true;
}

void PngEncoder::end() {
    // The threads go first, since their tasks use the streams and buffers released below.
    pool.stop();
    for (Lane& lane : lanes)
        if (lane.streamReady) deflateEnd(&lane.stream);
    lanes.clear();
    bands.clear();
    scratch.clear();
    scratch.shrink_to_fit();
    rowEntropyTerms.clear();
    ready = false;
}

const uint8_t* PngEncoder::dibRow(uint32_t y) const {
    // y counts from the top of the picture; in a bottom-up frame of 1080 rows, row 0 is the stored
    // row 1079.
    return frame + png::dibStride(frameWidth) * (frameBottomUp ? frameHeight - 1 - y : y);
}

// The returned row lies in the lane's candidates and lasts until the next call on that lane.
const uint8_t* PngEncoder::filterRow(Lane& lane, const uint8_t* cur, const uint8_t* prev) {
    const size_t n = static_cast<size_t>(frameWidth) * 3;
    uint8_t* rows = lane.candidates.data();
    if (options.filter < png::FILTER_ADAPTIVE) {
        filterInto(options.filter, cur, prev, n, rows);
        return rows;
    }
    const uint8_t* chosen = rows;
    float best = 0;
    for (uint8_t type = 0; type < png::kFilterTypes; ++type) {
        uint8_t* row = rows + (n + 1) * type;
        filterInto(type, cur, prev, n, row);
        const float cost = options.filter == png::FILTER_ADAPTIVE
                               ? static_cast<float>(sumOfDifferences(row + 1, n))
                               : entropyBits(row + 1, n, lane.histograms.data(), rowEntropyTerms.data());
        // The strict comparison keeps the lower filter type on a tie.
        if (type == 0 || cost < best) {
            best = cost;
            chosen = row;
        }
    }
    return chosen;
}

void PngEncoder::encodeBand(Band& band, Lane& lane) {
    // Stays false on every early return below; encode() looks at it once all tasks are done.
    band.ok = false;
    band.adler = adler32(0L, Z_NULL, 0);
    z_stream& s = lane.stream;
    // A lane takes several bands in turn, so its stream is reset, which keeps its memory and
    // settings.
    if (deflateReset(&s) != Z_OK) return;
    uint8_t* out = scratch.data() + band.scratchAt;
    s.next_out = out;
    s.avail_out = static_cast<uInt>(band.capacity);
    // The row above is read from the frame, not from the other band's work, so the bands can be
    // encoded in any order.
    if (band.firstRow > 0)
        bgrToRgb(dibRow(band.firstRow - 1), lane.previous.data(), frameWidth);
    else
        std::memset(lane.previous.data(), 0, lane.previous.size());

    const size_t rowBytes = static_cast<size_t>(frameWidth) * 3 + 1;
    const bool lastBand = &band == &bands.back();
    for (uint32_t r = 0; r < band.rows; ++r) {
        bgrToRgb(dibRow(band.firstRow + r), lane.current.data(), frameWidth);
        const uint8_t* row = filterRow(lane, lane.current.data(), lane.previous.data());
        band.adler = adler32(band.adler, row, static_cast<uInt>(rowBytes));
        s.next_in = const_cast<Bytef*>(row);
        s.avail_in = static_cast<uInt>(rowBytes);
        const bool lastRow = r + 1 == band.rows;
        // A full flush ends on a byte boundary and forgets the match history, so the next band can
        // be appended and refers to nothing before it. Only the last band may finish the stream.
        const int flush = !lastRow ? Z_NO_FLUSH : lastBand ? Z_FINISH : Z_FULL_FLUSH;
        const int result = deflate(&s, flush);
        if (s.avail_in != 0) return;
        // deflate can return Z_OK with the flush incomplete when the output is full, so a full
        // buffer counts as failure.
        if (flush == Z_FINISH ? result != Z_STREAM_END : (result != Z_OK || s.avail_out == 0)) return;
        // Exchanges the buffers without copying. The next row is filtered against these unfiltered
        // bytes, not against the chosen candidate.
        std::swap(lane.current, lane.previous);
    }
    band.bytes = static_cast<size_t>(s.next_out - out);
    // Covers the compressed bytes, for the chunk's CRC; adler covers the filtered rows, for the
    // zlib trailer.
    band.crc = crc32(0L, out, static_cast<uInt>(band.bytes));
    band.ok = true;
}

void PngEncoder::encodeTask(void* self, unsigned band, unsigned lane) {
    PngEncoder* e = static_cast<PngEncoder*>(self);
    e->encodeBand(e->bands[band], e->lanes[lane]);
}

void PngEncoder::placeTask(void* self, unsigned band, unsigned) {
    PngEncoder* e = static_cast<PngEncoder*>(self);
    const Band& b = e->bands[band];
    // The bands' ranges in output do not overlap, so the copies need no lock.
    std::memcpy(e->output + b.placeAt, e->scratch.data() + b.scratchAt, b.bytes);
}

size_t PngEncoder::headerBytes() const {
    return sizeof png::kSignature + kIhdrChunkBytes + bandMapChunkBytes(bands.size());
}

bool PngEncoder::encode(const uint8_t* dib, bool bottomUp, uint8_t* out, size_t capacity, size_t* written) {
    *written = 0;
    if (!ready) return false;
    frame = dib;
    frameBottomUp = bottomUp;
    pool.run(static_cast<unsigned>(bands.size()), &PngEncoder::encodeTask, this);

    // The joined stream: zlib header, the bands in order, the trailer.
    const size_t idatAt = headerBytes();
    size_t at = idatAt + 8 + png::kZlibHeaderBytes;
    uLong adler = 0;
    for (size_t b = 0; b < bands.size(); ++b) {
        Band& band = bands[b];
        // A failed band ends the call before anything is written to out.
        if (!band.ok) return false;
        band.placeAt = at;
        at += band.bytes;
        const uint64_t rawLength = png::rawBytes(frameWidth, band.rows, 3);
        // Combining depends on order and needs the uncompressed length of the band being appended.
        adler = b == 0 ? band.adler : adler32_combine(adler, band.adler, static_cast<z_off_t>(rawLength));
    }
    const size_t idatBytes = at + png::kZlibTrailerBytes - (idatAt + 8);
    // Beyond the trailer come the IDAT's CRC (4 bytes) and the IEND chunk (12). PNG limits a
    // chunk's length to 2^31 - 1.
    if (at + png::kZlibTrailerBytes + 4 + png::kChunkOverhead > capacity || idatBytes > 0x7FFFFFFF) return false;

    uint8_t* p = out;
    std::memcpy(p, png::kSignature, sizeof png::kSignature);
    p = putIhdr(p + sizeof png::kSignature, frameWidth, frameHeight);
    if (bands.size() > 1) {
        const uint32_t length = static_cast<uint32_t>(bandMapChunkBytes(bands.size()) - png::kChunkOverhead);
        uint8_t* body = putChunkHeader(p, length, png::mpBD);
        png::putBE32(body, static_cast<uint32_t>(bands.size()));
        body += png::kBandMapHeaderBytes;
        for (const Band& band : bands) {
            png::putBE32(body, static_cast<uint32_t>(band.bytes));
            png::putBE32(body + 4, band.rows);
            body += png::kBandMapEntryBytes;
        }
        p = putChunkCrc(p, length);
    }
    uint8_t* idat = p;
    uint8_t* zlib = putChunkHeader(idat, static_cast<uint32_t>(idatBytes), png::IDAT);
    const unsigned header = (static_cast<unsigned>(png::kZlibCmf) << 8) | (static_cast<unsigned>(zlibLevelFlags(options.level, options.strategy)) << 6);
    // The two header bytes must be a multiple of 31 as a big-endian number. At level 6 with the
    // default strategy 0x7880 leaves 3, so 28 is added and gives 0x789C.
    const unsigned check = header + 31 - header % 31;
    zlib[0] = static_cast<uint8_t>(check >> 8);
    zlib[1] = static_cast<uint8_t>(check);

    output = out;
    pool.run(static_cast<unsigned>(bands.size()), &PngEncoder::placeTask, this);
    uint8_t* trailer = out + at;
    png::putBE32(trailer, static_cast<uint32_t>(adler));

    // The IDAT's CRC from the bands' own: type and zlib header, the bands,
    // then the trailer.
    uLong crc = crc32(0L, idat + 4, 4 + png::kZlibHeaderBytes);
    for (const Band& band : bands)
        crc = crc32_combine(crc, band.crc, static_cast<z_off_t>(band.bytes));
    crc = crc32(crc, trailer, png::kZlibTrailerBytes);
    png::putBE32(trailer + png::kZlibTrailerBytes, static_cast<uint32_t>(crc));
    p = trailer + png::kZlibTrailerBytes + 4;
    putChunkHeader(p, 0, png::IEND);
    p = putChunkCrc(p, 0);
    *written = static_cast<size_t>(p - out);
    return true;
}
