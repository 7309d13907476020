// The stream formats of a job and the AVI stream headers built from them.
#pragma once

#include "plugin/HostRecords.h"
#include "video/FrameLayouts.h"
#include "video/VideoSequenceCompressor.h"

#include <cstdint>
#include <vector>

class AVIOutputFile;

// The job's stream formats: the video's BITMAPINFOHEADER (with any palette)
// and the audio's WAVEFORMATEX (with any extra bytes).
struct StreamFormats {
    std::vector<uint8_t> video;
    std::vector<uint8_t> audio;
};

// The video format is the prepared compressor's output format when there is
// one (null: uncompressed frames of the layout); the audio format the
// conversion's target (empty: the host's PCM). False when the compressor
// gives no format to store.
bool PrepareFormats(StreamFormats& formats, const host::StreamDef* video, const host::StreamDef* audio,
                    const FrameLayout& layout, const VideoSequenceCompressor* compressor,
                    const std::vector<uint8_t>& audioFormat);

// Creates the writer's streams and fills their headers, formats and the
// video chunk id ("00dc" compressed, "00db" uncompressed).
void SetupStreamHeaders(AVIOutputFile& writer, const StreamFormats& formats, const host::StreamDef* video,
                        const host::StreamDef* audio, bool compressed);
