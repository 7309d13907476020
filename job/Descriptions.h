// The two texts the host shows for the current choice.
#pragma once

#include "audio/AudioCatalogue.h"
#include "video/CodecCatalogue.h"
#include "video/OutputSelection.h"

#include <string>

// The chosen codec's description while it is usable; "Uncompressed" for
// uncompressed video or a codec that is not.
std::string describeVideo(const OutputSelection& selection, const CodecCatalogue& codecs);
// The long name of the driver of the chosen format while the catalogue
// offers it; "Uncompressed" for PCM or a format no driver offers.
std::string describeAudio(const OutputSelection& selection, const AudioCatalogue& formats);
