#include "PngEncoder.h"

#include "PngFormat.h"

#include <cstring>
#include <utility>

namespace {

constexpr size_t kRowAlign = 4;
constexpr size_t kHeaderBytes = sizeof png::kSignature + png::kChunkOverhead + png::kIhdrBytes;

size_t dibStride(uint32_t width) { return (static_cast<size_t>(width) * 3 + kRowAlign - 1) & ~(kRowAlign - 1); }

void bgrToRgb(const uint8_t* src, uint8_t* dst, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x, src += 3, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
    }
}

uint32_t rowCost(const uint8_t* row, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += row[i] < 128 ? row[i] : 256 - row[i];
    return sum;
}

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

} // namespace

PngEncoder::~PngEncoder() { end(); }

uint64_t PngEncoder::worstCase(uint32_t width, uint32_t height) {
    const uint64_t raw = png::rawBytes(width, height, 3);
    // Stored deflate blocks cost 5 bytes per 64 KiB; the margin is far above
    // that and above zlib's own bound for any level.
    const uint64_t deflated = raw + (raw >> 8) + 1024;
    return kHeaderBytes + png::kChunkOverhead + deflated + png::kChunkOverhead;
}

bool PngEncoder::begin(uint32_t width, uint32_t height, int level, uint8_t filter) {
    end();
    if (width == 0 || height == 0 || width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF) return false;
    if (deflateInit2(&stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    ready = true;
    frameWidth = width;
    frameHeight = height;
    filterType = filter;
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    current.assign(rowBytes, 0);
    previous.assign(rowBytes, 0);
    zeros.assign(rowBytes, 0);
    filtered.assign((rowBytes + 1) * (filter == png::FILTER_ADAPTIVE ? 5 : 1), 0);
    return true;
}

void PngEncoder::end() {
    if (ready) deflateEnd(&stream);
    ready = false;
    std::memset(&stream, 0, sizeof stream);
}

uint8_t* PngEncoder::filterInto(uint8_t type, const uint8_t* cur, const uint8_t* prev, uint8_t* row) {
    const size_t n = static_cast<size_t>(frameWidth) * 3;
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
        for (size_t i = 3; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - ((cur[i - 3] + prev[i]) >> 1));
        break;
    default:
        for (size_t i = 0; i < 3; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
        for (size_t i = 3; i < n; ++i)
            out[i] = static_cast<uint8_t>(cur[i] - png::paeth(cur[i - 3], prev[i], prev[i - 3]));
        break;
    }
    return row;
}

void PngEncoder::filterRow(const uint8_t* cur, const uint8_t* prev) {
    const size_t n = static_cast<size_t>(frameWidth) * 3 + 1;
    if (filterType != png::FILTER_ADAPTIVE) {
        chosen = filterInto(filterType, cur, prev, filtered.data());
        return;
    }
    uint32_t best = UINT32_MAX;
    for (uint8_t type = 0; type < 5; ++type) {
        uint8_t* row = filterInto(type, cur, prev, filtered.data() + n * type);
        uint32_t cost = rowCost(row + 1, n - 1);
        if (cost < best) {
            best = cost;
            chosen = row;
        }
    }
}

bool PngEncoder::encode(const uint8_t* dib, bool bottomUp, uint8_t* out, size_t capacity, size_t* written) {
    *written = 0;
    const size_t fixed = kHeaderBytes + png::kChunkOverhead + png::kChunkOverhead;
    if (!ready || capacity <= fixed) return false;

    uint8_t* p = out;
    std::memcpy(p, png::kSignature, sizeof png::kSignature);
    p = putIhdr(p + sizeof png::kSignature, frameWidth, frameHeight);
    uint8_t* idat = p;

    deflateReset(&stream);
    stream.next_out = idat + 8;
    stream.avail_out = static_cast<uInt>(capacity - fixed);
    const size_t stride = dibStride(frameWidth);
    const size_t rowBytes = static_cast<size_t>(frameWidth) * 3 + 1;
    int result = Z_OK;
    for (uint32_t y = 0; y < frameHeight; ++y) {
        const uint8_t* src = dib + stride * (bottomUp ? frameHeight - 1 - y : y);
        bgrToRgb(src, current.data(), frameWidth);
        filterRow(current.data(), y ? previous.data() : zeros.data());
        stream.next_in = const_cast<Bytef*>(chosen);
        stream.avail_in = static_cast<uInt>(rowBytes);
        const bool last = y + 1 == frameHeight;
        result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        if (stream.avail_in != 0 || (result != Z_OK && result != Z_STREAM_END)) return false;
        std::swap(current, previous);
    }
    if (result != Z_STREAM_END) return false;

    const uint32_t idatBytes = static_cast<uint32_t>(stream.total_out);
    putChunkHeader(idat, idatBytes, png::IDAT);
    p = putChunkCrc(idat, idatBytes);
    putChunkHeader(p, 0, png::IEND);
    p = putChunkCrc(p, 0);
    *written = static_cast<size_t>(p - out);
    return true;
}
