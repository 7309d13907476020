// The whole plug-in as a host drives it: the DLL loaded with LoadLibrary,
// the settings blob handed over with FLOUT_SETSTATE, and export jobs run
// through FLOUT_COMPILE with this host's own callbacks. Every record that
// crosses the boundary is built and read byte by byte.
#pragma once

#include "common/TempPath.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace video_test {

class PluginDll {
public:
    // The plug-in built with the tests, or the copy of it at path: a copy is
    // a module of its own, with its own state, beside the first.
    explicit PluginDll(const char* path = FLOUT_DLL);
    ~PluginDll();
    PluginDll(const PluginDll&) = delete;
    PluginDll& operator=(const PluginDll&) = delete;

    bool ok() const { return entry != nullptr; }
    int32_t call(int32_t code, int32_t obj, int32_t pos) const;
    // The info request, as every host session begins.
    void getInfo() const;
    void setState(const std::vector<uint8_t>& blob) const;
    std::vector<uint8_t> queryState() const;
    std::vector<std::string> videoListing(uint32_t* selected = nullptr) const;
    std::vector<std::string> audioListing(uint32_t* selected = nullptr) const;
    std::string videoDescription(uint32_t* layouts = nullptr) const;
    std::string audioDescription() const;
    // The state query's result and the blob it handed out.
    int32_t queryState(std::vector<uint8_t>& blob) const;
    // The choices (function codes 5 and 6 with -1, and 5 with 0).
    void chooseVideo(int32_t row) const;
    void configureVideo(int32_t row) const;
    void chooseAudio(uint32_t packedRows) const;
    void shutdown() const;
    // Frees the library as a host may, with no shutdown before.
    void freeWithoutShutdown();

private:
    std::vector<std::string> listing(int32_t code, uint32_t* selected) const;
    using Entry = int32_t(__cdecl*)(int32_t, int32_t, int32_t, int32_t);
    HMODULE module = nullptr;
    Entry entry = nullptr;
};

// One codec record of a settings blob: the FourCC and three states of one
// length (first and second default to single).
struct BlobRecord {
    uint32_t fourcc;
    std::vector<uint8_t> single, first, second;
};

// A settings blob as the format lays it out, written byte by byte.
std::vector<uint8_t> settingsBlob(uint32_t videoFourcc, uint32_t audioDriver, const std::vector<uint8_t>& audio,
                                  const std::vector<BlobRecord>& records);

// The fields of a settings blob, read byte by byte.
struct SettingsBlobFields {
    uint32_t fourcc = 0, driver = 0;
    std::vector<uint8_t> audio;
    std::vector<BlobRecord> records;
};
// False when the bytes are not one whole blob.
bool readSettingsBlob(const std::vector<uint8_t>& bytes, SettingsBlobFields& out);

// A settings blob that selects a codec by FourCC, optionally with one
// record of three states for it.
std::vector<uint8_t> selectionBlob(uint32_t fourcc, const std::vector<uint8_t>& single = {},
                                   const std::vector<uint8_t>& first = {}, const std::vector<uint8_t>& second = {});

struct FrameReport {
    uint32_t sizeWord, zero1, keyFrame, bytes, zero2;
};

// One export job as the host defines it, and what the plug-in did with it.
struct ExportJob {
    int32_t width = 64, height = 48, layout = 1, rate = 25, scale = 1;
    uint32_t frames = 10;
    bool twoPass = false;
    bool audio = false;
    int32_t samplesPerSec = 44100, channels = 2, bitsPerSample = 16;
    std::string path;
    // The host's answer after the last frame of the analysis pass (5 done,
    // 2 stopped) and of the export.
    int32_t analysisEnd = 5;
    int32_t exportEnd = 1;
    // Frame n as the host delivers it (its layout's bytes).
    std::function<void(uint32_t n, uint8_t* pixels)> fill;
    // Sample frames the host gives for a request of `wanted` (0 or less
    // asks for none); default: what was wanted. The bytes follow
    // audioByte() of their position in the stream.
    std::function<uint32_t(int32_t wanted)> audioFrames;
    // Called inside the host's read of each video frame n of the export
    // (and of the analysis pass), before the frame is handed over: a host
    // that calls the plug-in from its own callback.
    std::function<void(uint32_t n, bool analysing)> duringFrame;

    // Results.
    std::vector<FrameReport> reports;
    uint32_t analysisReads = 0;  // video reads before the analysis end answer
    uint32_t exportReads = 0;    // video reads of the export loop
    std::vector<uint32_t> deliveredFrames;  // frame numbers handed out, in order
    uint64_t audioDelivered = 0;            // sample frames handed out
    std::vector<uint8_t> audioBytes;        // every PCM byte handed out, in order

    int32_t run(const PluginDll& dll);
    static uint32_t frameBytes(int32_t layout, int32_t width, int32_t height);
    // PCM byte p of the host's audio.
    static uint8_t audioByte(uint64_t p) { return static_cast<uint8_t>(p * 13 + (p >> 9)); }

private:
    static int32_t __cdecl readProc(void* context, int32_t id, void* request);
    static int32_t __cdecl reportProc(void* context, int32_t id, void* report);
    int32_t readVideo(void* request);
    int32_t readAudio(void* request);

    std::vector<uint8_t> pixels, pcm;
    bool analysing = false;
    uint32_t position = 0;
};

// A file name in the temp folder, removed when the object goes.
using ::TempPath;

} // namespace video_test
