// The options dialog: applies a choice made from the host's lists to the
// output selection and runs a codec's own configuration dialog. It ends
// itself at the end of its initialisation, before it is ever shown.
#pragma once

#include "audio/AudioCatalogue.h"
#include "ui/DialogControls.h"
#include "ui/ModalDialog.h"
#include "ui/OptionsDialogIds.h"
#include "video/VideoCodecEntry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The rows a host picked from its lists, which the next launch applies, and
// whether it asked for the codec's configuration. They keep their last
// values between launches: a video choice applies the last audio rows too,
// and an audio choice the last video row.
struct PendingChoice {
    int32_t videoRow = 0;
    bool configureRequested = false;
    int32_t audioEntry = 0;
    int32_t audioFormat = 0;
};

class COptionsDlg : public ModalDialog {
public:
    // Flags of m_uncompressed.
    enum : int32_t { kUncompressedAudio = 1, kUncompressedVideo = 2 };

    // The launch applies the pending rows, and clears the configuration
    // request once it has run the configuration.
    explicit COptionsDlg(PendingChoice& pending, HWND owner = nullptr);
    ~COptionsDlg() override;

    // Rows of m_videoCodecs whose states a configuration replaced during
    // this run, in the order they were configured.
    const std::vector<int>& configuredRows() const { return m_configuredRows; }

    // Runs the steps of a configuration, which wait for as long as the user
    // keeps the codec's own dialog open. They touch only this dialog's
    // copies and a codec instance of their own, so the launcher may let
    // other threads call the plug-in meanwhile. Without one the steps just
    // run.
    using UserWait = std::function<void(const std::function<void()>& steps)>;
    void setUserWait(UserWait wait) { m_userWait = std::move(wait); }

    int32_t m_videoIndex = 0;
    int32_t m_audioEntry = 0;
    int32_t m_audioFormat = 0;
    int32_t m_uncompressed = 0;
    std::vector<VideoCodecEntry> m_videoCodecs;
    std::vector<AudioCodecEntry> m_audioEntries;
    PushButton m_secondPassButton;
    PushButton m_firstPassButton;
    ListBox m_formatList;
    ListBox m_audioList;
    ListBox m_videoList;
    std::string m_fourccText;
    std::string m_driverText;
    std::string m_configText;
    std::string m_layoutsText;

protected:
    const CommandMap& commandMap() const override;
    void exchangeData(DataExchange& dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;

    void OnSelchangeVideolist();
    void OnDblclkVideolist();
    void OnSelchangeAudiolist();
    void OnSelchangeFormatlist();
    void OnConfigureSecondPass();
    void OnConfigure();
    void OnConfigureFirstPass();

private:
    int videoCodecCount() const { return static_cast<int>(m_videoCodecs.size()); }
    int audioEntryCount() const { return static_cast<int>(m_audioEntries.size()); }
    void applyPendingRows();
    void configureSelectedCodec(CodecPass load, CodecPass store);
    void runConfiguration(CodecPass load, CodecPass store);

    PendingChoice& m_pending;
    std::vector<int> m_configuredRows;
    UserWait m_userWait;
};
