// info, save-state and load-state: what the plug-in reports,
// and its settings blob kept in a file as a host keeps it.
#include "host/Choice.h"
#include "host/Command.h"
#include "host/Console.h"
#include "host/Files.h"
#include "host/Overwrite.h"
#include "host/Session.h"
#include "host/SettingsFile.h"
#include "host/source.h"

#include "plugin/HostRecords.h"

#include <cstdio>

namespace {

// These handlers report on the plug-in and move its settings blob to and from a file. Each checks
// its argument count first and then opens a Session of its own, so a wrong command line ends
// before the plug-in is opened. The registrar objects at the end enter the handlers in the
// program's command list before main() runs.
bool openSession(Session& s, const CommandContext& c) {
    if (s.open(c.dllPath)) return true;
    fail(s.error());
    return false;
}

// What floutentry_getids hands out: the address of a zero-terminated table
// of identifiers, which a host reads word by word.
std::string identifierTable(const Session& s) {
    // Starts as null so that a call which hands out no table can be told from one whose table is
    // empty; the two get different texts.
    void* ids = nullptr;
    const int32_t result = s.plugin().getIds(&ids);
    if (!ids) return "none (floutentry_getids returned " + std::to_string(result) + " and no table)";
    std::string words;
    const uint32_t* table = static_cast<const uint32_t*>(ids);
    // Stops at the zero word, or after 64 words if none turns up. A table of 0x10, 0x2A, 0 gives
    // "0x00000010 0x0000002A".
    for (size_t i = 0; i < 64 && table[i]; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "0x%08X", table[i]);
        words += (words.empty() ? "" : " ") + std::string(word);
    }
    return words.empty() ? "none (the plug-in's identifier table is empty)" : words;
}

void printChoice(const Session& s) {
    std::printf("video:        %s\n", videoChoiceText(s).c_str());
    std::printf("audio:        %s\n", s.audioDescription().c_str());
}

int runInfo(CommandContext& c) {
    if (!c.args.empty()) return usageError(c, "info takes no arguments");
    Session s;
    if (!openSession(s, c)) return 1;
    std::printf("plug-in:      %s, identifier %s (0x%08X)\n", s.displayName.c_str(), fourccText(s.pluginId).c_str(),
                s.pluginId);
    std::printf("identifiers:  %s\n", identifierTable(s).c_str());
    std::printf("extension:    %s\n", s.extension().c_str());
    printChoice(s);
    printVideoListing(s.videoListing());
    printAudioListing(s.audioListing());
    printCodecStates(s.queryState());
    return 0;
}

int runSaveState(CommandContext& c) {
    if (c.args.size() != 1) return usageError(c, "save-state takes one file name");
    std::string error;
    // Asked before the session is opened, so a refused output file ends the command without
    // loading the plug-in.
    if (!outputWritable(c.args[0], c.overwrite, false, error)) return fail(error);
    Session s;
    if (!openSession(s, c)) return 1;
    size_t bytes = 0;
    if (!saveSettings(s, c.args[0], &bytes, error)) return fail(error);
    std::printf("settings blob: %u bytes written to %s\n", static_cast<unsigned>(bytes), c.args[0].c_str());
    return 0;
}

int runLoadState(CommandContext& c) {
    if (c.args.size() != 1) return usageError(c, "load-state takes one file name");
    Session s;
    if (!openSession(s, c)) return 1;
    const Restored r = restoreSettings(s, c.args[0]);
    if (!r.taken) return fail(r.why);
    std::printf("settings blob: %u bytes taken from %s\n", static_cast<unsigned>(r.bytes), c.args[0].c_str());
    // Printed after the restore, so the choice and codec states are those of the session that has
    // taken the blob.
    printChoice(s);
    printCodecStates(s.queryState());
    // Warnings leave the exit status at 0; only a blob that was not taken makes the command fail.
    for (const std::string& w : r.warnings) warn(w);
    return 0;
}

CommandRegistrar info({"info", "prints the plug-in's identity, descriptions, both listings and the codec states",
                       "", runInfo});
CommandRegistrar save({"save-state", "writes the plug-in's settings blob to FILE, as a host keeps it", "FILE",
                       runSaveState});
CommandRegistrar load({"load-state", "hands a settings blob FILE back to the plug-in and shows what it names",
                       "FILE", runLoadState});

} // namespace
