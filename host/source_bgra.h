// A file of raw 4-byte pixels (blue, green, red, alpha), top row first, as
// video tools write them. Delivered as LAYOUT_RGB frames with the bottom row
// first, the row order the file's bottom-up bitmaps keep.
#pragma once

#include "host/source.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class BgraVideo : public VideoSource {
public:
    static std::unique_ptr<BgraVideo> open(const std::string& path, int32_t width, int32_t height,
                                           int32_t rate, int32_t scale, std::string& error);
    ~BgraVideo() override;
    const uint8_t* next() override;
    bool rewind() override;

private:
    BgraVideo() = default;
    std::FILE* file = nullptr;
    std::vector<uint8_t> topDown;
    std::vector<uint8_t> buffer;
};
