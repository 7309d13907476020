// The function codes on the plug-in's state: the info request, the shutdown,
// the export, the queries, the state request and the listings. The choices
// made through the options dialog are in plugin/Choices.cpp.
#include "plugin/PluginApp.h"

#include "common/AnsiText.h"
#include "errors/DebugOutput.h"
#include "job/Compile.h"
#include "job/Descriptions.h"
#include "plugin/HostStringList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

uint32_t pluginIds[1] = {0};

namespace {

constexpr int32_t kNone = -1;
// FLOUT_QUERY's answer when the reply could not be given.
constexpr int32_t kQueryFailed = 4;
constexpr int32_t kExportRefused = 4;
constexpr uint32_t kNoIndex = 0xFFFF;
constexpr char kDisplayName[] = "AVI Output";
constexpr char kSecondExport[] = "compile: an export is already running; a second one is refused\n";

// The host keeps the plug-in loaded for its whole life; the object goes at
// unload, after every call has returned.
PluginApp g_app;

// Set by the library's detach when the process ends.
std::atomic<bool> g_processEnds{false};

// A release names a list from an earlier listing call. Null and -1 (the
// apply sentinel, never a list) name nothing.
void releaseList(int32_t obj) {
    if (obj == 0 || obj == kNone) return;
    host::destroyStringList(host::wordPointer(obj));
}

void setText(char (&out)[256], const std::string& text) { std::snprintf(out, sizeof out, "%s", text.c_str()); }

// Clears the export's mark however the export ends.
class ExportMark {
public:
    explicit ExportMark(std::atomic<bool>& mark) : mark(mark) {}
    ~ExportMark() { mark = false; }
    ExportMark(const ExportMark&) = delete;
    ExportMark& operator=(const ExportMark&) = delete;

private:
    std::atomic<bool>& mark;
};

} // namespace

PluginApp& theApp() { return g_app; }

PluginApp::PluginApp() = default;

void PluginApp::noteDetach(bool processEnds) { g_processEnds = processEnds; }

// Members go in reverse declaration order, then the AppObject base; each
// closes what it holds open. A FreeLibrary without a shutdown leaves the
// catalogue's codecs open until then, and their DLLs are still loaded. At the
// process's end the loader has already detached the DLLs loaded after this
// one, the codecs and ACM drivers among them, so a message to them could run
// code of a DLL that has ended: the handles are left to the system instead.
PluginApp::~PluginApp() {
    if (!g_processEnds) return;
    codecs.abandonHandles();
    compressor.abandon();
    conversion.abandonStream();
}

int32_t PluginApp::GetInfo(void* info) {
    const CallLock::Held held(lock);
    if (!info) return 0;
    std::memcpy(static_cast<char*>(info) + host::info::kName, kDisplayName, sizeof kDisplayName);
    le::put32(info, host::info::kId, host::info::kPluginId);
    UpdateDescriptions();
    le::put32(info, host::info::kWord1, 1);
    le::put32(info, host::info::kWord2, 1);
    le::put32(info, host::info::kWord3, 1);
    // The chosen codec is found again among the new entries; one that is no
    // longer installed leaves uncompressed video chosen, as a state request
    // naming it would.
    const std::vector<int> now = codecs.enumerateCodecs();
    if (selection.compressed()) {
        const size_t before = static_cast<size_t>(selection.codec);
        if (before < now.size() && now[before] >= 0)
            selection.chooseCodec(now[before]);
        else
            selection.chooseUncompressed();
    }
    audioFormats.build();
    resolveAudioDriver(selection, audioFormats);
    return 0;
}

int32_t PluginApp::Shutdown() {
    const CallLock::Held held(lock);
    codecs.closeCodecs();
    return 0;
}

// The export takes its choice under the lock and runs without it: the
// host's calls from its callbacks, or from another thread, go on meanwhile
// and change only what the next export takes.
int32_t PluginApp::Compile(const void* hostJob) {
    JobChoice choice;
    {
        const CallLock::Held held(lock);
        if (exporting) {
            debugOut(kSecondExport);
            return kExportRefused;
        }
        choice = takeChoice();
        exporting = true;
    }
    const ExportMark mark(exporting);
    return CompileJob(hostJob, choice, JobTools{compressor, conversion});
}

JobChoice PluginApp::takeChoice() const {
    JobChoice choice;
    const VideoCodecEntry* codec = chosenCodec(selection, codecs);
    choice.useCodec = codec && codec->fccHandler != 0;
    if (choice.useCodec) {
        choice.codec = *codec;
        choice.codec.hic = nullptr;  // the catalogue's; the job opens its own
    }
    choice.audioFormat = selection.audioFormatBytes;
    choice.audioDriver = selection.audioDriver();
    return choice;
}

int32_t PluginApp::Query(int32_t subCode, void* reply) {
    const CallLock::Held held(lock);
    if (!reply) return 0;
    char* out = static_cast<char*>(reply);
    int32_t result = 0;
    switch (subCode) {
    case host::QUERY_VIDEODESC:
        UpdateDescriptions();
        le::put32(out, 0, chosenLayouts(selection, codecs));
        std::memcpy(out + 4, videoDescription, std::strlen(videoDescription) + 1);
        break;
    case host::QUERY_AUDIODESC:
        UpdateDescriptions();
        std::memcpy(out, audioDescription, std::strlen(audioDescription) + 1);
        break;
    case host::QUERY_STATE:
        queryState(reply, &result);
        break;
    case host::QUERY_EXTENSION:
        std::memcpy(out, "avi", 4);
        break;
    default:
        break;
    }
    return result;
}

void PluginApp::queryState(void* reply, int32_t* result) {
    const uint8_t* blob = nullptr;
    uint32_t size = 0;
    const bool built = settingsBlob.buildSettings(&blob, &size, chosenFourcc(selection, codecs),
                                                  selection.audioDriverId, selection.audioFormatBytes, codecs);
    le::putPtr(reply, 0, blob);
    le::put32(reply, 4, size);
    // No blob is no settings: a host that stored it as such would lose the
    // user's choice without a word.
    if (!built) *result = kQueryFailed;
}

int32_t PluginApp::SetState(int32_t obj, const void* blobPair) {
    const CallLock::Held held(lock);
    if (obj != 0 || !blobPair) return 0;
    const uint8_t* blob = static_cast<const uint8_t*>(le::ptr(blobPair, 0));
    const uint32_t size = le::u32(blobPair, 4);
    uint32_t fourcc = 0, driverId = 0;
    if (!settingsBlob.applySettings(blob, size, &fourcc, &driverId, selection.audioFormatBytes, codecs)) return 0;
    selection.audioDriverId = driverId;

    // The blob names the codec by its FourCC alone. Its first codec in the
    // order the records pair with is the one whose states the first record
    // restored; a state request for the codec already chosen keeps it.
    const std::vector<size_t> candidates =
        fourcc ? SettingsBlobHolder::recordEntries(codecs, fourcc) : std::vector<size_t>();
    if (candidates.empty()) {
        selection.chooseUncompressed();
    } else {
        const bool keep = selection.compressed() && std::find(candidates.begin(), candidates.end(),
                                                              static_cast<size_t>(selection.codec)) != candidates.end();
        if (!keep) selection.chooseCodec(static_cast<int>(candidates.front()));
    }
    resolveAudioDriver(selection, audioFormats);
    return 0;
}

void PluginApp::UpdateDescriptions() {
    setText(videoDescription, describeVideo(selection, codecs));
    setText(audioDescription, describeAudio(selection, audioFormats));
}

void PluginApp::RefreshCatalogues() {
    audioFormats.build();
    codecs.filterCodecs(640, 480);
    resolveAudioDriver(selection, audioFormats);
}

int32_t PluginApp::VideoCodecs(int32_t obj, int32_t pos) {
    const CallLock::Held held(lock);
    if (pos == kNone) {
        releaseList(obj);
        return 0;
    }
    if (obj == kNone || obj == 0) {
        if (obj == 0) pending.configureRequested = true;
        pending.videoRow = pos;
        RunOptionsDialog();
        return 0;
    }
    listVideoCodecs(obj, pos);
    return 0;
}

void PluginApp::listVideoCodecs(int32_t slot, int32_t rowOut) {
    RefreshCatalogues();
    void* list = host::createStringList();
    le::putPtr(host::wordPointer(slot), 0, list);
    for (const VideoCodecEntry* codec : codecs.usableCodecs()) host::appendString(list, toAnsi(codec->name).c_str());
    host::appendString(list, "Uncompressed Video");
    // The row of the chosen codec itself: codecs may share a name.
    int32_t row = chosenVideoRow(selection, codecs);
    if (row == kNone) row = static_cast<int32_t>(codecs.usableCount());
    if (rowOut) le::put32(host::wordPointer(rowOut), 0, static_cast<uint32_t>(row));
}

int32_t PluginApp::AudioFormats(int32_t obj, int32_t pos) {
    const CallLock::Held held(lock);
    if (pos == kNone) {
        releaseList(obj);
        return 0;
    }
    if (obj == kNone) {
        pending.audioEntry = static_cast<int32_t>(static_cast<uint32_t>(pos) & 0xFFFF);
        pending.audioFormat = static_cast<int32_t>(static_cast<uint32_t>(pos) >> 16);
        RunOptionsDialog();
        return 0;
    }
    if (obj != 0) listAudioFormats(obj, pos);
    return 0;
}

void PluginApp::listAudioFormats(int32_t slot, int32_t rowsOut) {
    RefreshCatalogues();
    void* list = host::createStringList();
    le::putPtr(host::wordPointer(slot), 0, list);

    const bool hasChoice = !selection.audioFormatBytes.empty();
    const std::vector<AudioCodecEntry>& entries = audioFormats.entries;
    uint32_t driverIndex = kNoIndex, formatIndex = kNoIndex;
    // The marked format is the one the description, the dialog and the
    // export take for the choice.
    int foundEntry = -1, foundFormat = -1;
    if (hasChoice) chosenAudioFormat(selection, audioFormats, &foundEntry, &foundFormat);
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
    if (rowsOut)
        le::put32(host::wordPointer(rowsOut), 0, ((formatIndex & 0xFFFF) << 16) | (driverIndex & 0xFFFF));
}
