// The formats the test driver offers, and their bytes as the ACM receives them.
#pragma once

#include <windows.h>
#include <mmreg.h>

#include <cstddef>
#include <cstdint>

namespace testacm {

struct FormatInfo {
    WORD tag;
    DWORD rate;
    WORD channels;
    DWORD avgBytesPerSec;
    WORD blockAlign;
    WORD bitsPerSample;
    const char* description;
    // MPEGLAYER3WAVEFORMAT fdwFlags: formats of one byte rate that differ
    // only here are the encoder's different bit rate modes.
    DWORD mp3Flags;
};

struct TagInfo {
    WORD tag;
    const wchar_t* name;
    DWORD formatSize;  // 18 + cbSize
    const FormatInfo* formats;
    DWORD formatCount;
};

constexpr DWORD kMp3FormatSize = 30;      // WAVEFORMATEX + 12 bytes of MPEG Layer-3 fields
constexpr DWORD kPatternFormatSize = 20;  // WAVEFORMATEX + a 16-bit format number
constexpr DWORD kLargestFormat = kMp3FormatSize;

size_t tagCount();
const TagInfo& tagAt(size_t index);
const TagInfo* findTag(DWORD tag);
// The table's format that agrees with fmt in tag, rate, channels and byte
// rate (and, for MPEG Layer-3, in its flags), or null.
const FormatInfo* findFormat(const WAVEFORMATEX& fmt);
// Writes the format's complete structure; false if it does not fit.
bool writeFormat(const FormatInfo& format, size_t index, uint8_t* out, size_t room);

} // namespace testacm
