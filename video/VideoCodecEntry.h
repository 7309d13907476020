// One installed video codec: the catalogue's open handle (shared, never owned
// by a copy), the handler it is installed under, its FourCC and names, the
// input layouts it accepts and three saved states.
#pragma once

#include <windows.h>
#include <vfw.h>

#include <cstdint>
#include <memory>

enum : uint32_t { LAYOUT_RGB = 1, LAYOUT_YV12 = 2, LAYOUT_YUY2 = 4 };

// The job a saved state is for: one pass, or either pass of two.
enum class CodecPass { SinglePass, FirstPass, SecondPass };

struct VideoCodecEntry {
    HIC hic = nullptr;
    // The handler the VCM lists the codec under (the FourCC of its Drivers32
    // name), which ICOpen takes. The codec itself may report another FourCC
    // (fccHandler), and codecs may share that one.
    uint32_t installedHandler = 0;
    uint32_t fccHandler = 0;
    wchar_t name[16] = {};
    wchar_t description[128] = {};
    wchar_t driver[128] = {};
    uint32_t layouts = 0;
    int32_t stateSize = 0;
    std::unique_ptr<uint8_t[]> singlePassState;
    std::unique_ptr<uint8_t[]> firstPassState;
    std::unique_ptr<uint8_t[]> secondPassState;

    VideoCodecEntry() = default;
    // Copies handle, handlers, names, layouts, stateSize and the three states
    // as the source holds them: a source without state leaves the copy
    // without state, never with the buffers of the codec it held before.
    VideoCodecEntry(const VideoCodecEntry& other);
    VideoCodecEntry& operator=(const VideoCodecEntry& other);
    VideoCodecEntry(VideoCodecEntry&&) = default;
    VideoCodecEntry& operator=(VideoCodecEntry&&) = default;

    const uint8_t* state(CodecPass pass) const;
    // Frees that buffer, records size as the new stateSize and keeps a
    // private copy of the bytes (a present, empty buffer when size is 0).
    // When size differs from the current stateSize, or another state is
    // absent, that other state becomes a copy of the same bytes, so that all
    // present states always hold stateSize bytes.
    void setState(CodecPass pass, const void* bytes, int32_t size);
    // All three at once, each size bytes.
    void setStates(const void* single, const void* first, const void* second, int32_t size);
    // The three states and stateSize of another entry (of the same codec).
    void setStatesOf(const VideoCodecEntry& other);

    void setSinglePassState(const void* bytes, int32_t size) { setState(CodecPass::SinglePass, bytes, size); }
    void setFirstPassState(const void* bytes, int32_t size) { setState(CodecPass::FirstPass, bytes, size); }
    void setSecondPassState(const void* bytes, int32_t size) { setState(CodecPass::SecondPass, bytes, size); }

private:
    static std::unique_ptr<uint8_t[]> VideoCodecEntry::*member(CodecPass pass);
};
