// All state that lives from one host call to the next, in one object, behind
// the operations of the function codes.
//
// The catalogues, the choice and the settings blob belong to the calls; an
// export takes what it uses from them at its start (the chosen codec and its
// states, the audio format and driver) and opens its own codec instance and
// driver instance, so that nothing another call does while it runs (from a
// host callback, or from another thread) changes, closes or frees what the
// export uses. Changes made meanwhile take effect for the next export. One
// export runs at a time.
//
// The other calls run one at a time under the lock, except while a codec's
// configuration dialog waits for the user: the choice that opened it works
// on copies then and lets the lock go, so that any call of another thread
// runs meanwhile (plugin/Choices.cpp). Each thread's settings blob is its
// own until its next state query.
#pragma once

#include "audio/AudioCatalogue.h"
#include "audio/AudioConversion.h"
#include "plugin/CallLock.h"
#include "plugin/HostRecords.h"
#include "ui/AppObject.h"
#include "ui/OptionsDialog.h"
#include "video/CodecCatalogue.h"
#include "video/OutputSelection.h"
#include "video/SettingsBlob.h"
#include "video/VideoSequenceCompressor.h"

#include <atomic>
#include <cstdint>

struct JobChoice;

class PluginApp : public AppObject {
public:
    PluginApp();
    ~PluginApp() override;

    // The function codes, as floutentry forwards them.
    int32_t GetInfo(void* pluginInfo);
    int32_t Shutdown();
    int32_t Compile(const void* hostJob);
    int32_t Query(int32_t subCode, void* reply);
    int32_t SetState(int32_t obj, const void* blobPair);
    int32_t VideoCodecs(int32_t obj, int32_t pos);
    int32_t AudioFormats(int32_t obj, int32_t pos);

    // The library's detach, before the object's end: at the process's end
    // (rather than a FreeLibrary) nothing the plug-in holds open is closed.
    static void noteDetach(bool processEnds);

private:
    friend class PluginAppProbe;  // tests: the state behind the codes

    // The standard audio build and the codecs refiltered, before a listing.
    void RefreshCatalogues();
    void UpdateDescriptions();
    void queryState(void* reply, int32_t* result);
    void listVideoCodecs(int32_t slot, int32_t rowOut);
    void listAudioFormats(int32_t slot, int32_t rowsOut);
    JobChoice takeChoice() const;

    // The options dialog (plugin/Choices.cpp): one launch with the pending
    // rows, applied to the choice and the codecs' states.
    void RunOptionsDialog();
    void applyConfiguredStates(const COptionsDlg& dialog);
    void applyVideoRow(const COptionsDlg& dialog);
    void applyAudioRows(const COptionsDlg& dialog);

    CallLock lock;
    CodecCatalogue codecs;
    AudioCatalogue audioFormats;
    OutputSelection selection;
    PendingChoice pending;
    SettingsBlobHolder settingsBlob;
    char videoDescription[256] = {};
    char audioDescription[256] = {};

    // Lent to the one export that runs; their buffers last between jobs.
    VideoSequenceCompressor compressor;
    AudioConversion conversion;
    std::atomic<bool> exporting{false};
};

// The one instance, constructed at load and destroyed at unload.
PluginApp& theApp();

// The identifier table floutentry_getids hands out: a single word 0.
extern uint32_t pluginIds[1];
