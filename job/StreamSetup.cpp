// The stream formats of a job and the AVI stream headers built from them.
#include "job/StreamSetup.h"

#include "avi/AVIOutputFile.h"
#include "common/FormatFields.h"
#include "common/LittleEndian.h"

#include <cstring>

namespace {

// Uncompressed frames of the layout the host delivers.
std::vector<uint8_t> rawVideoFormat(const host::StreamDef& video, const FrameLayout& layout) {
    // The vector starts zeroed, so the resolution and colour count fields need no store of their
    // own.
    std::vector<uint8_t> f(bih::kBytes, 0);
    le::put32(f.data(), bih::kSize, bih::kBytes);
    le::put32(f.data(), bih::kWidth, static_cast<uint32_t>(video.width));
    le::put32(f.data(), bih::kHeight, static_cast<uint32_t>(video.height));
    le::put16(f.data(), bih::kPlanes, 1);
    le::put16(f.data(), bih::kBitCount, static_cast<uint16_t>(layout.bitCount));
    le::put32(f.data(), bih::kCompression, layout.compression);
    // A YUV frame's size is not implied by its width and bit count once the
    // size is odd; BI_RGB may leave it 0.
    if (layout.compression != 0)
        le::put32(f.data(), bih::kSizeImage,
                  static_cast<uint32_t>(frameImageBytes(layout.compression, static_cast<uint32_t>(layout.bitCount),
                                                        static_cast<uint32_t>(video.width),
                                                        static_cast<uint32_t>(video.height))));
    return f;
}

// The host's PCM.
std::vector<uint8_t> pcmFormat(const host::StreamDef& audio) {
    std::vector<uint8_t> f(wfx::kBytes, 0);
    // These casts lose nothing for a stream that passed audioWritable, which bounds channels, bits
    // and their product. The product is formed in int before the division: stereo at 16 bits gives
    // 2 * 16 / 8 = 4 bytes per sample frame.
    const uint16_t channels = static_cast<uint16_t>(audio.channels);
    const uint16_t bits = static_cast<uint16_t>(audio.bitsPerSample);
    const uint16_t blockAlign = static_cast<uint16_t>(channels * bits / 8);
    le::put16(f.data(), wfx::kFormatTag, 1);
    le::put16(f.data(), wfx::kChannels, channels);
    le::put32(f.data(), wfx::kSamplesPerSec, static_cast<uint32_t>(audio.samplesPerSec));
    // Unsigned 32-bit arithmetic, kept from wrapping by audioWritable's last check: 4 bytes at
    // 48000 Hz give 192000.
    le::put32(f.data(), wfx::kAvgBytesPerSec, blockAlign * static_cast<uint32_t>(audio.samplesPerSec));
    le::put16(f.data(), wfx::kBlockAlign, blockAlign);
    le::put16(f.data(), wfx::kBitsPerSample, bits);
    le::put16(f.data(), wfx::kCbSize, 0);
    return f;
}

void fillVideoHeader(uint8_t* h, const host::StreamDef& video, uint32_t handler) {
    // The caller's array is uninitialised, so the clearing is what makes every field not set below
    // 0, among them the sample size, which marks frames of varying size.
    std::memset(h, 0, strh::kBytes);
    le::put32(h, strh::kType, le::fourcc("vids"));
    le::put32(h, strh::kHandler, handler);
    // Rate divided by scale is the frames per second: 30000 over 1001 plays at about 29.97.
    le::put32(h, strh::kScale, static_cast<uint32_t>(video.scale));
    le::put32(h, strh::kRate, static_cast<uint32_t>(video.rate));
    le::put32(h, strh::kLength, 1);  // replaced by the frame count at finalisation
    le::put32(h, strh::kSuggestedBufferSize,
              static_cast<uint32_t>(video.width) * static_cast<uint32_t>(video.height) * 3);
    le::put32(h, strh::kQuality, 0xFFFFFFFF);  // the codec's default
    le::put16(h, strh::kFrameRight, static_cast<uint16_t>(video.width));
    le::put16(h, strh::kFrameBottom, static_cast<uint16_t>(video.height));
}

// Works from the stored format alone, so PCM and a conversion's target take the same path. The
// format must reach past nBlockAlign, which the caller checks.
void fillAudioHeader(uint8_t* h, const uint8_t* format) {
    const uint16_t blockAlign = le::u16(format, wfx::kBlockAlign);
    std::memset(h, 0, strh::kBytes);
    le::put32(h, strh::kType, le::fourcc("auds"));
    // Rate over scale counts blocks per second: for 16-bit stereo PCM at 48000 Hz, 192000 / 4 =
    // 48000. The same block size as sample size tells readers that the stream's length is in
    // blocks, not chunks.
    le::put32(h, strh::kScale, blockAlign);
    le::put32(h, strh::kRate, le::u32(format, wfx::kAvgBytesPerSec));
    le::put32(h, strh::kLength, 1);  // replaced at finalisation
    le::put32(h, strh::kSampleSize, blockAlign);
}

} // namespace

// With a compressor, layout goes unused. A null video or audio leaves that member of formats as it
// was, and a false return comes before the audio format is touched.
bool PrepareFormats(StreamFormats& formats, const host::StreamDef* video, const host::StreamDef* audio,
                    const FrameLayout& layout, const VideoSequenceCompressor* compressor,
                    const std::vector<uint8_t>& audioFormat) {
    if (video) {
        if (compressor) {
            // The compressor has been prepared: its output format (with any
            // palette) is the stream's format.
            const BITMAPINFOHEADER* out = compressor->getOutputFormat();
            const int32_t size = compressor->getOutputFormatSize();
            // The signed comparison also turns away a zero or negative size, which would make the
            // range copied below invalid.
            if (!out || size < static_cast<int32_t>(bih::kBytes)) return false;
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(out);
            // The bytes are copied, palette included, so formats does not depend on the
            // compressor's own buffer afterwards.
            formats.video.assign(bytes, bytes + size);
        } else {
            formats.video = rawVideoFormat(*video, layout);
        }
    }
    // The conversion's target format, extra bytes included, or the host's PCM.
    if (audio) formats.audio = audioFormat.empty() ? pcmFormat(*audio) : audioFormat;
    return true;
}

// Needs formats already filled by PrepareFormats. It returns nothing: a stream whose format is
// missing or too short is left without header and format.
void SetupStreamHeaders(AVIOutputFile& writer, const StreamFormats& formats, const host::StreamDef* video,
                        const host::StreamDef* audio, bool compressed) {
    if (writer.createStreams() != 1) return;  // _init then reports the missing stream
    if (video && writer.videoStream && !formats.video.empty()) {
        AVIVideoOutputStream& s = *writer.videoStream;
        uint8_t h[strh::kBytes];
        // The handler is the format's own compression code, so the two records agree; uncompressed
        // RGB gives 0. The emptiness test above keeps this read inside the vector.
        fillVideoHeader(h, *video, le::u32(formats.video.data(), bih::kCompression));
        s.setHeader(h);
        s.setChunkId(compressed ? le::fourcc("00dc") : le::fourcc("00db"));
        s.setFormat(formats.video.data(), static_cast<int32_t>(formats.video.size()));
    }
    // Comparing with the offset of wBitsPerSample, 14, asks for just the fields fillAudioHeader
    // reads: nAvgBytesPerSec ends at byte 12 and nBlockAlign at 14.
    if (audio && writer.audioStream && formats.audio.size() >= wfx::kBitsPerSample) {
        AVIAudioOutputStream& s = *writer.audioStream;
        uint8_t h[strh::kBytes];
        fillAudioHeader(h, formats.audio.data());
        s.setHeader(h);
        s.setFormat(formats.audio.data(), static_cast<int32_t>(formats.audio.size()));
    }
}
