// The host's PCM as an ACM source format.
#pragma once

#include <windows.h>
#include <mmreg.h>

inline WAVEFORMATEX pcmFormat(int rate, int channels, int bits) {
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = static_cast<WORD>(channels);
    f.nSamplesPerSec = static_cast<DWORD>(rate);
    // Bytes of one frame over all channels: 2 channels of 16 bits give 4. The byte rate below
    // needs it first: 176,400 at 44,100 Hz.
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * static_cast<DWORD>(rate);
    f.wBitsPerSample = static_cast<WORD>(bits);
    f.cbSize = 0;
    return f;
}
