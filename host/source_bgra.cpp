#include "host/source_bgra.h"

#include <cstring>

std::unique_ptr<BgraVideo> BgraVideo::open(const std::string& path, int32_t w, int32_t h, int32_t r,
                                           int32_t s, std::string& error) {
    std::unique_ptr<BgraVideo> v(new BgraVideo());
    v->file = std::fopen(path.c_str(), "rb");
    if (!v->file) {
        error = "cannot open " + path;
        return nullptr;
    }
    v->width = w;
    v->height = h;
    v->layout = 1;
    v->rate = r;
    v->scale = s;
    const size_t frame = static_cast<size_t>(w) * h * 4;
    v->topDown.resize(frame);
    v->buffer.resize(frame);
    _fseeki64(v->file, 0, SEEK_END);
    const int64_t bytes = _ftelli64(v->file);
    v->frameCount = bytes / static_cast<int64_t>(frame);
    if (bytes % static_cast<int64_t>(frame))
        v->truncation = truncationText(path, "frame", static_cast<uint64_t>(v->frameCount),
                                       static_cast<uint64_t>(bytes % static_cast<int64_t>(frame)));
    _fseeki64(v->file, 0, SEEK_SET);
    return v;
}

BgraVideo::~BgraVideo() {
    if (file) std::fclose(file);
}

const uint8_t* BgraVideo::next() {
    if (std::fread(topDown.data(), 1, topDown.size(), file) != topDown.size()) return nullptr;
    const size_t row = static_cast<size_t>(width) * 4;
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(buffer.data() + (height - 1 - y) * row, topDown.data() + y * row, row);
    return buffer.data();
}

bool BgraVideo::rewind() { return _fseeki64(file, 0, SEEK_SET) == 0; }
