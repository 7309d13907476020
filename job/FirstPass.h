// The analysis pass of a two-pass job.
#pragma once

#include "plugin/HostRecords.h"
#include "video/FrameLayouts.h"
#include "video/VideoCodecEntry.h"
#include "video/VideoSequenceCompressor.h"

#include <cstdint>

// Feeds every frame of the host to the codec once, with the first pass's
// state, and ends the compression: the host's end code 5 (complete) or 2
// (stopped), or 1 when the pass failed. *frames: the frames the pass fed,
// which the second pass announces.
int32_t FirstPass(const host::HostJob& job, const host::StreamDef& video, const FrameLayout& layout,
                  const VideoCodecEntry& codec, HIC hic, VideoSequenceCompressor& compressor, uint32_t* frames);
