// What the chosen codec and audio format take, against what the sources
// give, as ffmpeg picks a pixel format and a sample rate its encoder takes:
// frames the codec compresses in none of the source's layouts go to one it
// does, and PCM of another rate or channel count than the chosen format's
// goes through the ACM's PCM converter first. Each conversion is named in one
// line of the export's plan.
#pragma once

#include "host/LayoutConversion.h"
#include "host/Session.h"
#include "host/source.h"

#include <cstdint>
#include <memory>
#include <string>

// The host layouts (1 rgb, 2 yv12, 4 yuy2) the codec with this FourCC
// answers ICM_COMPRESS_QUERY for at width x height; 0 when it opens for no
// compression.
uint32_t codecLayouts(uint32_t fourcc, int32_t width, int32_t height);

// The layout of mask that loses least of a frame in layout from: another
// YUV layout before RGB for YUV, 4:2:2 before 4:2:0 for RGB; 0 for an empty
// mask.
int32_t nearestLayout(int32_t from, uint32_t mask);

// When the chosen codec takes none of video's layout, video is delivered in
// the nearest layout it takes: converted stays the conversion in place (or
// becomes a new one), and reason says why ("the codec MPNG takes rgb frames,
// not yv12"). Nothing changes without a chosen codec, for a codec that takes
// the layout or none at all.
void negotiateVideo(const Session& session, std::unique_ptr<VideoSource>& video, ConvertedVideo*& converted,
                    std::string& reason);

// When the chosen audio format cannot be made from audio's PCM, and has
// another rate, channel count or sample size, audio is converted to 16-bit
// PCM of its rate and channels; line names the conversion. False with error
// set when the converter does not take the formats.
bool negotiateAudio(const Session& session, std::unique_ptr<AudioSource>& audio, std::string& line,
                    std::string& error);
