// Exports that end otherwise than at the host's last frame, and exports whose
// host gives its audio in pieces, left in a folder for the readers of
// endings_test.py:
//   export_endings_tool DIR
// For each case DIR gets NAME.avi and NAME.pcm (every PCM byte the host
// gave, in order), and stdout the line
//   case NAME result R frames F header-frames H
// with F the frames the plug-in reported written and H the frame count of
// the file's main header, then one line
// "problem NAME: ..." per fault the structure reader finds.
//
// A host's C++ exception can cross into the plug-in only when both share one
// runtime, so those cases run on the plug-in linked into this program; the
// audio cases run through the DLL as a host loads it.
#include "TestHost.h"
#include "video/PluginHost.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int32_t result = 0;
    uint32_t frames = 0;
    std::vector<uint8_t> pcm;
};

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The host throws from one of its reads: 40 frames of 16x8 YUY2 at 25 fps
// with 44.1 kHz stereo.
Outcome hostThrows(const std::string& path, int64_t videoRead, int64_t audioRead) {
    TestHost h;
    h.path = path;
    h.frames = 40;
    h.rate = 25;
    h.scale = 1;
    h.samplesPerSec = 44100;
    h.throwingVideoRead = videoRead;
    h.throwingAudioRead = audioRead;
    Outcome o;
    o.result = h.run();
    o.frames = static_cast<uint32_t>(h.count(HostEvent::FrameReport));
    o.pcm = h.pcm;
    return o;
}

// 50 frames at 25 fps with 44.1 kHz stereo through the DLL, the host giving
// what `give` says of each request.
Outcome audioInPieces(const std::string& path, std::function<uint32_t(int32_t)> give) {
    video_test::PluginDll dll;
    Outcome o;
    if (!dll.ok()) {
        o.result = -1;
        return o;
    }
    dll.getInfo();
    video_test::ExportJob job;
    job.path = path;
    job.width = 16;
    job.height = 8;
    job.layout = 4;
    job.frames = 50;
    job.audio = true;
    job.audioFrames = give;
    o.result = job.run(dll);
    o.frames = static_cast<uint32_t>(job.reports.size());
    o.pcm = job.audioBytes;
    return o;
}

// Half, rounded up: a request for one sample frame still gets it.
uint32_t half(int32_t wanted) { return wanted > 0 ? (static_cast<uint32_t>(wanted) + 1) / 2 : 0; }
uint32_t atMost1024(int32_t wanted) { return wanted > 1024 ? 1024 : (wanted > 0 ? static_cast<uint32_t>(wanted) : 0); }

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: export_endings_tool DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    struct Case {
        const char* name;
        std::function<Outcome(const std::string&)> run;
    };
    const Case cases[] = {
        {"host-throws-in-video-read", [](const std::string& p) { return hostThrows(p, 17, 0); }},
        {"host-throws-in-audio-read", [](const std::string& p) { return hostThrows(p, 0, 23); }},
        {"audio-half-of-each-request", [](const std::string& p) { return audioInPieces(p, half); }},
        {"audio-at-most-1024-per-read", [](const std::string& p) { return audioInPieces(p, atMost1024); }},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "\\" + c.name + ".avi";
        const Outcome o = c.run(path);
        if (!save(dir + "\\" + c.name + ".pcm", o.pcm)) return 1;
        const ParsedFile f(path);
        std::printf("case %s result %d frames %u header-frames %u\n", c.name, o.result, o.frames,
                    f.avi.mainHeader.totalFrames);
        for (const std::string& p : f.reader.problems()) std::printf("problem %s: %s\n", c.name, p.c_str());
        for (const std::string& p : f.avi.problems) std::printf("problem %s: %s\n", c.name, p.c_str());
    }
    std::printf("done\n");
    return 0;
}
