// Stream headers and formats as the export job fills them for uncompressed
// video and PCM audio, so that tests drive the writer the way a job does.
#pragma once

#include "avi/AVIOutputFile.h"
#include "common/LittleEndian.h"

#include <cstdint>
#include <vector>

struct StreamSetup {
    int width = 64;
    int height = 48;
    uint32_t rate = 25;
    uint32_t scale = 1;
    uint32_t videoChunkId = le::fourcc("00db");
    // Bytes of the video format; past the 40-byte header they are filled
    // with a pattern, as codec data would be.
    int videoFormatSize = 40;
    bool audio = true;
    uint16_t channels = 2;
    uint16_t bitsPerSample = 16;
    uint32_t samplesPerSec = 44100;
};

inline std::vector<uint8_t> videoFormatBytes(const StreamSetup& s) {
    std::vector<uint8_t> f(s.videoFormatSize > 40 ? s.videoFormatSize : 40, 0);
    le::put32(f.data(), 0, 40);
    le::put32(f.data(), 4, static_cast<uint32_t>(s.width));
    le::put32(f.data(), 8, static_cast<uint32_t>(s.height));
    le::put16(f.data(), 12, 1);
    le::put16(f.data(), 14, 24);
    for (size_t i = 40; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + 1);
    f.resize(s.videoFormatSize);
    return f;
}

inline std::vector<uint8_t> audioFormatBytes(const StreamSetup& s) {
    std::vector<uint8_t> f(18, 0);
    const uint16_t blockAlign = static_cast<uint16_t>(s.channels * s.bitsPerSample / 8);
    le::put16(f.data(), 0, 1);
    le::put16(f.data(), 2, s.channels);
    le::put32(f.data(), 4, s.samplesPerSec);
    le::put32(f.data(), 8, blockAlign * s.samplesPerSec);
    le::put16(f.data(), 12, blockAlign);
    le::put16(f.data(), 14, s.bitsPerSample);
    return f;
}

// createStreams, then the headers, formats and chunk id.
inline void setupStreams(AVIOutputFile& f, const StreamSetup& s) {
    f.createStreams();
    AVIVideoOutputStream& v = *f.videoStream;
    std::vector<uint8_t> vf = videoFormatBytes(s);
    uint8_t h[56] = {};
    le::put32(h, 0, le::fourcc("vids"));
    le::put32(h, 4, 0);
    le::put32(h, 20, s.scale);
    le::put32(h, 24, s.rate);
    le::put32(h, 32, 1);
    le::put32(h, 36, static_cast<uint32_t>(s.width * s.height * 3));
    le::put32(h, 40, 0xFFFFFFFFu);
    le::put16(h, 52, static_cast<uint16_t>(s.width));
    le::put16(h, 54, static_cast<uint16_t>(s.height));
    v.setHeader(h);
    v.setChunkId(s.videoChunkId);
    v.setFormat(vf.data(), static_cast<int32_t>(vf.size()));

    AVIAudioOutputStream& a = *f.audioStream;
    std::vector<uint8_t> af = audioFormatBytes(s);
    uint8_t ah[56] = {};
    le::put32(ah, 0, le::fourcc("auds"));
    le::put32(ah, 20, le::u16(af.data(), 12));
    le::put32(ah, 24, le::u32(af.data(), 8));
    le::put32(ah, 32, 1);
    le::put32(ah, 44, le::u16(af.data(), 12));
    a.setHeader(ah);
    a.setFormat(af.data(), static_cast<int32_t>(af.size()));
}
