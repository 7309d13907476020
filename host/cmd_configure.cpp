// choose and configure: a choice from the plug-in's listings applied as a
// host applies it, optionally with the codec's configuration dialog, and the
// settings blob kept in a file for the next run.
#include "host/Choice.h"
#include "host/Command.h"
#include "host/Session.h"
#include "host/SettingsFile.h"

#include <cstdio>

namespace {

int runChoice(CommandContext& c, bool configure) {
    ChoiceRequest request;
    request.configure = configure;
    std::string stateFile;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        const bool hasValue = i + 1 < c.args.size();
        if (a == "--codec" && hasValue)
            request.codec = c.args[++i];
        else if (a == "--audio" && hasValue)
            request.audio = c.args[++i];
        else if (a == "--state" && hasValue)
            stateFile = c.args[++i];
        else
            return fail("unexpected argument " + a + " (try --help)");
    }

    PluginDebugTexts debugTexts;
    Session s;
    if (!s.open(c.dllPath)) return fail(s.error());
    std::string error;
    if (!stateFile.empty() && settingsFileExists(stateFile)) {
        if (!restoreSettings(s, stateFile, error)) return fail(error);
        std::printf("settings blob: restored from %s\n", stateFile.c_str());
    }
    printVideoListing(s.videoListing());
    printAudioListing(s.audioListing());

    ChoiceResult result;
    const bool applied = applyChoice(s, request, debugTexts, result, error);
    for (const std::string& t : debugTexts.texts()) std::printf("plug-in said: %s\n", t.c_str());
    if (!applied) return fail(error);

    std::printf("chosen video: row %d, %s\n", result.videoRow, result.videoRowText.c_str());
    std::printf("chosen audio: driver %u, format %s, %s\n", result.audioReply & 0xFFFF,
                (result.audioReply >> 16) == 0xFFFF ? "none" : std::to_string(result.audioReply >> 16).c_str(),
                result.audioRowText.c_str());
    std::printf("video:        %s\n", videoChoiceText(s).c_str());
    std::printf("audio:        %s\n", s.audioDescription().c_str());
    if (!stateFile.empty()) {
        size_t bytes = 0;
        if (!saveSettings(s, stateFile, &bytes, error)) return fail(error);
        std::printf("settings blob: %u bytes written to %s\n", static_cast<unsigned>(bytes), stateFile.c_str());
    }
    return 0;
}

int runChoose(CommandContext& c) { return runChoice(c, false); }
int runConfigure(CommandContext& c) { return runChoice(c, true); }

const char kUsage[] =
    "[--codec ROW|NAME|FOURCC|uncompressed] [--audio DRIVER:FORMAT|pcm] [--state FILE]\n\n"
    "Rows are those of the listings printed first. Without --codec or --audio the\n"
    "plug-in's current choice is applied again. With --state the settings blob is\n"
    "restored from FILE first (when it exists) and written back after the choice.";

CommandRegistrar choose({"choose", "applies a codec and an audio format chosen from the listings", kUsage,
                         runChoose});
CommandRegistrar configure({"configure", "applies a codec choice and runs the codec's configuration dialog",
                            kUsage, runConfigure});

} // namespace
