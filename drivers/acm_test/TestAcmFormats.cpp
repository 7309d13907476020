/*
 * Keeps the fixed tables of MPEG Layer-3 and pattern formats and turns their entries into the
 * structures the ACM exchanges. A lookup goes from the tag to its TagInfo and from there through
 * that tag's formats; writing goes the other way, from an entry to little-endian bytes at fixed
 * offsets. The tables are constant and live as long as the module, so returned pointers stay valid
 * and the functions need no order of calls.
 */
#include "TestAcmFormats.h"

#include "common/LittleEndian.h"

namespace testacm {
namespace {

constexpr DWORD kConstantRate = MPEGLAYER3_FLAG_PADDING_OFF;
constexpr DWORD kAverageRate = MPEGLAYER3_FLAG_PADDING_ISO;

// MPEG Layer-3 frames hold 1,152 sample frames; the byte rates are the
// nominal bit rates. 128 kBit/s at 44,100 Hz comes in two modes whose
// formats differ only in their extra bytes, as a real encoder offers them.
const FormatInfo kMp3Formats[] = {
    {WAVE_FORMAT_MPEGLAYER3, 32000, 2, 16000, 1, 0, "128 kBit/s, 32,000 Hz, Stereo", kConstantRate},
    {WAVE_FORMAT_MPEGLAYER3, 44100, 2, 16000, 1, 0, "128 kBit/s, 44,100 Hz, Stereo", kConstantRate},
    {WAVE_FORMAT_MPEGLAYER3, 44100, 2, 16000, 1, 0, "128 kBit/s ABR, 44,100 Hz, Stereo", kAverageRate},
    {WAVE_FORMAT_MPEGLAYER3, 44100, 2, 24000, 1, 0, "192 kBit/s, 44,100 Hz, Stereo", kConstantRate},
    {WAVE_FORMAT_MPEGLAYER3, 48000, 2, 16000, 1, 0, "128 kBit/s, 48,000 Hz, Stereo", kConstantRate},
    {WAVE_FORMAT_MPEGLAYER3, 48000, 2, 24000, 1, 0, "192 kBit/s, 48,000 Hz, Stereo", kConstantRate},
};

// The byte rate equals the sample rate, so 16-bit stereo PCM of the same rate yields one output
// byte per 4-byte sample frame.
const FormatInfo kPatternFormats[] = {
    {0xFFFF, 32000, 2, 32000, 1, 8, "Pattern, 32,000 Hz, Stereo", 0},
    {0xFFFF, 44100, 2, 44100, 1, 8, "Pattern, 44,100 Hz, Stereo", 0},
    {0xFFFF, 48000, 2, 48000, 1, 8, "Pattern, 48,000 Hz, Stereo", 0},
};

// Follows the 18 bytes of WAVEFORMATEX and the 16-bit wID. findFormat reads the flags at the same
// place where writeMp3Fields puts them.
constexpr size_t kMp3FlagsOffset = 20;

// The position here is the tag index the ACM sees. MPEG Layer-3 must stay first, because the
// driver answers the largest-size query with index 0.
const TagInfo kTags[] = {
    {WAVE_FORMAT_MPEGLAYER3, L"MPEG Layer-3", kMp3FormatSize, kMp3Formats,
     sizeof kMp3Formats / sizeof kMp3Formats[0]},
    {0xFFFF, L"Test Pattern", kPatternFormatSize, kPatternFormats,
     sizeof kPatternFormats / sizeof kPatternFormats[0]},
};

// Writes 18 bytes without checking the room; writeFormat has done that.
void writeWaveFormat(const FormatInfo& format, uint16_t cbSize, uint8_t* out) {
    le::put16(out, 0, format.tag);
    le::put16(out, 2, format.channels);
    le::put32(out, 4, format.rate);
    le::put32(out, 8, format.avgBytesPerSec);
    le::put16(out, 12, format.blockAlign);
    le::put16(out, 14, format.bitsPerSample);
    le::put16(out, 16, cbSize);
}

// MPEGLAYER3WAVEFORMAT's own fields after the WAVEFORMATEX.
void writeMp3Fields(const FormatInfo& format, uint8_t* out) {
    le::put16(out, 18, MPEGLAYER3_ID_MPEG);
    le::put32(out, kMp3FlagsOffset, format.mp3Flags);
    // Bytes per frame, rounded down: 144 * 128,000 / 44,100 = 417.96 gives 417, and at 32,000 Hz
    // it is exactly 576.
    le::put16(out, 24, static_cast<uint16_t>(144 * format.avgBytesPerSec * 8 / format.rate));
    le::put16(out, 26, 1);
    le::put16(out, 28, 0);
}

} // namespace

size_t tagCount() { return sizeof kTags / sizeof kTags[0]; }
// The index is not checked and must be below tagCount().
const TagInfo& tagAt(size_t index) { return kTags[index]; }

const TagInfo* findTag(DWORD tag) {
    for (const TagInfo& t : kTags)
        if (t.tag == tag) return &t;
    return nullptr;
}

const FormatInfo* findFormat(const WAVEFORMATEX& fmt) {
    const TagInfo* tag = findTag(fmt.wFormatTag);
    if (!tag) return nullptr;
    for (DWORD i = 0; i < tag->formatCount; ++i) {
        const FormatInfo& f = tag->formats[i];
        if (f.rate != fmt.nSamplesPerSec || f.channels != fmt.nChannels || f.avgBytesPerSec != fmt.nAvgBytesPerSec)
            continue;
        // The flags are compared only if cbSize says those bytes exist. A shorter structure
        // matches the first entry with its rates, so 44,100 Hz at 16,000 bytes/s finds the
        // constant rate mode.
        if (f.tag == WAVE_FORMAT_MPEGLAYER3 && fmt.cbSize >= kMp3FormatSize - 18 &&
            le::u32(&fmt, kMp3FlagsOffset) != f.mp3Flags)
            continue;
        return &f;
    }
    return nullptr;
}

// The index is the format's position within its tag. Only pattern formats store it, after the
// WAVEFORMATEX; nothing is written if the room is too small.
bool writeFormat(const FormatInfo& format, size_t index, uint8_t* out, size_t room) {
    const TagInfo* tag = findTag(format.tag);
    if (!tag || room < tag->formatSize) return false;
    writeWaveFormat(format, static_cast<uint16_t>(tag->formatSize - 18), out);
    if (format.tag == WAVE_FORMAT_MPEGLAYER3)
        writeMp3Fields(format, out);
    else
        le::put16(out, 18, static_cast<uint16_t>(index));
    return true;
}

} // namespace testacm
