// A file of raw 4-byte pixels (blue, green, red, alpha), top row first, as
// video tools write them. Delivered as LAYOUT_RGB frames with the bottom row
// first, the row order the file's bottom-up bitmaps keep. Read from the
// front, so a pipe or standard input serves as well as a file.
#pragma once

#include "host/InputFile.h"
#include "host/source.h"

#include <memory>
#include <string>
#include <vector>

class BgraVideo : public VideoSource {
public:
    static std::unique_ptr<BgraVideo> open(const std::string& name, int32_t width, int32_t height,
                                           int32_t rate, int32_t scale, std::string& error);
    bool canRewind() const override { return file->seekable(); }
    const InputFile* input() const override { return file.get(); }

protected:
    const uint8_t* readFrame() override;
    bool restart() override;

private:
    BgraVideo() = default;
    std::unique_ptr<InputFile> file;
    uint64_t framesRead = 0;
    std::vector<uint8_t> topDown;
    std::vector<uint8_t> buffer;
};
