// Runs uncompressed exports of the built-in pattern at any picture size, odd
// ones included, which avihost does not offer for YUV layouts, and writes
// beside each file the frames a decoder must give back.
//   frame_sizes_tool FRAMES DIR CASE...     CASE: LAYOUT:WIDTHxHEIGHT
// LAYOUT is rgb, yv12 or yuy2. For each case DIR gets NAME.avi and NAME.ref
// (NAME is the case with ':' replaced by '-'), and stdout a line
// "case NAME result N chunks SIZE SIZE ..." listing the video chunks, then
// one line per structure problem.
#include "TestHost.h"

#include "host/source_pattern.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool writeReference(const std::string& path, int32_t layout, int32_t w, int32_t h, uint32_t frames) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<uint8_t> frame(static_cast<size_t>(pattern::decodedFrameBytes(layout, w, h)));
    bool ok = true;
    for (uint32_t n = 0; ok && n < frames; ++n) {
        pattern::renderDecodedFrame(layout, w, h, n, frame.data());
        ok = std::fwrite(frame.data(), 1, frame.size(), f) == frame.size();
    }
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: frame_sizes_tool FRAMES DIR LAYOUT:WxH...\n");
        return 1;
    }
    const uint32_t frames = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const std::string dir = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string item = argv[i];
        const size_t colon = item.find(':'), x = item.find('x', colon);
        TestHost host;
        host.layout = colon == std::string::npos ? 0 : layoutFromName(item.substr(0, colon));
        if (host.layout == 0 || x == std::string::npos) {
            std::fprintf(stderr, "bad case %s\n", item.c_str());
            return 1;
        }
        host.width = std::atoi(item.c_str() + colon + 1);
        host.height = std::atoi(item.c_str() + x + 1);
        host.frames = frames;
        host.audio = false;
        host.rate = 25;
        host.scale = 1;
        const std::string name = item.substr(0, colon) + "-" + item.substr(colon + 1);
        host.path = dir + "\\" + name + ".avi";
        const int32_t result = host.run();
        if (!writeReference(dir + "\\" + name + ".ref", host.layout, host.width, host.height, frames)) return 1;
        std::printf("case %s result %d chunks", name.c_str(), result);
        const ParsedFile f(host.path);
        for (const riff::Chunk* c : f.avi.dataChunks())
            if ((c->id & 0xFFFF) == ('0' | ('0' << 8))) std::printf(" %u", c->size);
        std::printf("\n");
        for (const std::string& p : f.reader.problems()) std::printf("problem %s: %s\n", name.c_str(), p.c_str());
    }
    return 0;
}
