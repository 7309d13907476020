// A choice applied as a host's options page applies it: the host lists the
// codecs and audio formats, the user picks rows, and the host hands the rows
// back (function codes 5 and 6 with -1, or 5 with 0 to configure the codec).
// The settings blob is kept in a file between runs, as a host keeps it.
#pragma once

#include "host/DebugTexts.h"
#include "host/Session.h"

#include <cstdint>
#include <string>
#include <vector>

struct ChoiceRequest {
    // A video row, "uncompressed", a codec name as listed, or a FourCC;
    // empty keeps the codec the plug-in reports as chosen.
    std::string codec;
    // DRIVER:FORMAT rows as the audio listing numbers them, or "pcm"; empty
    // keeps the format the plug-in reports as chosen.
    std::string audio;
    // Run the codec's configuration dialog while applying the video row.
    bool configure = false;

    bool any() const { return !codec.empty() || !audio.empty() || configure; }
};

// Why an --audio value is not DRIVER:FORMAT rows or "pcm", or empty when
// it is one (whether the listing holds the rows is known only once it is
// read).
std::string audioChoiceProblem(const std::string& audio);

struct ChoiceResult {
    int32_t videoRow = -1;
    std::string videoRowText;
    uint32_t audioReply = 0;  // driver row in bits 0..15, format row in 16..31
    std::string audioRowText;
};

// Lists, applies the video row and then the audio rows, and lists again to
// see that the plug-in took them. False with a one-line error otherwise: why
// the choice could not be applied (no window for the options dialog, a row
// that is not listed, what the plug-in said).
bool applyChoice(const Session& session, const ChoiceRequest& request, const PluginDebugTexts& texts,
                 ChoiceResult& result, std::string& error);

// The same choice made without the options dialog, and so without a
// display: the plug-in's settings blob with the codec's FourCC and the audio
// format's bytes (as the ACM offers them) in place of its own, handed back
// with the state request. A codec that shares its name and FourCC with
// another row cannot be named so; that is an error here.
bool applyChoiceByBlob(const Session& session, const ChoiceRequest& request, ChoiceResult& result,
                       std::string& error);

// Whether the video listing marks a codec rather than its last row,
// "Uncompressed Video".
bool codecChosen(const Listing& videoListing);
// The video choice as the plug-in describes it, with the layouts a chosen
// codec takes: "PNG lossless video codec (takes rgb frames)".
std::string videoChoiceText(const Session& session);

// Whether this process can create a window, which the plug-in's options
// dialog needs. Under Wine without a display it cannot.
bool windowsCanBeCreated();

// The listed format of the audio choice packed as the listing's reply:
// its label and triple "bytes-per-second channels rate", or empty texts for
// uncompressed audio.
struct ListedAudioFormat {
    std::string label;
    uint32_t bytesPerSecond = 0, channels = 0, rate = 0;
    bool compressed() const { return !label.empty(); }
};
ListedAudioFormat chosenAudioFormat(const Listing& audioListing);
