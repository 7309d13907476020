/*
 * Compares the plug-in's current video and audio choices with the sources about to be exported and
 * puts each mismatch into words. The video listing tells whether a codec is chosen, and its layout
 * mask then drives both the layout and the two-pass checks. The audio check stands apart and uses
 * only the chosen format's rate and channel count. Nothing is changed or refused; the caller gets
 * the texts, or an empty list.
 */
#include "host/ExportChecks.h"

#include "host/Choice.h"

namespace {

// The YUV layouts among a codec's, which the analysis pass runs on.
uint32_t yuvLayouts(uint32_t layouts) { return layouts & (2u | 4u); }

// Each layout is one bit, so a mask of 6 yields the options for layouts 2 and 4 joined by " or ",
// and a mask of 0 yields an empty string.
std::string layoutOptions(uint32_t layouts) {
    std::string s;
    for (int32_t layout : {1, 2, 4})
        if (layouts & static_cast<uint32_t>(layout))
            s += std::string(s.empty() ? "" : " or ") + "--layout " + layoutName(layout);
    return s;
}

} // namespace

std::vector<std::string> exportWarnings(const Session& session, const VideoSource* video, const AudioSource* audio,
                                        bool twoPass) {
    std::vector<std::string> warnings;
    const Listing videoListing = session.videoListing();
    const bool codec = codecChosen(videoListing);
    const std::string codecName = codec ? videoListing.rows[videoListing.reply] : std::string();
    // Stays 0 without a codec, and the checks below that read it also require one.
    uint32_t layouts = 0;
    if (codec) session.videoDescription(&layouts);

    // A mask of 0 matches no source layout; the warning then leaves out the conversion hint, as
    // there is no layout to suggest.
    if (video && codec && !(layouts & static_cast<uint32_t>(video->layout)))
        warnings.push_back("the chosen codec " + codecName + " takes " + layoutListText(layouts) + " frames, not the " +
                           layoutName(video->layout) + " frames of this source: the plug-in will likely fail the job" +
                           (layouts ? " (" + layoutOptions(layouts) + " converts them)" : std::string()));
    // Only layout 1 is a problem for a codec here; the wording depends on whether the codec also
    // takes a layout the analysis pass can use.
    if (video && twoPass) {
        if (!codec)
            warnings.push_back("--two-pass without a chosen codec: there is no codec to run the analysis pass, so "
                               "the plug-in runs one pass");
        else if (video->layout == 1 && yuvLayouts(layouts))
            warnings.push_back("--two-pass with rgb frames: the plug-in runs its analysis pass on yv12 and yuy2 frames "
                               "only, so it will fail the job (" + layoutOptions(yuvLayouts(layouts)) +
                               " converts them)");
        else if (video->layout == 1)
            warnings.push_back("--two-pass with rgb frames: the plug-in runs its analysis pass on yv12 and yuy2 frames "
                               "only, and the chosen codec " + codecName + " takes " + layoutListText(layouts) +
                               " frames only, so it cannot run a two-pass export: the plug-in will fail the job");
    }
    if (audio) {
        const ListedAudioFormat format = chosenAudioFormat(session.audioListing());
        // Uncompressed audio has no label and so never differs. A 44100 Hz format against a 48000
        // Hz source does.
        const bool otherRate = format.compressed() && format.rate != static_cast<uint32_t>(audio->rate);
        const bool otherChannels = format.compressed() && format.channels != static_cast<uint32_t>(audio->channels);
        if (otherRate || otherChannels)
            warnings.push_back("the chosen audio format (" + format.label + ") is " + std::to_string(format.rate) +
                               " Hz " + channelsText(static_cast<int32_t>(format.channels)) + ", the source " + std::to_string(audio->rate) +
                               " Hz " + channelsText(audio->channels) +
                               ": an ACM codec converts neither, so the plug-in will likely fail the job (the tone: "
                               "--audio-rate " + std::to_string(format.rate) + " --channels " +
                               std::to_string(format.channels) + "; a WAV file: convert it first, ffmpeg -i IN.wav -ar " +
                               std::to_string(format.rate) + " -ac " + std::to_string(format.channels) +
                               " OUT.wav; or --audio pcm)");
    }
    return warnings;
}
