// How much audio the export asks for: cumulative targets from the number of
// video frames written, so rounding in one step never adds up to drift.
#pragma once

#include "common/Arithmetic.h"

#include <cstdint>

// Sample frames that belong to the first `frames` video frames: the rounded
// quotient frames * samplesPerSec / rate, then times scale, so a rate such as
// 30000/1001 moves the target in whole multiples of scale. The pacing inside
// the export loop.
int64_t audioTarget(int64_t frames, int32_t samplesPerSec, int32_t rate, int32_t scale);

// Sample frames that play until the exact end of video frame `frames`:
// frames * scale * samplesPerSec / rate, rounded to the nearest, for the
// last audio read of a job. The product may pass 64 bits; the result
// saturates. 0 for a count, rate or scale at or below 0.
int64_t audioEnd(int64_t frames, int32_t samplesPerSec, int32_t rate, int32_t scale);
