// A host that ends its process with the plug-in's handles open: no shutdown,
// no FreeLibrary. With "info" it ends after the info request (the catalogue's
// codecs open); with "export" it ends from inside its read callback at the
// third frame of an export with audio (the job's codec instance begun, its
// conversion stream and driver instance open). With "reload" it loads the
// plug-in, asks for the info, exports and frees the plug-in without a
// shutdown, three times, and then ends: nothing else in the process holds
// the codecs, so their DLLs go while the plug-in is freed. The test codec
// takes its script from VCM_TEST_SCRIPT; the exit status is kExitStatus.
#include "tests/plugin/PatternChoice.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr UINT kExitStatus = 7;
constexpr uint32_t kCodec = 0x31545354;  // TST1

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: exit_host info|export PLUGIN.dll AVI-FILE\n");
        return 2;
    }
    const bool exporting = std::strcmp(argv[1], "export") == 0;
    if (std::strcmp(argv[1], "reload") == 0) {
        for (int round = 0; round < 3; ++round) {
            video_test::PluginDll dll(argv[2]);
            dll.getInfo();
            dll.setState(plugin_test::patternChoice(kCodec));
            video_test::ExportJob job;
            job.path = argc > 3 ? argv[3] : "";
            job.frames = 3;
            job.audio = true;
            if (job.run(dll) != 0) {
                std::fprintf(stderr, "exit_host: export %d failed\n", round);
                return 6;
            }
            dll.freeWithoutShutdown();
        }
        return kExitStatus;
    }
    video_test::PluginDll* dll = new video_test::PluginDll(argv[2]);
    if (!dll->ok()) {
        std::fprintf(stderr, "exit_host: cannot load %s\n", argv[2]);
        return 3;
    }
    dll->getInfo();
    if (!exporting) ExitProcess(kExitStatus);

    const std::vector<uint8_t> choice = plugin_test::patternChoice(kCodec);
    if (choice.empty() || argc < 4) {
        std::fprintf(stderr, "exit_host: no pattern format of the test ACM driver, or no file\n");
        return 4;
    }
    dll->setState(choice);
    video_test::ExportJob job;
    job.path = argv[3];
    job.frames = 10;
    job.audio = true;
    job.duringFrame = [](uint32_t n, bool) {
        if (n == 2) ExitProcess(kExitStatus);
    };
    job.run(*dll);
    std::fprintf(stderr, "exit_host: the export ended before the host did\n");
    return 5;
}
