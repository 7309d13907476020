// audio: the audio listing (function code 6) as a host shows it, optionally
// after handing the plug-in a settings blob that holds an audio choice.
#include "host/Choice.h"
#include "host/Command.h"
#include "host/Session.h"
#include "host/SettingsFile.h"

#include <cstdio>

namespace {

int runAudio(CommandContext& c) {
    const bool withState = c.args.size() == 2 && c.args[0] == "--state";
    if (!withState && !c.args.empty()) return fail("audio takes no arguments or --state FILE");
    Session s;
    if (!s.open(c.dllPath)) return fail(s.error());
    std::string error;
    if (withState && !restoreSettings(s, c.args[1], error)) return fail(error);
    printAudioListing(s.audioListing());
    std::printf("audio:        %s\n", s.audioDescription().c_str());
    return 0;
}

CommandRegistrar audio({"audio", "prints the audio formats listing as the host shows it", "[--state FILE]",
                        runAudio});

} // namespace
