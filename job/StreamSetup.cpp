// The stream formats of a job and the AVI stream headers built from them.
#include "plugin/PluginApp.h"

#include "avi/AVIOutputFile.h"
#include "common/LittleEndian.h"
#include "common/FormatFields.h"
#include "video/FrameLayouts.h"

#include <cstring>

namespace {

std::unique_ptr<uint8_t[]> copyBytes(const void* bytes, size_t size) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[size]);
    std::memcpy(out.get(), bytes, size);
    return out;
}

void fillVideoHeader(uint8_t* h, const host::StreamDef& video, uint32_t handler) {
    std::memset(h, 0, strh::kBytes);
    le::put32(h, strh::kType, le::fourcc("vids"));
    le::put32(h, strh::kHandler, handler);
    le::put32(h, strh::kScale, static_cast<uint32_t>(video.scale));
    le::put32(h, strh::kRate, static_cast<uint32_t>(video.rate));
    le::put32(h, strh::kLength, 1);  // replaced by the frame count at finalisation
    le::put32(h, strh::kSuggestedBufferSize,
              static_cast<uint32_t>(video.width) * static_cast<uint32_t>(video.height) * 3);
    le::put32(h, strh::kQuality, 0xFFFFFFFF);  // the codec's default
    le::put16(h, strh::kFrameRight, static_cast<uint16_t>(video.width));
    le::put16(h, strh::kFrameBottom, static_cast<uint16_t>(video.height));
}

void fillAudioHeader(uint8_t* h, const uint8_t* format) {
    const uint16_t blockAlign = le::u16(format, wfx::kBlockAlign);
    std::memset(h, 0, strh::kBytes);
    le::put32(h, strh::kType, le::fourcc("auds"));
    le::put32(h, strh::kScale, blockAlign);
    le::put32(h, strh::kRate, le::u32(format, wfx::kAvgBytesPerSec));
    le::put32(h, strh::kLength, 1);  // replaced at finalisation
    le::put32(h, strh::kSampleSize, blockAlign);
}

} // namespace

bool PluginApp::PrepareFormats(const host::StreamDef* video, const host::StreamDef* audio,
                               uint32_t compression, int32_t bitCount) {
    if (video) {
        if (selection.video.fccHandler != 0) {
            // The compressor has been prepared: its output format (with any
            // palette) is the stream's format.
            const BITMAPINFOHEADER* out = videoCompressor.getOutputFormat();
            const int32_t size = videoCompressor.getOutputFormatSize();
            if (!out || size < static_cast<int32_t>(bih::kBytes)) return false;
            videoFormat = copyBytes(out, static_cast<size_t>(size));
            videoFormatSize = size;
        } else {
            videoFormat.reset(new uint8_t[bih::kBytes]());
            videoFormatSize = bih::kBytes;
            uint8_t* f = videoFormat.get();
            le::put32(f, bih::kSize, bih::kBytes);
            le::put32(f, bih::kWidth, static_cast<uint32_t>(video->width));
            le::put32(f, bih::kHeight, static_cast<uint32_t>(video->height));
            le::put16(f, bih::kPlanes, 1);
            le::put16(f, bih::kBitCount, static_cast<uint16_t>(bitCount));
            le::put32(f, bih::kCompression, compression);
            // A YUV frame's size is not implied by its width and bit count
            // once the size is odd; BI_RGB may leave it 0.
            if (compression != 0)
                le::put32(f, bih::kSizeImage,
                          static_cast<uint32_t>(frameImageBytes(compression, static_cast<uint32_t>(bitCount),
                                                                static_cast<uint32_t>(video->width),
                                                                static_cast<uint32_t>(video->height))));
        }
    }
    if (audio) {
        if (!selection.audioFormatBytes.empty()) {
            // The conversion's target format, extra bytes included.
            audioFormat = copyBytes(selection.audioFormatBytes.data(), selection.audioFormatBytes.size());
            audioFormatSize = static_cast<int32_t>(selection.audioFormatBytes.size());
        } else {
            audioFormat.reset(new uint8_t[wfx::kBytes]());
            audioFormatSize = wfx::kBytes;
            uint8_t* f = audioFormat.get();
            const uint16_t channels = static_cast<uint16_t>(audio->channels);
            const uint16_t bits = static_cast<uint16_t>(audio->bitsPerSample);
            const uint16_t blockAlign = static_cast<uint16_t>(channels * bits / 8);
            le::put16(f, wfx::kFormatTag, 1);
            le::put16(f, wfx::kChannels, channels);
            le::put32(f, wfx::kSamplesPerSec, static_cast<uint32_t>(audio->samplesPerSec));
            le::put32(f, wfx::kAvgBytesPerSec, blockAlign * static_cast<uint32_t>(audio->samplesPerSec));
            le::put16(f, wfx::kBlockAlign, blockAlign);
            le::put16(f, wfx::kBitsPerSample, bits);
            le::put16(f, wfx::kCbSize, 0);
        }
    }
    return true;
}

void PluginApp::SetupStreamHeaders(const host::StreamDef* video, const host::StreamDef* audio) {
    if (writer->createStreams() != 1) return;  // _init then reports the missing stream
    if (video && writer->videoStream && videoFormat) {
        AVIVideoOutputStream& s = *writer->videoStream;
        uint8_t h[strh::kBytes];
        fillVideoHeader(h, *video, le::u32(videoFormat.get(), bih::kCompression));
        s.setHeader(h);
        s.setChunkId(selection.video.fccHandler != 0 ? le::fourcc("00dc") : le::fourcc("00db"));
        s.setFormat(videoFormat.get(), videoFormatSize);
    }
    if (audio && writer->audioStream && audioFormat && audioFormatSize >= static_cast<int32_t>(wfx::kBitsPerSample)) {
        AVIAudioOutputStream& s = *writer->audioStream;
        uint8_t h[strh::kBytes];
        fillAudioHeader(h, audioFormat.get());
        s.setHeader(h);
        s.setFormat(audioFormat.get(), audioFormatSize);
    }
}
