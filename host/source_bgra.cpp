/*
 * Reads raw frames of four-byte pixels from an InputFile and turns them upside down. open() sizes
 * both buffers for one frame; readFrame() fills topDown, copies its rows in reverse order into
 * buffer and returns that buffer's address. restart() clears the frame count and the damage text
 * before it seeks to the start.
 */
#include "host/source_bgra.h"

#include <cstring>

std::unique_ptr<BgraVideo> BgraVideo::open(const std::string& name, int32_t w, int32_t h, int32_t r,
                                           int32_t s, std::string& error) {
    std::unique_ptr<BgraVideo> v(new BgraVideo());
    v->file = InputFile::open(name, error);
    if (!v->file) return nullptr;
    v->width = w;
    v->height = h;
    v->layout = 1;
    v->rate = r;
    v->scale = s;
    const size_t frame = static_cast<size_t>(w) * h * 4;
    v->topDown.resize(frame);
    v->buffer.resize(frame);
    const int64_t bytes = v->file->size();
    // A negative size leaves frameCount at -1. At 2 x 2 a frame is 16 bytes, so 40 bytes give
    // frameCount 2 and a truncation of 8 bytes.
    if (bytes >= 0) {
        v->frameCount = bytes / static_cast<int64_t>(frame);
        if (bytes % static_cast<int64_t>(frame))
            v->truncation = truncationText(v->file->name(), "frame", static_cast<uint64_t>(v->frameCount),
                                           static_cast<uint64_t>(bytes % static_cast<int64_t>(frame)));
    }
    return v;
}

const uint8_t* BgraVideo::readFrame() {
    const uint64_t at = file->position();
    const size_t got = file->read(topDown.data(), topDown.size());
    // Nothing read and no read error is the plain end, which leaves damage empty.
    if (got != topDown.size()) {
        if (!file->readError().empty())
            damage = atByte(file->readError() + ", in frame " + std::to_string(framesRead) + " (counting from 0)",
                            at + got);
        else if (got > 0)
            damage = atByte(truncationText(file->name(), "frame", framesRead, got), at + got);
        return nullptr;
    }
    ++framesRead;
    const size_t row = static_cast<size_t>(width) * 4;
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(buffer.data() + (height - 1 - y) * row, topDown.data() + y * row, row);
    return buffer.data();
}

bool BgraVideo::restart() {
    framesRead = 0;
    damage.clear();
    return file->seek(0);
}
