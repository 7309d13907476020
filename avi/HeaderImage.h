// The file's header region composed in memory: "RIFF", "hdrl" with its
// stream lists and index placeholders, "odml" and the padding. It is written
// to the start of the file in one piece at _init, patched in place with the
// final values at finalize, and written again.
#pragma once

#include <cstdint>
#include <memory>

class HeaderImage {
public:
    static constexpr int32_t kBytes = 65536;

    HeaderImage();

    // Where the next bytes go.
    int32_t position() const { return cursor; }
    void setPosition(int32_t offset) { cursor = offset; }
    // The highest end of anything written: the bytes the file receives.
    int32_t size() const { return used; }
    const uint8_t* bytes() const { return image.get(); }

    // Copies length bytes (zeros when data is null) at the position and
    // returns where they went. Data that would not fit the image raises a
    // MyError and changes nothing.
    int32_t writeHeader(const void* data, int32_t length);
    // "LIST", a size of 0 and the type; returns the list's offset.
    int32_t beginList(uint32_t listType);
    // A chunk with its id, size, data and pad byte; returns its offset.
    int32_t writeHeaderChunk(uint32_t chunkId, const void* data, int32_t length);
    // Stores the size of the list begun at listOffset, up to the position.
    void endList(int32_t listOffset);
    // Replaces length bytes at offset (a chunk's data at finalize).
    void rewrite(int32_t offset, const void* data, int32_t length);

private:
    std::unique_ptr<uint8_t[]> image;
    int32_t cursor = 0;
    int32_t used = 0;
};
