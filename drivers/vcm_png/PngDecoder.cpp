#include "PngDecoder.h"

#include "PngFormat.h"

#include <cstring>

namespace {

size_t dibStride(uint32_t width) { return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3); }

struct Header {
    uint32_t width = 0, height = 0;
    uint32_t bytesPerPixel = 0;
};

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

} // namespace

PngDecoder::~PngDecoder() { end(); }

bool PngDecoder::begin(uint32_t width, uint32_t height) {
    end();
    if (width == 0 || height == 0 || width > 0x7FFFFFFF / 4 || height > 0x7FFFFFFF) return false;
    const uint64_t rawSize = png::rawBytes(width, height, 4);
    if (rawSize > SIZE_MAX / 2) return false;
    if (inflateInit(&stream) != Z_OK) return false;
    ready = true;
    frameWidth = width;
    frameHeight = height;
    raw.assign(static_cast<size_t>(rawSize), 0);
    return true;
}

void PngDecoder::end() {
    if (ready) inflateEnd(&stream);
    ready = false;
    std::memset(&stream, 0, sizeof stream);
}

bool PngDecoder::decode(const uint8_t* data, size_t size, uint8_t* dib, bool bottomUp) {
    if (!ready || size < sizeof png::kSignature || std::memcmp(data, png::kSignature, sizeof png::kSignature) != 0)
        return false;
    Header header;
    bool seenHeader = false, seenEnd = false;
    size_t rawSize = 0;
    inflateReset(&stream);
    stream.next_out = raw.data();
    stream.avail_out = 0;
    size_t off = sizeof png::kSignature;
    while (!seenEnd) {
        if (size - off < png::kChunkOverhead) return false;
        const uint32_t length = png::getBE32(data + off);
        const uint32_t type = png::getBE32(data + off + 4);
        if (length > size - off - png::kChunkOverhead) return false;
        const uint8_t* body = data + off + 8;
        if (type == png::IHDR) {
            if (seenHeader || !readIhdr(body, length, header)) return false;
            if (header.width != frameWidth || header.height != frameHeight) return false;
            rawSize = static_cast<size_t>(png::rawBytes(header.width, header.height, header.bytesPerPixel));
            stream.avail_out = static_cast<uInt>(rawSize);
            seenHeader = true;
        } else if (type == png::IDAT) {
            if (!seenHeader || !inflateInto(body, length, rawSize)) return false;
        } else if (type == png::IEND) {
            seenEnd = true;
        } else if (!seenHeader || !(data[off + 4] & 0x20)) {
            // An unknown critical chunk (upper-case first letter) changes
            // the image's meaning; ancillary chunks may be skipped.
            return false;
        }
        off += png::kChunkOverhead + length;
    }
    if (!seenHeader || stream.total_out != rawSize || !unfilter(header.bytesPerPixel)) return false;

    const size_t stride = dibStride(frameWidth);
    const size_t rowBytes = static_cast<size_t>(frameWidth) * header.bytesPerPixel + 1;
    for (uint32_t y = 0; y < frameHeight; ++y) {
        const uint8_t* src = raw.data() + rowBytes * y + 1;
        uint8_t* dst = dib + stride * (bottomUp ? frameHeight - 1 - y : y);
        for (uint32_t x = 0; x < frameWidth; ++x, src += header.bytesPerPixel, dst += 3) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
        }
        std::memset(dst, 0, stride - static_cast<size_t>(frameWidth) * 3);
    }
    return true;
}

bool PngDecoder::inflateInto(const uint8_t* data, size_t size, size_t rawSize) {
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    while (stream.avail_in > 0) {
        int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) return stream.total_out == rawSize;
        if (result != Z_OK) return false;
        if (stream.avail_out == 0 && stream.avail_in > 0) return false;
    }
    return true;
}

// Undoes the per-row filters in place; the row above is already unfiltered
// when a row is reached.
bool PngDecoder::unfilter(uint32_t bpp) {
    const size_t n = static_cast<size_t>(frameWidth) * bpp;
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
            if (prev)
                for (size_t i = 0; i < n; ++i) cur[i] = static_cast<uint8_t>(cur[i] + prev[i]);
            break;
        case png::FILTER_AVERAGE:
            for (size_t i = 0; i < n; ++i) {
                const unsigned left = i >= bpp ? cur[i - bpp] : 0;
                const unsigned up = prev ? prev[i] : 0;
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
