// info, save-state and load-state: what the plug-in reports,
// and its settings blob kept in a file as a host keeps it.
#include "host/Command.h"
#include "host/Session.h"

#include "plugin/HostRecords.h"

#include <cstdio>

namespace {

bool openSession(Session& s, const CommandContext& c) {
    if (s.open(c.dllPath)) return true;
    fail(s.error());
    return false;
}

int runInfo(CommandContext& c) {
    Session s;
    if (!openSession(s, c)) return 1;
    uint32_t layouts = 0;
    std::string video = s.videoDescription(&layouts);
    void* ids = nullptr;
    int32_t idsResult = s.plugin().getIds(&ids);
    std::printf("plug-in:      %s\n", s.displayName.c_str());
    std::printf("identifier:   0x%08X\n", s.pluginId);
    std::printf("ids:          result %d, first word %u\n", idsResult,
                ids ? *static_cast<const uint32_t*>(ids) : 0u);
    std::printf("extension:    %s\n", s.extension().c_str());
    std::printf("video:        %s (layouts %u)\n", video.c_str(), layouts);
    std::printf("audio:        %s\n", s.audioDescription().c_str());
    printVideoListing(s.videoListing());
    printAudioListing(s.audioListing());
    return 0;
}

int runSaveState(CommandContext& c) {
    if (c.args.size() != 1) return fail("save-state takes one file name");
    Session s;
    if (!openSession(s, c)) return 1;
    std::vector<uint8_t> blob = s.queryState();
    if (!writeFile(c.args[0], blob)) return fail("cannot write " + c.args[0]);
    std::printf("settings blob: %u bytes written to %s\n", static_cast<unsigned>(blob.size()),
                c.args[0].c_str());
    return 0;
}

int runLoadState(CommandContext& c) {
    if (c.args.size() != 1) return fail("load-state takes one file name");
    std::vector<uint8_t> blob;
    if (!readFile(c.args[0], blob)) return fail("cannot read " + c.args[0]);
    Session s;
    if (!openSession(s, c)) return 1;
    s.setState(blob);
    uint32_t layouts = 0;
    std::printf("settings blob: %u bytes applied from %s\n", static_cast<unsigned>(blob.size()),
                c.args[0].c_str());
    std::string video = s.videoDescription(&layouts);
    std::printf("video:        %s (layouts %u)\n", video.c_str(), layouts);
    std::printf("audio:        %s\n", s.audioDescription().c_str());
    return 0;
}

CommandRegistrar info({"info", "prints the plug-in's identity, descriptions and both listings", "", runInfo});
CommandRegistrar save({"save-state", "writes the plug-in's settings blob (state query) to FILE", "FILE", runSaveState});
CommandRegistrar load({"load-state", "hands a settings blob FILE back to the plug-in (state request)", "FILE", runLoadState});

} // namespace
