// info, save-state and load-state: what the plug-in reports,
// and its settings blob kept in a file as a host keeps it.
#include "host/Command.h"
#include "host/Session.h"

#include "plugin/HostRecords.h"

#include <cstdio>

namespace {

bool openSession(Session& s, const CommandContext& c);

}

void printVideoListing(const Listing& l) {
    std::printf("video codecs (%u rows, selected row %d):\n", static_cast<unsigned>(l.rows.size()),
                static_cast<int32_t>(l.reply));
    for (size_t i = 0; i < l.rows.size(); ++i)
        std::printf("  %c %2u  %s\n", static_cast<int32_t>(i) == static_cast<int32_t>(l.reply) ? '*' : ' ',
                    static_cast<unsigned>(i), l.rows[i].c_str());
}

// The audio listing's rows: per driver its name, label and triple per format,
// and an empty row; then "Uncompressed Audio" and two empty rows.
void printAudioListing(const Listing& l) {
    unsigned driverRow = l.reply & 0xFFFF, formatRow = l.reply >> 16;
    std::printf("audio formats (reply 0x%08X: driver %u, format %s):\n", l.reply, driverRow,
                formatRow == 0xFFFF ? "none" : std::to_string(formatRow).c_str());
    size_t i = 0;
    unsigned driver = 0;
    while (i < l.rows.size()) {
        const std::string& name = l.rows[i++];
        if (name == "Uncompressed Audio") {
            std::printf("  %c %2u  %s\n", driver == driverRow ? '*' : ' ', driver, name.c_str());
            break;
        }
        std::printf("  %c %2u  %s\n", driver == driverRow ? '*' : ' ', driver, name.c_str());
        unsigned format = 0;
        while (i + 1 < l.rows.size() && !l.rows[i].empty()) {
            bool chosen = driver == driverRow && format == formatRow;
            std::printf("      %c %u:%-3u %s  [%s]\n", chosen ? '*' : ' ', driver, format,
                        l.rows[i].c_str(), l.rows[i + 1].c_str());
            i += 2;
            ++format;
        }
        ++i;  // the empty row closing the driver
        ++driver;
    }
}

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
