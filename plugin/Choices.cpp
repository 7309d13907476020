// A choice from the host's lists (function codes 5 and 6 with -1, and 5 with
// 0 to configure): one launch of the options dialog on copies of the
// catalogues, whose chosen rows and configured states are then applied.
#include "plugin/PluginApp.h"

#include "errors/DebugOutput.h"

namespace {

constexpr char kVideoRowOutside[] =
    "PluginApp::RunOptionsDialog()  - Video row outside the codec list, video unchanged \n";
constexpr char kAudioRowOutside[] =
    "PluginApp::RunOptionsDialog()  - Audio row outside the format list, audio unchanged \n";
constexpr char kNoDialog[] = "PluginApp::RunOptionsDialog()  - Options dialog could not be created \n";

bool inRange(int32_t row, size_t count) { return row >= 0 && static_cast<size_t>(row) < count; }

// The catalogue entry of a row of the dialog's codec list, found by the
// handler the codec is installed under (no two codecs share one): a host
// call from the codec's dialog loop may have rebuilt the catalogue, and
// moved its rows, since the launch. -1 outside the list, or for a codec no
// longer installed.
int entryOfDialogRow(const CodecCatalogue& codecs, const COptionsDlg& dialog, int32_t row) {
    if (!inRange(row, dialog.m_videoCodecs.size())) return -1;
    const uint32_t handler = dialog.m_videoCodecs[static_cast<size_t>(row)].installedHandler;
    const std::vector<VideoCodecEntry>& all = codecs.allCodecs();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].installedHandler == handler) return static_cast<int>(i);
    return -1;
}

} // namespace

void PluginApp::RunOptionsDialog() {
    COptionsDlg dialog(pending);
    // While the user keeps the codec's dialog open, other threads' calls go
    // on (any of them, a choice and an export included): the launch works
    // on its copies until the dialog has ended, and then applies its rows
    // by identity to the catalogues as they stand.
    dialog.setUserWait([this](const std::function<void()>& steps) {
        const CallLock::Released released(lock);
        steps();
    });
    for (const VideoCodecEntry* codec : codecs.usableCodecs()) dialog.m_videoCodecs.push_back(*codec);
    dialog.m_audioEntries = audioFormats.entries;

    // The dialog starts from the rows the listings mark: codecs may share a
    // FourCC, so the row is the chosen codec's own.
    const int videoRow = chosenVideoRow(selection, codecs);
    dialog.m_uncompressed = videoRow < 0 ? COptionsDlg::kUncompressedVideo : 0;
    if (videoRow >= 0) dialog.m_videoIndex = videoRow;
    int entry = 0, format = 0;
    if (chosenAudioFormat(selection, audioFormats, &entry, &format)) {
        dialog.m_audioEntry = entry;
        dialog.m_audioFormat = format;
    } else {
        dialog.m_uncompressed |= COptionsDlg::kUncompressedAudio;
    }

    // Without its window the dialog has applied nothing: the choice is not
    // made, rather than made from the rows of the current selection.
    dialog.runModal();
    if (!dialog.wasCreated()) {
        debugOut(kNoDialog);
        return;
    }
    applyConfiguredStates(dialog);
    applyVideoRow(dialog);
    applyAudioRows(dialog);
}

// A configured codec's states go to its own catalogue entry only: codecs
// that share a FourCC may keep states of different meaning.
void PluginApp::applyConfiguredStates(const COptionsDlg& dialog) {
    for (int row : dialog.configuredRows()) {
        const int index = entryOfDialogRow(codecs, dialog, row);
        if (index >= 0) codecs.entry(static_cast<size_t>(index)).setStatesOf(dialog.m_videoCodecs[static_cast<size_t>(row)]);
    }
}

void PluginApp::applyVideoRow(const COptionsDlg& dialog) {
    if (dialog.m_uncompressed & COptionsDlg::kUncompressedVideo) {
        selection.chooseUncompressed();
        return;
    }
    const int index = entryOfDialogRow(codecs, dialog, dialog.m_videoIndex);
    if (index >= 0)
        selection.chooseCodec(index);
    else
        debugOut(kVideoRowOutside);
}

// Both rows are the dialog's copy of the catalogue, made at the launch: a
// call while the codec's dialog ran may have rebuilt the plug-in's catalogue
// and moved its rows since. The choice is the format and its driver as the
// copy holds them, the same the rows stood for when the host listed them.
void PluginApp::applyAudioRows(const COptionsDlg& dialog) {
    if (dialog.m_uncompressed & COptionsDlg::kUncompressedAudio) {
        selection.audioFormatBytes.clear();
        return;
    }
    const std::vector<AudioCodecEntry>& entries = dialog.m_audioEntries;
    if (!inRange(dialog.m_audioEntry, entries.size()) ||
        !inRange(dialog.m_audioFormat, entries[static_cast<size_t>(dialog.m_audioEntry)].formatBytes.size())) {
        debugOut(kAudioRowOutside);
        return;
    }
    const AudioCodecEntry& source = entries[static_cast<size_t>(dialog.m_audioEntry)];
    selection.audioFormatBytes = source.formatBytes[static_cast<size_t>(dialog.m_audioFormat)];
    selection.setAudioDriver(source.driverId);
}
