// A YUV4MPEG2 file as a video source: 4:2:0 is delivered as YV12 (the Y
// plane, then V, then U: the file stores U before V), 4:2:2 as packed YUY2.
// Odd sizes keep their last chroma column and row, as both layouts do. The
// file is read from the front, so a pipe, a FIFO or standard input serves
// as well as a file; only a file can be read twice (two-pass) and counted
// before the export.
#pragma once

#include "host/InputFile.h"
#include "host/source.h"

#include <memory>
#include <string>
#include <vector>

class Y4mVideo : public VideoSource {
public:
    // Null with error set when the file cannot be used; name as the user
    // gave it ("-" for standard input).
    static std::unique_ptr<Y4mVideo> open(const std::string& name, std::string& error);
    bool canRewind() const override { return file->seekable(); }
    const InputFile* input() const override { return file.get(); }
    // The colour-range tag of the header, or empty when it has none.
    std::string rangeTag;

protected:
    const uint8_t* readFrame() override;
    bool restart() override;

private:
    Y4mVideo() = default;
    bool parseHeader(const std::string& line, std::string& error);
    bool readFrameHeader();
    // Whether the frames start with plain "FRAME" lines, which makes them
    // countable from the file's size.
    bool plainFrameHeaders(int64_t dataBytes, int64_t perFrame);
    // The file's planes: chroma is ceil(w/2) wide, ceil(h/2) rows for 4:2:0
    // and h rows for 4:2:2, also at odd sizes.
    size_t chromaWidth() const;
    size_t chromaRows() const;
    size_t lumaBytes() const;
    size_t chromaBytes() const;
    // planes as the host delivers them, into buffer.
    void reorderYv12();
    void packYuy2();
    std::unique_ptr<InputFile> file;
    // The last frame header line read, kept so that reading one allocates
    // nothing once a line of its length has been read.
    std::string frameHeader;
    uint64_t framesRead = 0;
    uint64_t dataStart = 0;
    bool chroma422 = false;
    std::vector<uint8_t> planes;  // one frame as the file stores it
    std::vector<uint8_t> buffer;  // the frame as the host delivers it
};
