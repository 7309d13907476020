#include "plugin/PluginApp.h"

#include "common/AnsiText.h"
#include "plugin/HostStringList.h"

#include <algorithm>
#include <cstring>

uint32_t pluginIds[1] = {0};
int32_t pendingVideoIndex = 0;
bool configureRequested = false;
int32_t pendingAudioEntry = 0;
int32_t pendingAudioFormat = 0;

namespace {

constexpr int32_t kNone = -1;
// FLOUT_QUERY's answer when the reply could not be given.
constexpr int32_t kQueryFailed = 4;
constexpr uint32_t kNoIndex = 0xFFFF;
constexpr char kDisplayName[] = "AVI Output";

// The host keeps the plug-in loaded for its whole life; the object goes at
// unload, after every call has returned.
PluginApp g_app;

// A release names a list from an earlier listing call. Null and -1 (the
// apply sentinel, never a list) name nothing.
void releaseList(int32_t obj) {
    if (obj == 0 || obj == kNone) return;
    host::destroyStringList(host::wordPointer(obj));
}

} // namespace

PluginApp& theApp() { return g_app; }

PluginApp::PluginApp() = default;

// Members go in reverse declaration order: settingsBlob, selection,
// audioCompressor, videoCompressor, then the AppObject base.
PluginApp::~PluginApp() = default;

int32_t PluginApp::GetInfo(void* info) {
    if (!info) return 0;
    std::memcpy(static_cast<char*>(info) + host::info::kName, kDisplayName, sizeof kDisplayName);
    le::put32(info, host::info::kId, host::info::kPluginId);
    UpdateDescriptions();
    le::put32(info, host::info::kWord1, 1);
    le::put32(info, host::info::kWord2, 1);
    le::put32(info, host::info::kWord3, 1);
    // The chosen codec is found again among the new entries by its FourCC
    // and its place among the codecs of that FourCC.
    int occurrence = -1;
    uint32_t chosen = 0;
    if (selection.videoEntry >= 0 && static_cast<size_t>(selection.videoEntry) < videoCompressor.allCodecs.size()) {
        occurrence = videoCompressor.occurrenceOf(static_cast<size_t>(selection.videoEntry));
        chosen = videoCompressor.allCodecs[static_cast<size_t>(selection.videoEntry)].fccHandler;
    }
    videoCompressor.enumerateCodecs();
    selection.videoEntry = occurrence >= 0 ? videoCompressor.entryOf(chosen, occurrence) : -1;
    RelinkSelection();
    audioCompressor.EnumerateFormats(44100, 2, 16, true);
    audioCompressor.EnumerateFormats(48000, 2, 16, false);
    ResolveAudioDriver();
    return 0;
}

int32_t PluginApp::Shutdown() {
    videoCompressor.closeCodecs();
    RelinkSelection();
    return 0;
}

int32_t PluginApp::Query(int32_t subCode, void* reply) {
    if (!reply) return 0;
    char* out = static_cast<char*>(reply);
    switch (subCode) {
    case host::QUERY_VIDEODESC:
        UpdateDescriptions();
        le::put32(out, 0, selection.video.layouts);
        std::memcpy(out + 4, videoDescription, std::strlen(videoDescription) + 1);
        break;
    case host::QUERY_AUDIODESC:
        UpdateDescriptions();
        std::memcpy(out, audioDescription, std::strlen(audioDescription) + 1);
        break;
    case host::QUERY_STATE: {
        const uint8_t* blob = nullptr;
        uint32_t size = 0;
        const bool built = settingsBlob.buildSettings(&blob, &size, selection.video.fccHandler,
                                                      selection.audioDriverId, selection.audioFormatBytes,
                                                      videoCompressor.usableCodecs);
        le::putPtr(out, 0, blob);
        le::put32(out, 4, size);
        // No blob is no settings: a host that stored it as such would lose
        // the user's choice without a word.
        if (!built) return kQueryFailed;
        break;
    }
    case host::QUERY_EXTENSION:
        std::memcpy(out, "avi", 4);
        break;
    default:
        break;
    }
    return 0;
}

int32_t PluginApp::SetState(int32_t obj, const void* blobPair) {
    if (obj != 0 || !blobPair) return 0;
    const uint8_t* blob = static_cast<const uint8_t*>(le::ptr(blobPair, 0));
    uint32_t size = le::u32(blobPair, 4);
    uint32_t fourcc = 0, driverId = 0;
    if (!settingsBlob.applySettings(blob, size, &fourcc, &driverId, selection.audioFormatBytes,
                                    videoCompressor.allCodecs))
        return 0;
    videoCompressor.refreshUsable();
    selection.audioDriverId = driverId;

    // The blob names the codec by its FourCC alone. Its first codec in the
    // order the records pair with is the one whose states the first record
    // restored; a state request for the codec already chosen keeps it.
    const std::vector<size_t> candidates =
        fourcc ? SettingsBlobHolder::recordEntries(videoCompressor.allCodecs, fourcc) : std::vector<size_t>();
    if (candidates.empty()) {
        selection.video.fccHandler = 0;
        selection.video.layouts = LAYOUT_RGB | LAYOUT_YUY2;
    } else {
        const bool keep = selection.video.fccHandler == fourcc &&
                          std::find(candidates.begin(), candidates.end(),
                                    static_cast<size_t>(selection.videoEntry)) != candidates.end();
        if (!keep) selection.videoEntry = static_cast<int32_t>(candidates.front());
        selection.video.fccHandler = fourcc;
    }
    RelinkSelection();
    ResolveAudioDriver();
    return 0;
}

// The selection's video entry is a copy of its catalogue entry and follows
// it: the handle (live, or null once closed), the layouts and the states.
// Uncompressed video keeps the fields of the codec chosen before.
void PluginApp::RelinkSelection() {
    const std::vector<VideoCodecEntry>& all = videoCompressor.allCodecs;
    const int32_t entry = selection.videoEntry;
    if (entry < 0 || static_cast<size_t>(entry) >= all.size()) {
        selection.videoEntry = -1;
        selection.video.hic = nullptr;
        return;
    }
    const bool uncompressed = selection.video.fccHandler == 0;
    selection.video = all[static_cast<size_t>(entry)];
    if (uncompressed) {
        selection.video.fccHandler = 0;
        selection.video.layouts = LAYOUT_RGB | LAYOUT_YUY2;
    }
}

// A selection made outside the catalogue calls (one set up by hand) is known
// by its FourCC alone: the first usable codec of it.
int PluginApp::SelectedVideoRow() const {
    if (selection.video.fccHandler == 0) return -1;
    if (selection.videoEntry >= 0) return videoCompressor.usableRowOf(selection.videoEntry);
    int row = -1;
    return videoCompressor.findCodec(selection.video.fccHandler, &row) ? row : -1;
}

bool PluginApp::SelectedAudioFormat(int* entry, int* format) const {
    const std::vector<uint8_t>& stored = selection.audioFormatBytes;
    return audioCompressor.FindFormat(selection.audioDriver(), reinterpret_cast<const WAVEFORMATEX*>(stored.data()),
                                      static_cast<int>(stored.size()), entry, format);
}

// An ACM driver identifier is an address inside this process, so the one a
// settings blob carries from an earlier run may name no driver now, or may
// differ only because the process's heap was laid out otherwise. A stored
// format that some driver of the catalogue still offers is taken to come
// from that driver; a format nobody offers stays as it is (and so reads as a
// choice whose driver is gone).
void PluginApp::ResolveAudioDriver() {
    const std::vector<uint8_t>& stored = selection.audioFormatBytes;
    if (stored.empty()) return;
    const auto& entries = audioCompressor.entries;
    const HACMDRIVERID current = selection.audioDriver();
    for (const AudioCodecEntry& entry : entries)
        if (entry.driverId == current) return;
    for (const AudioCodecEntry& entry : entries) {
        for (const std::vector<uint8_t>& bytes : entry.formatBytes) {
            if (AudioCompressor::SameFormat(bytes.data(), bytes.size(), stored.data(), stored.size())) {
                selection.setAudioDriver(entry.driverId);
                return;
            }
        }
    }
}

bool PluginApp::RefreshCatalogues() {
    bool a = audioCompressor.EnumerateFormats(44100, 2, 16, true);
    bool b = audioCompressor.EnumerateFormats(48000, 2, 16, false);
    if (a && b) videoCompressor.filterCodecs(640, 480);
    RelinkSelection();
    ResolveAudioDriver();
    return true;
}

int32_t PluginApp::VideoCodecs(int32_t obj, int32_t pos) {
    if (pos == kNone) {
        releaseList(obj);
        return 0;
    }
    if (obj == kNone || obj == 0) {
        if (obj == 0) configureRequested = true;
        pendingVideoIndex = pos;
        RunOptionsDialog();
        return 0;
    }
    RefreshCatalogues();
    void* list = host::createStringList();
    le::putPtr(host::wordPointer(obj), 0, list);
    const auto& codecs = videoCompressor.usableCodecs;
    for (const VideoCodecEntry& codec : codecs) host::appendString(list, toAnsi(codec.name).c_str());
    host::appendString(list, "Uncompressed Video");
    // The row of the chosen codec itself: codecs may share a name. A
    // selection of uncompressed video still carries the fields of the codec
    // chosen before it; the user expects the uncompressed row marked.
    int32_t row = SelectedVideoRow();
    if (row == kNone) row = static_cast<int32_t>(codecs.size());
    if (pos) le::put32(host::wordPointer(pos), 0, static_cast<uint32_t>(row));
    return 0;
}

int32_t PluginApp::AudioFormats(int32_t obj, int32_t pos) {
    if (pos == kNone) {
        releaseList(obj);
        return 0;
    }
    if (obj == kNone) {
        pendingAudioEntry = static_cast<int32_t>(static_cast<uint32_t>(pos) & 0xFFFF);
        pendingAudioFormat = static_cast<int32_t>(static_cast<uint32_t>(pos) >> 16);
        RunOptionsDialog();
        return 0;
    }
    if (obj == 0) return 0;
    RefreshCatalogues();
    void* list = host::createStringList();
    le::putPtr(host::wordPointer(obj), 0, list);

    const std::vector<uint8_t>& stored = selection.audioFormatBytes;
    const bool hasChoice = !stored.empty();
    const auto& entries = audioCompressor.entries;
    uint32_t driverIndex = kNoIndex, formatIndex = kNoIndex;
    // The marked format is the one the description, the dialog and the
    // export take for the choice.
    int foundEntry = -1, foundFormat = -1;
    if (hasChoice) SelectedAudioFormat(&foundEntry, &foundFormat);
    for (size_t i = 0; i < entries.size(); ++i) {
        const AudioCodecEntry& entry = entries[i];
        host::appendString(list, entry.name);
        const bool sameDriver = hasChoice && entry.driverId == selection.audioDriver();
        if (!hasChoice)
            driverIndex = static_cast<uint32_t>(entries.size());
        else if (sameDriver)
            driverIndex = static_cast<uint32_t>(i);
        for (size_t k = 0; k < entry.formatCount(); ++k) {
            host::appendString(list, entry.formatLabel(k).c_str());
            host::appendString(list, entry.formatTriple(k).c_str());
        }
        if (sameDriver && foundEntry == static_cast<int>(i)) formatIndex = static_cast<uint32_t>(foundFormat);
        host::appendString(list, "");
    }
    host::appendString(list, "Uncompressed Audio");
    host::appendString(list, "");
    host::appendString(list, "");
    if (driverIndex == kNoIndex) driverIndex = static_cast<uint32_t>(entries.size());
    if (pos)
        le::put32(host::wordPointer(pos), 0,
                  ((formatIndex & 0xFFFF) << 16) | (driverIndex & 0xFFFF));
    return 0;
}
