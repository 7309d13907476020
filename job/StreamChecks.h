// Whether the host's stream definitions describe streams the file can hold:
// every field fits the record it goes into (BITMAPINFOHEADER, WAVEFORMATEX,
// the stream header), no rate or scale is at or below 0, and nothing the job
// divides by can be 0. A job with a stream that fails ends with result 3
// before anything is created; each refusal sends one debugger text that
// names the field.
#pragma once

#include "plugin/HostRecords.h"

bool videoWritable(const host::StreamDef& video);
bool audioWritable(const host::StreamDef& audio);
