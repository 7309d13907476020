// The export job: one FLOUT_COMPILE, from the host's job record to a
// finished file.
#pragma once

#include "audio/AudioConversion.h"
#include "video/VideoCodecEntry.h"
#include "video/VideoSequenceCompressor.h"

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstdint>
#include <vector>

// What an export takes from the choice at its start and works on to its
// end, whatever the host's other calls change meanwhile: the codec (its
// handlers, names and three states) and the audio format with its driver.
struct JobChoice {
    bool useCodec = false;
    VideoCodecEntry codec;
    // Empty for PCM.
    std::vector<uint8_t> audioFormat;
    HACMDRIVERID audioDriver = nullptr;
};

// What an export borrows for its length: the compression and the
// conversion stream, whose buffers last from one job to the next.
struct JobTools {
    VideoSequenceCompressor& compressor;
    AudioConversion& conversion;
};

// Runs one export on the job record the host passed: 0 done, 2 stopped by
// the host in the analysis pass, 3 a job that cannot be written, 4 failed.
// The job opens its own instance of the codec, so that nothing the host's
// other calls do to the catalogue's handles reaches it.
int32_t CompileJob(const void* hostJob, const JobChoice& choice, JobTools tools);
