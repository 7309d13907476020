#include "host/source_y4m.h"

#include <cctype>
#include <cstdlib>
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

bool readLine(std::FILE* f, std::string& line, size_t limit) {
    line.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
        if (line.size() >= limit) return false;
        line.push_back(static_cast<char>(c));
    }
    return c == '\n';
}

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

std::unique_ptr<Y4mVideo> Y4mVideo::open(const std::string& path, std::string& error) {
    std::unique_ptr<Y4mVideo> v(new Y4mVideo());
    v->name = path;
    v->file = std::fopen(path.c_str(), "rb");
    if (!v->file) {
        error = "cannot open " + path;
        return nullptr;
    }
    std::string line;
    if (!readLine(v->file, line, 4096) || line.compare(0, 10, "YUV4MPEG2 ") != 0) {
        error = path + " is not a YUV4MPEG2 file";
        return nullptr;
    }
    std::string colour = "420jpeg";  // the format's default
    for (const std::string& w : splitWords(line.substr(10))) {
        const std::string value = w.substr(1);
        switch (w[0]) {
        case 'W': v->width = std::atoi(value.c_str()); break;
        case 'H': v->height = std::atoi(value.c_str()); break;
        case 'F': {
            size_t colon = value.find(':');
            v->rate = std::atoi(value.c_str());
            v->scale = colon == std::string::npos ? 1 : std::atoi(value.c_str() + colon + 1);
            break;
        }
        case 'C': colour = value; break;
        default: break;  // interlacing, aspect and extensions change nothing here
        }
    }
    if (v->width <= 0 || v->height <= 0 || v->rate <= 0 || v->scale <= 0) {
        error = path + ": the header lacks a valid size or frame rate";
        return nullptr;
    }
    if (!pictureDeliverable(v->width, v->height, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    const Y4mColour c = colourOf(colour);
    if (!c.layout) {
        error = path + ": " + c.refusal;
        return nullptr;
    }
    v->layout = c.layout;
    v->chroma422 = c.layout == 4;
    v->dataStart = _ftelli64(v->file);
    v->planes.resize(v->lumaBytes() + 2 * v->chromaBytes());
    v->buffer.resize(static_cast<size_t>(hostFrameBytes(v->layout, v->width, v->height)));
    // The length is known when every frame header is the plain "FRAME\n".
    _fseeki64(v->file, 0, SEEK_END);
    const int64_t dataBytes = _ftelli64(v->file) - v->dataStart;
    const int64_t perFrame = static_cast<int64_t>(v->planes.size()) + 6;
    if (dataBytes >= 0 && v->plainFrameHeaders(dataBytes, perFrame)) {
        v->frameCount = dataBytes / perFrame;
        if (dataBytes % perFrame)
            v->truncation = truncationText(path, "frame", static_cast<uint64_t>(v->frameCount),
                                           static_cast<uint64_t>(dataBytes % perFrame));
    }
    _fseeki64(v->file, v->dataStart, SEEK_SET);
    return v;
}

Y4mVideo::~Y4mVideo() {
    if (file) std::fclose(file);
}

bool Y4mVideo::readFrameHeader() {
    return readLine(file, frameHeader, 4096) && frameHeader.compare(0, 5, "FRAME") == 0;
}

const uint8_t* Y4mVideo::next() {
    if (!readFrameHeader()) return nullptr;
    const size_t got = std::fread(planes.data(), 1, planes.size(), file);
    if (got != planes.size()) {
        // The frame's bytes in the file: its header line and what follows.
        if (truncation.empty()) truncation = truncationText(name, "frame", framesRead, frameHeader.size() + 1 + got);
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

bool Y4mVideo::rewind() {
    framesRead = 0;
    return _fseeki64(file, dataStart, SEEK_SET) == 0;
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
        if (_fseeki64(file, dataStart + at, SEEK_SET) != 0 || std::fread(head, 1, want, file) != want ||
            std::memcmp(head, kPlain, want) != 0)
            return false;
    }
    return true;
}
