// Placeholder until the catalogue and conversion stream are built.
#include "audio/AudioCompressor.h"

#include <cstdio>

std::string AudioCodecEntry::formatLabel(size_t k) const {
    // k must be valid in both lists, as neither access is checked; szFormat is read up to its
    // terminating zero.
    return tagNames[k] + " - " + formatDetails[k].szFormat;
}
std::string AudioCodecEntry::formatTriple(size_t) const { return std::string(); }

// Both buffers have the same size and start with indeterminate contents.
AudioCompressor::AudioCompressor()
    : sourceBuffer(new uint8_t[kBufferBytes]), destBuffer(new uint8_t[kBufferBytes]) {}
AudioCompressor::~AudioCompressor() = default;
bool AudioCompressor::EnumerateFormats(int rate, int channels, int bits, bool reset) {
    targetRate = rate; targetChannels = channels; targetBits = bits;
    // Without reset, earlier entries stay although the target values above are replaced.
    if (reset) entries.clear();
    return true;
}
bool AudioCompressor::FindFormat(HACMDRIVERID, const WAVEFORMATEX*, int, int*, int*) const { return false; }
bool AudioCompressor::OpenStream(HACMDRIVERID, int, int, int, const WAVEFORMATEX*) { return false; }
// Clearing both outputs leaves the caller no stale pointer or size; neither argument may be null.
bool AudioCompressor::ConvertBlock(const void*, int, const void** o, unsigned* n) { *o = nullptr; *n = 0; return false; }
bool AudioCompressor::ConvertMore(const void** o, unsigned* n) { *o = nullptr; *n = 0; return false; }
bool AudioCompressor::Flush(const void** o, unsigned* n) { *o = nullptr; *n = 0; return false; }
bool AudioCompressor::CloseStream() { return true; }
