#include "host/source_y4m.h"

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

} // namespace

std::unique_ptr<Y4mVideo> Y4mVideo::open(const std::string& path, std::string& error) {
    std::unique_ptr<Y4mVideo> v(new Y4mVideo());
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
    std::string colour = "420";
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
    if (colour.compare(0, 3, "420") == 0) {
        v->layout = 2;
    } else if (colour == "422") {
        v->layout = 4;
        v->chroma422 = true;
    } else {
        error = path + ": colour space C" + colour + " is not supported (420 and 422 are)";
        return nullptr;
    }
    if (v->width % 2 || (v->layout == 2 && v->height % 2)) {
        error = path + ": the picture size must be even for chroma subsampling";
        return nullptr;
    }
    v->dataStart = _ftelli64(v->file);
    const size_t luma = static_cast<size_t>(v->width) * v->height;
    const size_t chroma = v->chroma422 ? luma / 2 : luma / 4;
    v->planes.resize(luma + 2 * chroma);
    v->buffer.resize(static_cast<size_t>(hostFrameBytes(v->layout, v->width, v->height)));
    // The length is known when every frame header is the plain "FRAME\n".
    _fseeki64(v->file, 0, SEEK_END);
    const int64_t dataBytes = _ftelli64(v->file) - v->dataStart;
    const int64_t perFrame = static_cast<int64_t>(v->planes.size()) + 6;
    if (dataBytes >= 0 && dataBytes % perFrame == 0) v->frameCount = dataBytes / perFrame;
    _fseeki64(v->file, v->dataStart, SEEK_SET);
    return v;
}

Y4mVideo::~Y4mVideo() {
    if (file) std::fclose(file);
}

bool Y4mVideo::readFrameHeader() {
    std::string line;
    return readLine(file, line, 4096) && line.compare(0, 5, "FRAME") == 0;
}

const uint8_t* Y4mVideo::next() {
    if (!readFrameHeader()) return nullptr;
    if (std::fread(planes.data(), 1, planes.size(), file) != planes.size()) return nullptr;
    const size_t luma = static_cast<size_t>(width) * height;
    const uint8_t* y = planes.data();
    if (!chroma422) {
        const size_t chroma = luma / 4;
        std::memcpy(buffer.data(), y, luma);
        std::memcpy(buffer.data() + luma, y + luma + chroma, chroma);  // V
        std::memcpy(buffer.data() + luma + chroma, y + luma, chroma);  // U
        return buffer.data();
    }
    const uint8_t* u = y + luma;
    const uint8_t* v = u + luma / 2;
    uint8_t* out = buffer.data();
    for (size_t i = 0; i < luma / 2; ++i) {
        *out++ = y[2 * i];
        *out++ = u[i];
        *out++ = y[2 * i + 1];
        *out++ = v[i];
    }
    return buffer.data();
}

bool Y4mVideo::rewind() { return _fseeki64(file, dataStart, SEEK_SET) == 0; }
