#include "ui/OptionsDialog.h"

#include "common/AnsiText.h"
#include "common/FourccText.h"
#include "errors/DebugOutput.h"
#include "video/CodecInstance.h"
#include "video/CodecState.h"

#include <vfw.h>

#include <memory>

namespace {

constexpr char kNoConfiguration[] =
    "COptionsDlg::OnDblclkVideolist()  - Codec has no configuration \n";
constexpr char kUncompressedVideoRow[] = "<< Uncompressed Video >>";
constexpr char kUncompressedAudioRow[] = "<< Uncompressed PCM Audio >>";

// Each name brings its trailing space: RGB and YV12 together give "RGB YV12 ", and no known bit
// gives an empty text.
std::string layoutsText(uint32_t layouts) {
    std::string text;
    if (layouts & LAYOUT_RGB) text += "RGB ";
    if (layouts & LAYOUT_YUY2) text += "YUY2 ";
    if (layouts & LAYOUT_YV12) text += "YV12 ";
    return text;
}

// With three codecs, rows 0 to 2 pass; 3, the uncompressed row, and -1, no selection, do not.
bool inRange(int32_t row, size_t count) {
    return row >= 0 && static_cast<size_t>(row) < count;
}

} // namespace

COptionsDlg::COptionsDlg(PendingChoice& pending, HWND owner) : ModalDialog(IDD_OPTIONS, owner), m_pending(pending) {}

COptionsDlg::~COptionsDlg() = default;

const CommandMap& COptionsDlg::commandMap() const {
    static const CommandRoute routes[] = {
        onCommand(LBN_SELCHANGE, IDC_VIDEO_LIST, &COptionsDlg::OnSelchangeVideolist),
        onCommand(LBN_DBLCLK, IDC_VIDEO_LIST, &COptionsDlg::OnDblclkVideolist),
        onCommand(LBN_SELCHANGE, IDC_AUDIO_LIST, &COptionsDlg::OnSelchangeAudiolist),
        onCommand(LBN_SELCHANGE, IDC_FORMAT_LIST, &COptionsDlg::OnSelchangeFormatlist),
        onCommand(BN_CLICKED, IDC_CONFIGURE_SECOND, &COptionsDlg::OnConfigureSecondPass),
        onCommand(BN_CLICKED, IDC_CONFIGURE, &COptionsDlg::OnConfigure),
        onCommand(BN_CLICKED, IDC_CONFIGURE_FIRST, &COptionsDlg::OnConfigureFirstPass),
    };
    static const CommandMap map = {routes, sizeof routes / sizeof routes[0]};
    return map;
}

void COptionsDlg::exchangeData(DataExchange& dx) {
    ModalDialog::exchangeData(dx);
    dx.control(IDC_CONFIGURE_SECOND, m_secondPassButton);
    dx.control(IDC_CONFIGURE_FIRST, m_firstPassButton);
    dx.control(IDC_FORMAT_LIST, m_formatList);
    dx.control(IDC_AUDIO_LIST, m_audioList);
    dx.control(IDC_VIDEO_LIST, m_videoList);
    dx.text(IDC_FOURCC_TEXT, m_fourccText);
    dx.text(IDC_DRIVER_TEXT, m_driverText);
    dx.text(IDC_CONFIG_TEXT, m_configText);
    dx.text(IDC_LAYOUTS_TEXT, m_layoutsText);
}

BOOL COptionsDlg::OnInitDialog() {
    ModalDialog::OnInitDialog();
    m_secondPassButton.enable(false);

    for (const VideoCodecEntry& codec : m_videoCodecs) m_videoList.add(toAnsi(codec.description));
    m_videoList.add(kUncompressedVideoRow);
    for (const AudioCodecEntry& entry : m_audioEntries) m_audioList.add(entry.name);
    m_audioList.add(kUncompressedAudioRow);

    m_videoList.select((m_uncompressed & kUncompressedVideo) ? videoCodecCount() : m_videoIndex);
    if (m_uncompressed & kUncompressedAudio) {
        m_audioList.select(audioEntryCount());
    } else {
        m_audioList.select(m_audioEntry);
        m_formatList.select(m_audioFormat);
    }
    OnSelchangeVideolist();
    OnSelchangeAudiolist();
    m_audioFormat = m_formatList.selectedRow();

    applyPendingRows();

    // The request is taken before the configuration runs: a launch made
    // while the codec's dialog is open (from its message loop, or from
    // another thread) must neither configure again on it nor lose a request
    // of its own.
    if (m_pending.configureRequested && !(m_uncompressed & kUncompressedVideo) &&
        inRange(m_videoIndex, m_videoCodecs.size())) {
        m_pending.configureRequested = false;
        OnDblclkVideolist();
    }

    endDialog(IDOK);
    return TRUE;
}

// The rows the host picked replace whatever the current selection gave. The
// format list still shows the formats of the row selected before: it is not
// refilled for the picked driver row.
void COptionsDlg::applyPendingRows() {
    m_audioEntry = m_pending.audioEntry;
    m_audioList.select(m_audioEntry);
    m_audioFormat = m_pending.audioFormat;
    m_formatList.select(m_audioFormat);
    m_videoIndex = m_pending.videoRow;
    m_videoList.select(m_videoIndex);

    // The flags follow from the picked rows alone: when videoCodecCount() is 3, videoRow 3 sets
    // kUncompressedVideo and 2 leaves it clear.
    m_uncompressed = 0;
    if (m_pending.videoRow == videoCodecCount()) m_uncompressed |= kUncompressedVideo;
    if (m_pending.audioEntry == audioEntryCount()) m_uncompressed |= kUncompressedAudio;
}

void COptionsDlg::OnOK() {
    // Rebuilt from the lists. A row outside the codecs, no selection included, counts as
    // uncompressed, and the stored index then keeps its earlier value.
    m_uncompressed = 0;
    const int videoRow = m_videoList.selectedRow();
    if (inRange(videoRow, m_videoCodecs.size()))
        m_videoIndex = videoRow;
    else
        m_uncompressed |= kUncompressedVideo;
    const int audioRow = m_audioList.selectedRow();
    if (inRange(audioRow, m_audioEntries.size())) {
        m_audioEntry = audioRow;
        m_audioFormat = m_formatList.selectedRow();
    } else {
        m_uncompressed |= kUncompressedAudio;
    }
    ModalDialog::OnOK();
}

void COptionsDlg::OnSelchangeVideolist() {
    const int row = m_videoList.selectedRow();
    if (inRange(row, m_videoCodecs.size())) {
        const VideoCodecEntry& codec = m_videoCodecs[static_cast<size_t>(row)];
        m_fourccText = fourccText(codec.fccHandler);
        m_driverText = toAnsi(codec.driver);
        if (codec.hic) {
            // The query flag with -1 asks without opening a dialog; ICERR_OK is 0, so any other
            // answer becomes "No".
            const LRESULT noDialog = ICSendMessage(codec.hic, ICM_CONFIGURE,
                                                   static_cast<DWORD_PTR>(-1), ICMF_CONFIGURE_QUERY);
            m_configText = noDialog != 0 ? "No" : "Yes";
        }
        m_layoutsText = layoutsText(codec.layouts);
    } else {
        m_fourccText.clear();
        m_driverText.clear();
        m_configText = "No";
        m_layoutsText.clear();
    }
    exchange(false);
}

void COptionsDlg::OnDblclkVideolist() { runConfiguration(CodecPass::SinglePass, CodecPass::SinglePass); }

void COptionsDlg::OnConfigure() { runConfiguration(CodecPass::SinglePass, CodecPass::SinglePass); }

// The second pass is configured starting from the first pass's settings, so
// the two buttons alternate: first pass, then second pass.
void COptionsDlg::OnConfigureFirstPass() {
    runConfiguration(CodecPass::FirstPass, CodecPass::FirstPass);
    m_firstPassButton.enable(false);
    m_secondPassButton.enable(true);
}

void COptionsDlg::OnConfigureSecondPass() {
    runConfiguration(CodecPass::FirstPass, CodecPass::SecondPass);
    m_secondPassButton.enable(false);
    m_firstPassButton.enable(true);
}

void COptionsDlg::OnSelchangeAudiolist() {
    const int row = m_audioList.selectedRow();
    // Emptied before the range check, so that the uncompressed row leaves no formats behind.
    m_formatList.clear();
    if (!inRange(row, m_audioEntries.size())) return;
    const AudioCodecEntry& entry = m_audioEntries[static_cast<size_t>(row)];
    for (size_t k = 0; k < entry.formatCount(); ++k) m_formatList.add(entry.formatLabel(k));
    // The format index carries over to the new entry if it exists there: index 4 in a list of two
    // formats fails, and row 0 is selected.
    if (m_formatList.select(m_audioFormat) == LB_ERR) m_formatList.select(0);
    exchange(false);
}

void COptionsDlg::OnSelchangeFormatlist() { m_audioFormat = m_formatList.selectedRow(); }

void COptionsDlg::runConfiguration(CodecPass load, CodecPass store) {
    if (m_userWait)
        m_userWait([&] { configureSelectedCodec(load, store); });
    else
        configureSelectedCodec(load, store);
}

// The codec's dialog runs a message loop, in which the host may call the
// plug-in again; an info request or a shutdown closes the catalogue's
// handles. The configuration runs on an instance of its own.
void COptionsDlg::configureSelectedCodec(CodecPass load, CodecPass store) {
    const int row = m_videoList.selectedRow();
    if (!inRange(row, m_videoCodecs.size())) return;
    VideoCodecEntry& codec = m_videoCodecs[static_cast<size_t>(row)];
    if (!codec.hic) return;
    const CodecInstance instance(codec.installedHandler);
    const HIC hic = instance.get();
    if (!hic) return;

    // The stored settings go in first, so that the codec's dialog starts from them.
    ICSendMessage(hic, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(codec.state(load)),
                  static_cast<DWORD_PTR>(codec.stateSize));
    if (ICSendMessage(hic, ICM_CONFIGURE, reinterpret_cast<DWORD_PTR>(window()), 0) != 0)
        debugOut(kNoConfiguration);

    // Read back whatever ICM_CONFIGURE answered; without bytes, neither the entry nor
    // m_configuredRows changes.
    const CodecState state = readCodecState(hic);
    if (!state.bytes) return;
    // A state of another length than the entry records replaces the two
    // others as well (VideoCodecEntry keeps the three at one length).
    codec.setState(store, state.bytes.get(), state.size);
    // Recorded after each stored state, so a row configured twice is added twice.
    m_configuredRows.push_back(row);
}
