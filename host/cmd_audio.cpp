// audio: the audio listing (function code 6) as a host shows it, optionally
// after handing the plug-in a settings blob that holds an audio choice; and
// what the listing leaves out, and why.
#include "host/Choice.h"
#include "host/Command.h"
#include "host/Installed.h"
#include "host/Session.h"
#include "host/SettingsFile.h"

#include <algorithm>
#include <cstdio>

namespace {

// The listing holds the formats that drivers make from 16-bit stereo PCM at
// 44,100 Hz and at 48,000 Hz, the plug-in's two catalogue sources.
void printWhatIsListed(const Listing& listing) {
    std::printf("\nThe rows are the formats the installed ACM drivers make from 16-bit stereo PCM at\n"
                "44,100 Hz or 48,000 Hz, the only sources the plug-in lists formats for; each row is\n"
                "for the rate and channels its [bytes/s channels Hz] say. An export converts a source\n"
                "of another rate or channel count to them through the ACM's PCM converter first (8- and\n"
                "16-bit PCM, one or two channels), and says so; the tone can be made so at once\n"
                "(--audio-rate 44100 --channels 2), and --audio pcm keeps the source's PCM.\n");
    const std::vector<AudioDriverRows> listed = audioDriversOf(listing);
    std::string unlisted;
    for (const InstalledAudioDriver& d : installedAudioDrivers()) {
        const bool shown = std::any_of(listed.begin(), listed.end(),
                                       [&](const AudioDriverRows& r) { return r.name == d.name; });
        if (!shown) unlisted += (unlisted.empty() ? "" : ", ") + d.name;
    }
    if (!unlisted.empty())
        std::printf("Installed, with no format for those sources (so not listed): %s.\n", unlisted.c_str());
}

int runAudio(CommandContext& c) {
    const bool withState = c.args.size() == 2 && c.args[0] == "--state";
    if (!withState && !c.args.empty()) return usageError(c, "audio takes no arguments or --state FILE");
    Session s;
    if (!s.open(c.dllPath)) return fail(s.error());
    std::string error;
    if (withState && !restoreSettings(s, c.args[1], error)) return fail(error);
    const Listing listing = s.audioListing();
    printAudioListing(listing);
    std::printf("audio:        %s\n", s.audioDescription().c_str());
    printWhatIsListed(listing);
    return 0;
}

CommandRegistrar audio({"audio", "prints the audio formats listing as the host shows it, and what it leaves out",
                        "[--state FILE]", runAudio});

} // namespace
