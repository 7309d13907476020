/*
 * Builds the header bytes in a zeroed, fixed-size buffer through one moving cursor. Lists and
 * chunks both go through writeHeader, which checks the bounds and advances the cursor. A list is
 * begun with size 0, its contents follow, and endList then fills in the size while the cursor
 * still stands at the list's end.
 */
#include "avi/HeaderImage.h"

#include "avi/RiffChunk.h"
#include "common/LittleEndian.h"
#include "errors/MyError.h"

#include <cstring>

namespace {

constexpr uint32_t kLIST = le::fourcc("LIST");

}  // namespace

HeaderImage::HeaderImage() : image(new uint8_t[kBytes]()) {}

int32_t HeaderImage::writeHeader(const void* data, int32_t length) {
    const int64_t at = cursor;
    // The sum is taken in 64 bits, so a large length cannot wrap past the check.
    if (length < 0 || at < 0 || at + length > kBytes)
        throw MyError("%s error: header data at %d (%d bytes) does not fit the %d-byte "
                      "header region",
                      "AVIOutput", static_cast<int>(at), static_cast<int>(length),
                      static_cast<int>(kBytes));
    if (length > 0) {
        if (data)
            std::memcpy(image.get() + at, data, length);
        else
            std::memset(image.get() + at, 0, length);
    }
    cursor = static_cast<int32_t>(at + length);
    // Going back to patch earlier bytes leaves the size as it was.
    if (cursor > used) used = cursor;
    return static_cast<int32_t>(at);
}

int32_t HeaderImage::beginList(uint32_t listType) {
    uint8_t h[kListHeaderBytes];
    putListHeader(h, kLIST, 0, listType);
    return writeHeader(h, sizeof h);
}

int32_t HeaderImage::writeHeaderChunk(uint32_t chunkId, const void* data, int32_t length) {
    uint8_t h[kChunkHeaderBytes];
    putChunkHeader(h, chunkId, static_cast<uint32_t>(length));
    const int32_t at = writeHeader(h, sizeof h);
    writeHeader(data, length);
    // The pad byte is not counted in the stored size: 5 data bytes store 5 but advance the cursor
    // by 14.
    if (length & 1) {
        const uint8_t pad = 0;
        writeHeader(&pad, 1);
    }
    return at;
}

void HeaderImage::endList(int32_t listOffset) {
    if (listOffset < 0 || listOffset + kChunkHeaderBytes > kBytes)
        throw MyError("%s error: list at %d lies outside the header region", "AVIOutput",
                      static_cast<int>(listOffset));
    // The size counts the type but not the id and size: a list at 12 ending at 100 stores 80.
    le::put32(image.get(), listOffset + 4,
              static_cast<uint32_t>(cursor - listOffset - kChunkHeaderBytes));
}

void HeaderImage::rewrite(int32_t offset, const void* data, int32_t length) {
    // The cursor stays behind the replaced bytes, so an endList after this would measure from
    // there.
    cursor = offset;
    writeHeader(data, length);
}
