#include "host/source_y4m.h"

#include <cctype>
#include <cstring>

namespace {

// A header parameter: a letter followed by its value, up to a blank.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) words.push_back(line.substr(i, j - i));
        i = j;
    }
    return words;
}

// A header number: digits only, from 1 to 0x7FFFFFFF.
bool headerNumber(const std::string& text, int32_t& out) {
    if (text.empty() || text.size() > 10) return false;
    int64_t v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    if (v <= 0 || v > 0x7FFFFFFF) return false;
    out = static_cast<int32_t>(v);
    return true;
}

constexpr size_t kLineLimit = 4096;

struct Y4mColour {
    int32_t layout = 0;   // 0: refused
    std::string refusal;  // why, in one line
};

// The colour spaces the host delivers: 8-bit 4:2:0 (every chroma siting) as
// YV12 and 8-bit 4:2:2 as YUY2. Deeper samples ("420p10") would be taken as
// bytes of a different picture.
Y4mColour colourOf(const std::string& c) {
    Y4mColour out;
    if (c == "420" || c == "420jpeg" || c == "420mpeg2" || c == "420paldv") {
        out.layout = 2;
        return out;
    }
    if (c == "422") {
        out.layout = 4;
        return out;
    }
    const size_t p = c.find('p', 3);
    if (p != std::string::npos && p + 1 < c.size() && std::isdigit(static_cast<unsigned char>(c[p + 1])))
        out.refusal = "colour space C" + c + " has " + c.substr(p + 1) +
                      "-bit samples; avihost delivers 8-bit frames only (4:2:0 as yv12, 4:2:2 as yuy2)";
    else
        out.refusal = "colour space C" + c + " is not one avihost delivers (8-bit 4:2:0 as yv12, 4:2:2 as yuy2)";
    return out;
}

} // namespace

bool Y4mVideo::parseHeader(const std::string& line, std::string& error) {
    const std::string& name = file->name();
    std::string colour = "420jpeg";  // the format's default
    bool sized = true;
    for (const std::string& w : splitWords(line.substr(10))) {
        const std::string value = w.substr(1);
        switch (w[0]) {
        case 'W': sized = headerNumber(value, width) && sized; break;
        case 'H': sized = headerNumber(value, height) && sized; break;
        case 'F': {
            const size_t colon = value.find(':');
            if (colon == std::string::npos || !headerNumber(value.substr(0, colon), rate) ||
                !headerNumber(value.substr(colon + 1), scale)) {
                error = name + ": the header's frame rate F" + value + " is not two numbers from 1 to 2147483647";
                return false;
            }
            break;
        }
        case 'C': colour = value; break;
        case 'X':
            if (value.compare(0, 11, "COLORRANGE=") == 0) {
                rangeTag = value.substr(11);
                if (rangeTag != "FULL" && rangeTag != "LIMITED") {
                    error = name + ": the header's colour range " + w + " is neither FULL nor LIMITED";
                    return false;
                }
                fullRange = rangeTag == "FULL";
            }
            break;
        default: break;  // interlacing and aspect change nothing here
        }
    }
    if (!sized || width <= 0 || height <= 0) {
        error = name + ": the header lacks a picture size from 1 to 2147483647 (W and H)";
        return false;
    }
    if (rate <= 0 || scale <= 0) {
        error = name + ": the header lacks a frame rate (F)";
        return false;
    }
    if (!pictureDeliverable(width, height, error)) {
        error = name + ": " + error;
        return false;
    }
    const Y4mColour c = colourOf(colour);
    if (!c.layout) {
        error = name + ": " + c.refusal;
        return false;
    }
    layout = c.layout;
    chroma422 = c.layout == 4;
    return true;
}

std::unique_ptr<Y4mVideo> Y4mVideo::open(const std::string& path, std::string& error) {
    std::unique_ptr<Y4mVideo> v(new Y4mVideo());
    v->file = InputFile::open(path, error);
    if (!v->file) return nullptr;
    const std::string& name = v->file->name();
    if (!v->file->more()) {
        error = v->file->readError().empty() ? name + " is empty: it holds no YUV4MPEG2 header" : v->file->readError();
        return nullptr;
    }
    std::string line;
    if (!v->file->readLine(line, kLineLimit) || line.compare(0, 10, "YUV4MPEG2 ") != 0) {
        error = name + " is not a YUV4MPEG2 file (it does not begin with a \"YUV4MPEG2 \" header line)";
        return nullptr;
    }
    if (!v->parseHeader(line, error)) return nullptr;
    v->dataStart = v->file->position();
    v->planes.resize(v->lumaBytes() + 2 * v->chromaBytes());
    v->buffer.resize(static_cast<size_t>(hostFrameBytes(v->layout, v->width, v->height)));
    // The length of a file is known when every frame header is the plain
    // "FRAME\n"; a pipe's only once it has been read.
    const int64_t total = v->file->size();
    if (total >= 0) {
        const int64_t dataBytes = total - static_cast<int64_t>(v->dataStart);
        const int64_t perFrame = static_cast<int64_t>(v->planes.size()) + 6;
        if (dataBytes >= 0 && v->plainFrameHeaders(dataBytes, perFrame)) {
            v->frameCount = dataBytes / perFrame;
            if (dataBytes % perFrame)
                v->truncation = truncationText(name, "frame", static_cast<uint64_t>(v->frameCount),
                                               static_cast<uint64_t>(dataBytes % perFrame));
        }
        v->file->seek(v->dataStart);
    }
    return v;
}

bool Y4mVideo::readFrameHeader() {
    // A frame begins with "FRAME", alone or followed by its parameters.
    const uint64_t at = file->position();
    if (file->readLine(frameHeader, kLineLimit)) {
        if (frameHeader == "FRAME" || frameHeader.compare(0, 6, "FRAME ") == 0) return true;
        damage = atByte(file->name() + " is damaged: frame " + std::to_string(framesRead) +
                            " (counting from 0) does not begin with a FRAME header",
                        at);
        return false;
    }
    // The end of the file between two frames is the end of the frames.
    if (file->readError().empty() && frameHeader.empty() && !file->more()) return false;
    if (!file->readError().empty())
        damage = atByte(file->readError() + ", in the header of frame " + std::to_string(framesRead) +
                            " (counting from 0)",
                        file->position());
    else if (!file->more())
        damage = atByte(truncationText(file->name(), "frame", framesRead, file->position() - at), file->position());
    else
        damage = atByte(file->name() + " is damaged: the header of frame " + std::to_string(framesRead) +
                            " (counting from 0) runs past " + std::to_string(kLineLimit) + " bytes",
                        at);
    return false;
}

const uint8_t* Y4mVideo::readFrame() {
    if (!readFrameHeader()) return nullptr;
    const uint64_t at = file->position();
    const size_t got = file->read(planes.data(), planes.size());
    if (got != planes.size()) {
        // The frame's bytes in the file: its header line and what follows.
        damage = !file->readError().empty()
                     ? atByte(file->readError() + ", in frame " + std::to_string(framesRead) + " (counting from 0)",
                              at + got)
                     : atByte(truncationText(file->name(), "frame", framesRead, frameHeader.size() + 1 + got), at + got);
        return nullptr;
    }
    ++framesRead;
    if (chroma422)
        packYuy2();
    else
        reorderYv12();
    return buffer.data();
}

size_t Y4mVideo::chromaWidth() const { return static_cast<size_t>(width / 2 + width % 2); }

size_t Y4mVideo::chromaRows() const { return static_cast<size_t>(chroma422 ? height : height / 2 + height % 2); }

size_t Y4mVideo::lumaBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }

size_t Y4mVideo::chromaBytes() const { return chromaWidth() * chromaRows(); }

void Y4mVideo::reorderYv12() {
    // The file's planes are Y, U, V; YV12 is Y, V, U, its chroma planes of the
    // same ceil(w/2) x ceil(h/2) samples.
    const size_t luma = lumaBytes(), chroma = chromaBytes();
    const uint8_t* y = planes.data();
    std::memcpy(buffer.data(), y, luma);
    std::memcpy(buffer.data() + luma, y + luma + chroma, chroma);
    std::memcpy(buffer.data() + luma + chroma, y + luma, chroma);
}

void Y4mVideo::packYuy2() {
    // Each row is ceil(w/2) pixel pairs Y0 U Y1 V. At an odd width the last
    // pair has one pixel; its second luma repeats the first, so that a
    // reader that does not crop the pair sees the edge continue.
    const size_t w = static_cast<size_t>(width), cw = chromaWidth();
    const uint8_t* y = planes.data();
    const uint8_t* u = y + lumaBytes();
    const uint8_t* v = u + chromaBytes();
    uint8_t* out = buffer.data();
    for (int32_t row = 0; row < height; ++row, y += w, u += cw, v += cw)
        for (size_t c = 0; c < cw; ++c) {
            const size_t x = 2 * c;
            *out++ = y[x];
            *out++ = u[c];
            *out++ = y[x + 1 < w ? x + 1 : x];
            *out++ = v[c];
        }
}

bool Y4mVideo::restart() {
    framesRead = 0;
    damage.clear();
    return file->seek(dataStart);
}

bool Y4mVideo::plainFrameHeaders(int64_t dataBytes, int64_t perFrame) {
    // The first frame, and a last partial one, begin with a plain "FRAME"
    // line; a file with frame parameters is counted as it is read.
    static const char kPlain[] = "FRAME\n";
    const int64_t partial = dataBytes / perFrame * perFrame;
    for (int64_t at : {int64_t(0), partial}) {
        if (at >= dataBytes) continue;
        char head[sizeof kPlain - 1];
        const size_t want = static_cast<size_t>(dataBytes - at < int64_t(sizeof head) ? dataBytes - at : sizeof head);
        if (!file->seek(dataStart + static_cast<uint64_t>(at)) || file->read(head, want) != want ||
            std::memcmp(head, kPlain, want) != 0)
            return false;
    }
    return true;
}
