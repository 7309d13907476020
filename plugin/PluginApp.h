// All state that lives from one host call to the next, in one object.
#pragma once

#include "audio/AudioCompressor.h"
#include "plugin/HostRecords.h"
#include "ui/AppObject.h"
#include "video/OutputSelection.h"
#include "video/VideoSequenceCompressor.h"

#include <cstdint>
#include <memory>

class AVIOutputFile;

class PluginApp : public AppObject {
public:
    PluginApp();
    ~PluginApp() override;

    // Function-code operations (plugin/PluginApp.cpp).
    int32_t GetInfo(void* pluginInfo);
    int32_t Shutdown();
    int32_t Query(int32_t subCode, void* reply);
    int32_t SetState(int32_t obj, const void* blobPair);
    int32_t VideoCodecs(int32_t obj, int32_t pos);
    int32_t AudioFormats(int32_t obj, int32_t pos);
    bool RefreshCatalogues();
    void ResolveAudioDriver();
    void RelinkSelection();
    // The usableCodecs row of the chosen codec; -1 for uncompressed video or
    // a codec that is not usable.
    int SelectedVideoRow() const;
    // The catalogue entry and format of the chosen audio format; false for
    // uncompressed audio or a format no driver of the catalogue offers. The
    // listing, the descriptions and the dialog all mark this one.
    bool SelectedAudioFormat(int* entry, int* format) const;

    // Export job (job/).
    int32_t Compile(const void* hostJob);
    int32_t DoCompile(const host::HostJob& job, const host::StreamDef* video,
                      const host::StreamDef* audio);
    int32_t FirstPass(const host::HostJob& job, const host::StreamDef& video,
                      uint32_t compression, int32_t bitCount);
    bool UpdateDescriptions();
    bool PrepareFormats(const host::StreamDef* video, const host::StreamDef* audio,
                        uint32_t compression, int32_t bitCount);
    void SetupStreamHeaders(const host::StreamDef* video, const host::StreamDef* audio);

    // Options dialog (ui/).
    bool RunOptionsDialog();

    AVIOutputFile* writer = nullptr;
    VideoSequenceCompressor videoCompressor;
    AudioCompressor audioCompressor;
    OutputSelection selection;
    std::unique_ptr<uint8_t[]> videoFormat;
    int32_t videoFormatSize = 0;
    std::unique_ptr<uint8_t[]> audioFormat;
    int32_t audioFormatSize = 0;
    // Points at the job's own buffer (LAYOUT_RGB) or at the host's frame.
    const uint8_t* frameBuffer = nullptr;
    std::unique_ptr<uint8_t[]> ownedFrameBuffer;
    char videoDescription[256] = {};
    char audioDescription[256] = {};
    SettingsBlobHolder settingsBlob;
};

// The one instance, constructed at load and destroyed at unload.
PluginApp& theApp();

// Module-level values beside the instance.
extern uint32_t pluginIds[1];
extern int32_t pendingVideoIndex;
extern bool configureRequested;
extern int32_t pendingAudioEntry;
extern int32_t pendingAudioFormat;
