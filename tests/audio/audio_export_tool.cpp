// Runs one export with a compressed audio format and leaves, for the readers
// test, the file, the PCM the host delivered and (for G.711) the PCM the file
// must decode to, computed here from the G.711 companding.
//   audio_export_tool CODEC FRAMES OUT.avi OUT.pcm [EXPECTED.pcm]
// CODEC: ima, alaw, ulaw, msadpcm. Prints "result", "delivered", "padded",
// "format" and any structure problem on lines of their own; exit code 2 when
// the codec offers no format for the host's PCM.
#include "ExportCase.h"

#include "G711.h"
#include "plugin/PluginApp.h"
#include "tests/plugin/PluginAppProbe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool writeAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: audio_export_tool CODEC FRAMES OUT.avi OUT.pcm [EXPECTED.pcm]\n");
        return 1;
    }
    const std::string codec = argv[1];
    audioexport::Choice choice;
    uint8_t (*encode)(int16_t) = nullptr;
    int16_t (*decode)(uint8_t) = nullptr;
    if (codec == "ima") {
        choice = {"Microsoft IMA ADPCM CODEC", WAVE_FORMAT_IMA_ADPCM};
    } else if (codec == "alaw") {
        choice = {"Wine G711 converter", WAVE_FORMAT_ALAW};
        encode = g711::alawEncode;
        decode = g711::alawDecode;
    } else if (codec == "ulaw") {
        choice = {"Wine G711 converter", WAVE_FORMAT_MULAW};
        encode = g711::ulawEncode;
        decode = g711::ulawDecode;
    } else if (codec == "msadpcm") {
        choice = {"Wine MS ADPCM converter", WAVE_FORMAT_ADPCM};
    } else {
        std::fprintf(stderr, "unknown codec %s\n", codec.c_str());
        return 1;
    }
    std::vector<uint8_t> format;
    if (!audioexport::choose(choice, &format)) {
        std::printf("no format: %s offers nothing for 16-bit stereo PCM at 44100 Hz\n", choice.driverName.c_str());
        return 2;
    }
    TestHost host;
    host.path = argv[3];
    host.layout = 4;
    host.width = 32;
    host.height = 16;
    host.rate = 30000;
    host.scale = 1001;
    host.frames = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    host.samplesPerSec = 44100;
    host.channels = 2;
    host.bitsPerSample = 16;
    const int32_t result = host.run();
    audioexport::Written w = audioexport::readBack(host.path);
    std::printf("result %d\n", result);
    std::printf("delivered %llu\n", static_cast<unsigned long long>(host.sampleFramesDelivered));
    std::printf("padded %u\n", PluginAppProbe::conversion().paddedFrames());
    std::printf("format");
    for (uint8_t b : w.format) std::printf(" %02x", b);
    std::printf("\n");
    for (const std::string& p : w.problems) std::printf("problem %s\n", p.c_str());
    if (!writeAll(argv[4], host.pcm)) return 1;
    if (argc > 5 && encode) {
        std::vector<uint8_t> expected(host.pcm.size());
        for (size_t i = 0; i + 1 < host.pcm.size(); i += 2) {
            int16_t s = static_cast<int16_t>(host.pcm[i] | (host.pcm[i + 1] << 8));
            int16_t d = decode(encode(s));
            expected[i] = static_cast<uint8_t>(d);
            expected[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(d) >> 8);
        }
        if (!writeAll(argv[5], expected)) return 1;
    }
    return 0;
}
