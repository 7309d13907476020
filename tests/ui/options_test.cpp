// Choices and codec configuration applied through the options dialog, on the
// real VCM (with the scriptable test codec) and the real ACM, under Xvfb.
#include "tests/ui/OptionsFixture.h"

#include "common/LittleEndian.h"
#include "common/MessageWindow.h"
#include "ui/OptionsDialog.h"

#include <algorithm>
#include <cwchar>
#include <functional>
#include <utility>

namespace {

using namespace uitest;
using testcodec::kSlot1;
using testcodec::kSlot2;
using testcodec::kSlot3;

// debugCount compares whole strings, so the double space and the blank before the newline belong
// to the match. If the plug-in's wording changes, the tests that expect a count of 0 still pass
// without proving anything.
constexpr char kNoConfiguration[] = "COptionsDlg::OnDblclkVideolist()  - Codec has no configuration \n";
constexpr char kVideoRowOutside[] =
    "PluginApp::RunOptionsDialog()  - Video row outside the codec list, video unchanged \n";
constexpr char kAudioRowOutside[] =
    "PluginApp::RunOptionsDialog()  - Audio row outside the format list, audio unchanged \n";

// ICM_CONFIGURE is also how a codec is asked whether it has a configuration at all. That query
// carries -1 in lParam1, where a real launch carries the parent window, so it must not count as a
// dialog.
bool isConfigureDialog(const testcodec::LogEntry& e) {
    return e.msg == ICM_CONFIGURE && e.lParam1 != -1;
}

// The count covers whatever the log holds since it was last cleared. Two calls without a clearLog
// between them therefore expect the same number when nothing new was configured.
int configureDialogs(const std::vector<testcodec::LogEntry>& log) {
    return static_cast<int>(std::count_if(log.begin(), log.end(), isConfigureDialog));
}

// The settings blob as the host keeps it: the selection and, per codec, its
// three states. Written here byte by byte, as the format gives it.
struct BlobCodec {
    // The three states must have equal length: the blob stores one length per codec, taken from
    // `single`, and the copies of `first` and `second` rely on the room reserved from it.
    uint32_t fourcc;
    std::vector<uint8_t> single, first, second;
};
// Builds a 24-byte header, then for each codec its FourCC, the state length and the three states.
// One codec with 8-byte states gives 24 + 8 + 3 * 8 = 56 bytes, and 56 is the size written at
// offset 4.
std::vector<uint8_t> settingsBlob(uint32_t videoFourcc, const std::vector<BlobCodec>& codecs) {
    std::vector<uint8_t> blob(24);
    // The blob gets its full size before anything is written, because the writes below store in
    // place and the header needs the final size.
    for (const BlobCodec& c : codecs) blob.resize(blob.size() + 8 + 3 * c.single.size());
    le::put32(blob.data(), 0, 0x00106600);
    le::put32(blob.data(), 4, static_cast<uint32_t>(blob.size()));
    le::put32(blob.data(), 8, videoFourcc);
    le::put32(blob.data(), 12, 0);
    le::put32(blob.data(), 16, 0);
    le::put32(blob.data(), 20, static_cast<uint32_t>(codecs.size()));
    // With one codec of 8-byte states, the FourCC lands at 24, the length at 28 and the states at
    // 32, 40 and 48, so `at` ends at 56, the size of the blob.
    size_t at = 24;
    for (const BlobCodec& c : codecs) {
        le::put32(blob.data(), at, c.fourcc);
        le::put32(blob.data(), at + 4, static_cast<uint32_t>(c.single.size()));
        at += 8;
        for (const std::vector<uint8_t>* s : {&c.single, &c.first, &c.second}) {
            std::copy(s->begin(), s->end(), blob.begin() + static_cast<std::ptrdiff_t>(at));
            at += s->size();
        }
    }
    return blob;
}

// Hands SetState the blob as a pair of address and size. The size sits at byte 4, so the address
// has four bytes, as in a 32-bit process. A temporary blob is good enough as an argument, since it
// lives until the call has returned.
void restore(const std::vector<uint8_t>& blob) {
    uint8_t pair[8];
    le::putPtr(pair, 0, blob.data());
    le::put32(pair, 4, static_cast<uint32_t>(blob.size()));
    theApp().SetState(0, pair);
}

// Cuts each character to one byte, so it is exact for ASCII names only. The text must be non-null
// and end with a zero.
std::string wide(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) out.push_back(static_cast<char>(*text));
    return out;
}

// ---- Choices ----------------------------------------------------------------

TEST_F(OptionsTest, UncompressedVideoRowChoosesUncompressedVideoAndACodecRowItsCodecAgain) {
    // The two fills differ so that a state taken from the wrong codec shows: slot 1 holds 0x10 to
    // 0x17, slot 2 holds 0x20 to 0x27. The scripts come before enumerate() because the info
    // request is what reads them into the catalogue.
    script(kSlot1, codecScript(8, 0x10, true));
    script(kSlot2, codecScript(8, 0x20, true));
    enumerate();
    ASSERT_EQ(usableCount(), 2) << "only the two scripted slots take a 640 x 480 input";

    chooseVideo(1);
    ASSERT_EQ(chosen().fccHandler, kSlot2);
    EXPECT_EQ(chosen().layouts, kAllLayouts);

    // With two usable codecs the valid rows are 0, 1 and 2, so usableCount() is itself a valid row
    // and not one past the end.
    chooseVideo(usableCount());
    EXPECT_EQ(chosen().fccHandler, 0u) << "the row after the last codec is uncompressed video";
    EXPECT_EQ(chosen().layouts, LAYOUT_RGB | LAYOUT_YUY2) << "uncompressed video takes RGB and YUY2 frames";

    chooseVideo(1);
    EXPECT_TRUE(chosenRow(1));
    EXPECT_EQ(bytesOf(chosen().singlePassState, chosen().stateSize), pattern(8, 0x20))
        << "the codec comes back with its states";
    EXPECT_EQ(debugCount(kVideoRowOutside), 0);
}

TEST_F(OptionsTest, UncompressedAudioRowEmptiesTheFormatAndKeepsTheDriver) {
    enumerate();
    ASSERT_GT(audioCount(), 0) << "Wine's ACM drivers produce formats from 16-bit stereo PCM";

    // The format is copied out of the catalogue before the choice, so the comparison does not
    // depend on what the choice does to the catalogue.
    const AudioChoice c = audioAt(0, 0);
    chooseAudio(0, 0);
    EXPECT_EQ(selection().audioFormatBytes, c.bytes);
    EXPECT_EQ(selection().audioDriverId, c.driverId);

    // Packs the driver row into the low half and the format row into the high half. With three
    // drivers the value is 0xFFFF0003: the row after the last driver, and no format row.
    chooseAudio(static_cast<uint32_t>(audioCount()), 0xFFFF);
    EXPECT_TRUE(selection().audioFormatBytes.empty()) << "the row after the last driver is PCM";
    EXPECT_EQ(selection().audioDriverId, c.driverId) << "the driver identifier stays as it was";
    EXPECT_EQ(debugCount(kAudioRowOutside), 0);
}

TEST_F(OptionsTest, AudioChoiceReappliesTheLastVideoRow) {
    script(kSlot1, codecScript(0, 0, false));
    script(kSlot2, codecScript(0, 0, false));
    enumerate();
    ASSERT_EQ(usableCount(), 2);
    // This leaves slot 2's row as the pending video row, which the later audio choice picks up
    // again.
    chooseVideo(usableRow(kSlot2));
    // A state request puts the other codec in the selection.
    restore(settingsBlob(kSlot1, {}));
    // Selection and pending row must disagree here. If the selection still held slot 2, the check
    // after the audio choice would pass even if that choice left the video alone.
    ASSERT_EQ(chosen().fccHandler, kSlot1);

    const AudioChoice c = audioAt(0, 0);
    chooseAudio(0, 0);
    EXPECT_EQ(chosen().fccHandler, kSlot2)
        << "an audio choice applies the video row of the last video choice as well";
    EXPECT_EQ(selection().audioFormatBytes, c.bytes);
}

// At load the two records differ: the selection is uncompressed video, while the pending row 0
// names the first usable codec. The first audio choice settles this in favour of the pending row,
// so video changes although only audio was chosen.
TEST_F(OptionsTest, FirstAudioChoiceAfterLoadAppliesVideoRowZero) {
    script(kSlot1, codecScript(0, 0, false));
    script(kSlot2, codecScript(0, 0, false));
    enumerate();
    ASSERT_EQ(usableCount(), 2);
    ASSERT_EQ(chosen().fccHandler, 0u);

    chooseAudio(0, 0);
    EXPECT_TRUE(chosenRow(0)) << "the pending video row is 0 at load";
}

// The uncompressed row is the one numbered usableCount(). With no usable codec that number is 0,
// so the pending row 0 is valid and is not refused as outside the list.
TEST_F(OptionsTest, FirstAudioChoiceWithoutUsableCodecsMakesVideoUncompressed) {
    enumerate();
    ASSERT_EQ(usableCount(), 0) << "unscripted test slots and Wine's own codecs take no layout here";

    chooseAudio(0, 0);
    EXPECT_EQ(chosen().fccHandler, 0u) << "row 0 is the uncompressed row of an empty list";
    EXPECT_EQ(chosen().layouts, LAYOUT_RGB | LAYOUT_YUY2);
    EXPECT_FALSE(selection().audioFormatBytes.empty());
}

// ---- Configuration --------------------------------------------------------

TEST_F(OptionsTest, ConfigureRequestWithUncompressedVideoWaitsForTheNextCodecChoice) {
    // The codec starts with 0x10 to 0x17 and its dialog leaves 0xC0 to 0xC7, so the bytes tell a
    // configured state from an untouched one.
    script(kSlot1, codecScript(8, 0x10, true, 0xC0));
    enumerate();
    ASSERT_EQ(usableCount(), 1);

    // One codec is usable, so this is row 1, the uncompressed row, sent together with a request to
    // configure.
    chooseAndConfigure(usableCount());
    EXPECT_EQ(configureDialogs(codecLog(kSlot1)), 0) << "uncompressed video has nothing to configure";
    EXPECT_TRUE(pending().configureRequested) << "the request stays for a later launch";
    EXPECT_EQ(chosen().fccHandler, 0u);

    chooseAudio(static_cast<uint32_t>(audioCount()), 0xFFFF);
    EXPECT_EQ(configureDialogs(codecLog(kSlot1)), 0) << "the audio choice re-applies uncompressed video";
    EXPECT_TRUE(pending().configureRequested);

    // A plain choice that asks for no configuration itself. The dialog counted next can only come
    // from the request left pending above.
    chooseVideo(0);
    EXPECT_EQ(configureDialogs(codecLog(kSlot1)), 1) << "the next codec choice runs the configuration";
    EXPECT_FALSE(pending().configureRequested) << "a launch that configured clears the request";
    EXPECT_EQ(chosen().fccHandler, kSlot1);
    EXPECT_EQ(bytesOf(chosen().singlePassState, 8), pattern(8, 0xC0));
    EXPECT_EQ(bytesOf(chosen().firstPassState, 8), pattern(8, 0x10))
        << "a single-pass configuration leaves the pass states alone";

    // The log was not cleared since the first configuration, so a request that had stayed pending
    // would bring the count to 2.
    chooseVideo(0);
    EXPECT_EQ(configureDialogs(codecLog(kSlot1)), 1) << "one request, one configuration";
}

// Codecs that share a FourCC are still different codecs, whose states may
// mean different things: a configuration reaches the configured codec's own
// entries and the selection, and no other codec of the FourCC.
TEST_F(OptionsTest, ConfiguredStateReachesOnlyTheConfiguredCodecAndTheSelection) {
    const uint32_t shared = testcodec::fourcc('S', 'A', 'M', 'E');
    const wchar_t* names[] = {L"Same A", L"Same B", L"Same C"};
    const uint32_t slots[] = {kSlot1, kSlot2, kSlot3};
    // The own states start at 0x10, 0x20 and 0x30. The first two codecs are configurable and take
    // every layout; the third does neither, so it stays in allCodecs without a usable row and
    // shows whether a configuration spreads by FourCC.
    for (int i = 0; i < 3; ++i) {
        testcodec::Script s = codecScript(8, static_cast<uint8_t>(0x10 * (i + 1)), i < 2, 0xC0,
                                          i == 2 ? 0 : kAllLayouts);
        s.fourcc = shared;
        testcodec::setText(s.name, 16, names[i]);
        script(slots[i], s);
    }
    enumerate();
    ASSERT_EQ(usableCount(), 2) << "the third codec of the FourCC takes no layout";
    // Handle and name are kept as pairs in catalogue order, so the later comparison notices a
    // handle that moved to another entry as well as one that was lost or duplicated.
    std::vector<std::pair<HIC, std::string>> before;
    for (const VideoCodecEntry& e : video().allCodecs())
        if (e.fccHandler == shared) before.emplace_back(e.hic, wide(e.name));
    ASSERT_EQ(before.size(), 3u);

    // The second usable codec goes first. In round one only Same B may change, and Same A must
    // keep 0x10. In round two Same A changes too, and Same B must still hold what round one gave
    // it.
    for (const char* configured : {"Same B", "Same A"}) {
        SCOPED_TRACE(configured);
        // The row is looked up by name because the three codecs share one FourCC, which cannot
        // tell them apart.
        int row = -1;
        for (int i = 0; i < usableCount(); ++i)
            if (wide(video().codecAt(i).name) == configured) row = i;
        ASSERT_GE(row, 0);

        chooseAndConfigure(row);

        // The same expectations hold for a catalogue entry and for the selection, so both go
        // through this one check, which tells the codecs apart by name.
        auto expectStates = [&](const VideoCodecEntry& e, const char* where) {
            SCOPED_TRACE(std::string(where) + " " + wide(e.name));
            const std::string name = wide(e.name);
            const uint8_t own = name == "Same A" ? 0x10 : name == "Same B" ? 0x20 : 0x30;
            // In the round for Same B this is true for Same B only; in the round for Same A it is
            // true for both. It is never true for Same C, which must keep 0x30 throughout.
            const bool wasConfigured = name == "Same B" || name == configured;
            EXPECT_EQ(e.stateSize, 8);
            EXPECT_EQ(bytesOf(e.singlePassState, 8), pattern(8, wasConfigured ? 0xC0 : own));
            EXPECT_EQ(bytesOf(e.firstPassState, 8), pattern(8, own)) << "a single-pass configuration";
            EXPECT_EQ(bytesOf(e.secondPassState, 8), pattern(8, own));
        };
        std::vector<std::pair<HIC, std::string>> after;
        for (const VideoCodecEntry& e : video().allCodecs()) {
            if (e.fccHandler != shared) continue;
            expectStates(e, "allCodecs");
            after.emplace_back(e.hic, wide(e.name));
        }
        EXPECT_EQ(after, before) << "each entry keeps its own handle and names: the handles are owned "
                                    "by allCodecs and each is closed once at shutdown";
        expectStates(chosen(), "selection");
        EXPECT_TRUE(chosenRow(row)) << "the selection is the configured codec";
    }
}

TEST_F(OptionsTest, ConfigureSendsStateConfigureAndTwoStateRequestsInOrder) {
    script(kSlot1, codecScript(8, 0x10, true, 0xC0));
    enumerate();
    chooseVideo(0);
    // The plain choice above has sent messages of its own. Clearing them makes the first entries
    // of the log belong to the launch under test.
    control.clearLog();
    // The watch starts after the plain choice because each choice launches a dialog, and that
    // earlier window would be counted too. Its hook covers only this thread, the one that makes
    // the call.
    DialogWindowWatch watch;
    ASSERT_TRUE(watch.ok());

    chooseAndConfigure(0);

    ASSERT_EQ(watch.dialogs.size(), 1u) << "one launch, one dialog window";
    std::vector<testcodec::LogEntry> log;
    for (const auto& e : codecLog(kSlot1))
        if (e.msg == ICM_SETSTATE || e.msg == ICM_CONFIGURE || e.msg == ICM_GETSTATE) log.push_back(e);
    // This has to stop the test and not merely report, since the checks below index entries 0 to
    // 4.
    ASSERT_EQ(log.size(), 5u);

    EXPECT_EQ(log[0].msg, static_cast<UINT>(ICM_CONFIGURE));
    EXPECT_EQ(log[0].lParam1, -1) << "the dialog first asks whether the codec has a configuration";
    EXPECT_EQ(log[0].lParam2, ICMF_CONFIGURE_QUERY);

    EXPECT_EQ(log[1].msg, static_cast<UINT>(ICM_SETSTATE));
    EXPECT_EQ(log[1].lParam2, 8);
    EXPECT_EQ(logBytes(log[1]), pattern(8, 0x10)) << "the configuration starts from the single-pass state";

    EXPECT_EQ(log[2].msg, static_cast<UINT>(ICM_CONFIGURE));
    // The log keeps the parent window as a plain message parameter. Comparing it with the handle
    // the hook recorded proves it is the options dialog and not some other window.
    EXPECT_EQ(reinterpret_cast<HWND>(log[2].lParam1), watch.dialogs[0])
        << "the codec's dialog is owned by the options dialog's window";
    EXPECT_EQ(log[2].detail[0], 1u) << "that window existed while the codec ran its dialog";
    EXPECT_EQ(log[2].lParam2, 0);

    EXPECT_EQ(log[3].msg, static_cast<UINT>(ICM_GETSTATE));
    EXPECT_EQ(log[3].lParam1, 0) << "first the size of the state";
    EXPECT_EQ(log[3].lParam2, 0);
    EXPECT_EQ(log[4].msg, static_cast<UINT>(ICM_GETSTATE));
    EXPECT_NE(log[4].lParam1, 0) << "then the state itself";
    EXPECT_EQ(log[4].lParam2, 8);
    EXPECT_EQ(debugCount(kNoConfiguration), 0);
}

TEST_F(OptionsTest, CodecWithoutConfigurationWritesTheTextAndIsReadBackAllTheSame) {
    script(kSlot1, codecScript(8, 0x10, false));
    enumerate();
    // The codec now keeps a longer state than the catalogue recorded.
    script(kSlot1, codecScript(12, 0x50, false));

    chooseAndConfigure(0);

    EXPECT_EQ(debugCount(kNoConfiguration), 1);
    EXPECT_EQ(codecLog(kSlot1, ICM_GETSTATE).size(), 2u) << "the state is read back all the same";
    // The expected bytes come from the codec itself and not from a fill value, so what is checked
    // is that the read-back stored what the codec really holds.
    const std::vector<uint8_t> codecState = control.state();
    ASSERT_EQ(codecState.size(), 12u);
    const VideoCodecEntry codec = chosen();
    EXPECT_EQ(codec.stateSize, 12);
    EXPECT_EQ(bytesOf(codec.singlePassState, 12), codecState);
    // One stateSize describes all three buffers. If the pass states had stayed at 8 bytes while
    // stateSize said 12, reading them by stateSize would run 4 bytes past their end.
    EXPECT_EQ(bytesOf(codec.firstPassState, 12), codecState)
        << "a state of a new length replaces the two others, so that each holds stateSize bytes";
    EXPECT_EQ(bytesOf(codec.secondPassState, 12), codecState);
    EXPECT_EQ(video().codecAt(0).stateSize, 12) << "the catalogue entry holds the new state";
    // The request is cleared although no dialog ran. It stays pending for the uncompressed row,
    // but a codec without a configuration counts as dealt with.
    EXPECT_FALSE(pending().configureRequested);
}

// A codec's dialog runs a message loop, which hands the host's windows their
// messages; a host may call the plug-in from one (an info request when its
// window is activated again, a shutdown). The configuration is kept all the
// same, and nothing goes to a handle such a call has closed.
// A window of the host's whose WM_APP runs the call.
struct HostWindow : MessageWindow {
    // The call is copied into the window's handler, so the argument need not outlive the
    // constructor. Whatever the call captures by reference must live as long as the window.
    explicit HostWindow(std::function<void()> call)
        : MessageWindow([call] {
              call();
              return LRESULT(0);
          }) {}
};

TEST_F(OptionsTest, AHostCallFromInsideTheCodecsDialogLeavesTheConfigurationWhole) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "shutdown" : "info request");
        // Runs while the plug-in is still inside chooseAndConfigure, so the plug-in is entered a
        // second time on the same thread.
        HostWindow host([&] {
            if (shutdown) {
                app().Shutdown();
            } else {
                uint8_t info[512] = {};
                // GetInfo is called directly because enumerate() would also clear the log, and
                // with it the configure message the checks below search for.
                app().GetInfo(info);
            }
        });
        ASSERT_NE(host.handle(), nullptr);
        testcodec::Script s = codecScript(8, 0x10, true, 0xC0);
        // The test codec posts to this window from its dialog, which is what makes the host's call
        // happen in mid-configuration. The script field has 32 bits, which is enough because
        // Windows window handles have only 32 significant bits.
        s.configureSendsTo = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host.handle()));
        script(kSlot1, s);
        enumerate();
        ASSERT_EQ(usableCount(), 1);

        chooseAndConfigure(0);

        EXPECT_EQ(host.calls, 1) << "the codec's dialog loop reached the host";
        // The state is read back from the instance that ran the dialog.
        const std::vector<testcodec::LogEntry> log = codecLog(kSlot1);
        // The search starts at the dialog's entry, so state requests sent before it do not count.
        const auto dialog = std::find_if(log.begin(), log.end(), isConfigureDialog);
        ASSERT_NE(dialog, log.end());
        // The instance is compared because the log is kept per slot, and an info request during
        // the dialog can put messages of other instances of the same codec in it.
        const long readBack = std::count_if(dialog, log.end(), [&](const testcodec::LogEntry& e) {
            return e.msg == ICM_GETSTATE && e.instance == dialog->instance;
        });
        EXPECT_EQ(readBack, 2) << "its size, then the state itself";
        EXPECT_TRUE(chosenRow(0));
        EXPECT_EQ(bytesOf(chosen().singlePassState, 8), pattern(8, 0xC0)) << "the configuration is kept";
        EXPECT_EQ(bytesOf(video().codecAt(0).singlePassState, 8), pattern(8, 0xC0));
        // SetUp runs once for the whole test, so the second round needs the plug-in and the codec
        // brought back to their starting state here.
        resetPluginState();
        control.reset();
    }
}

// An info request from inside the codec's dialog may find other codecs
// usable than the launch did (one that accepted nothing before takes a
// layout now), so that the rows move. The configuration and the choice
// still go to the codec that was configured, and no other codec is touched.
TEST_F(OptionsTest, RowsThatMoveWhileTheCodecsDialogRunsKeepTheChoiceOnTheConfiguredCodec) {
    // Three fills keep the outcomes apart: 0x20 is this codec's own state, 0xD0 would mean it was
    // configured itself, and 0xC0 would mean it received the other codec's configuration.
    testcodec::Script other = codecScript(8, 0x20, true, 0xD0, 0);  // accepts nothing at first
    HostWindow host([&] {
        // The new script must be in place before GetInfo runs, since that request decides which
        // codecs are usable. `other` is captured by reference, so the change stays in the
        // variable.
        other.layouts = kAllLayouts;
        script(kSlot1, other);
        uint8_t info[512] = {};
        app().GetInfo(info);
    });
    ASSERT_NE(host.handle(), nullptr);
    script(kSlot1, other);
    testcodec::Script configured = codecScript(8, 0x10, true, 0xC0);
    configured.configureSendsTo = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host.handle()));
    script(kSlot2, configured);
    enumerate();
    ASSERT_EQ(usableCount(), 1);
    ASSERT_EQ(usableRow(kSlot2), 0);

    // Row 0 is slot 2 when the launch starts. During the dialog slot 1 becomes usable and takes
    // row 0, which moves slot 2 to row 1. A choice applied afterwards by the number 0 would pick
    // the wrong codec.
    chooseAndConfigure(0);

    ASSERT_EQ(host.calls, 1) << "the codec's dialog loop reached the host";
    ASSERT_EQ(usableRow(kSlot1), 0) << "the codec that accepts a layout now stands before the one configured";
    EXPECT_EQ(chosen().fccHandler, kSlot2) << "the configured codec is the choice";
    EXPECT_EQ(bytesOf(chosen().singlePassState, 8), pattern(8, 0xC0)) << "with its configuration";
    EXPECT_EQ(bytesOf(video().codecAt(0).singlePassState, 8), pattern(8, 0x20))
        << "the other codec keeps its own state";
}

TEST_F(OptionsTest, CodecWithoutStateStoresNothing) {
    // Configurable but with a state size of 0: the dialog must still run, and the read-back must
    // end after the size request.
    script(kSlot1, codecScript(0, 0, true));
    enumerate();
    chooseAndConfigure(0);
    EXPECT_EQ(configureDialogs(codecLog(kSlot1)), 1);
    EXPECT_EQ(codecLog(kSlot1, ICM_GETSTATE).size(), 1u) << "a size of 0 means no state to fetch";
    EXPECT_EQ(chosen().stateSize, 0);
    EXPECT_EQ(chosen().fccHandler, kSlot1);
}

TEST_F(OptionsTest, CodecWithoutHandleIsNotConfigured) {
    script(kSlot1, codecScript(8, 0x10, true));
    enumerate();
    app().Shutdown();  // closes the handles; the entries forget them
    ASSERT_EQ(video().codecAt(0).hic, nullptr);
    // Drops what closing the handles logged, so that an empty log afterwards speaks for the choice
    // alone.
    control.clearLog();
    chooseAndConfigure(0);
    EXPECT_TRUE(codecLog(kSlot1).empty()) << "nothing may be sent to a closed codec";
    // A codec without a handle is not treated as one without a configuration: it is not even
    // asked, and the message for that case is not written. The choice itself is still applied.
    EXPECT_EQ(debugCount(kNoConfiguration), 0);
    EXPECT_EQ(chosen().fccHandler, kSlot1);
    EXPECT_EQ(bytesOf(chosen().singlePassState, 8), pattern(8, 0x10));
}

// ---- Rows outside the lists -----------------------------------------------

TEST_F(OptionsTest, PendingRowsOutsideTheListsLeaveTheSelectionUnchanged) {
    for (uint32_t slot : {kSlot1, kSlot2, kSlot3}) script(slot, codecScript(8, 0x10, true));
    enumerate();
    // With three codecs, rows 0 to 2 are codecs and row 3 is uncompressed video, so the first
    // video row outside the list is 4, which is codecs + 1 below.
    ASSERT_EQ(usableCount(), 3);
    ASSERT_GT(audioCount(), 0);
    const uint32_t entries = static_cast<uint32_t>(audioCount());
    const uint32_t formats = static_cast<uint32_t>(audio()[0].formatCount());
    // The starting format is row 1 where the driver has one, so a refused row that wrongly fell
    // back to format 0 would show as a change.
    const uint32_t baseFormat = formats > 1 ? 1 : 0;
    const int32_t codecs = usableCount();

    struct Case {
        const char* name;
        bool video;            // the bad row is the video row, else an audio row
        int32_t videoRow;
        uint32_t entry, format;
        const char* text;
    };
    // A case uses either videoRow or the entry and format pair, as its flag says; the other values
    // are not read. The driver row is entries + 1 because the row numbered entries is still valid:
    // it is PCM.
    const Case cases[] = {
        {"video row after the uncompressed row", true, codecs + 1, 0, 0, kVideoRowOutside},
        {"negative video row", true, -2, 0, 0, kVideoRowOutside},
        {"driver row after the PCM row", false, 1, entries + 1, 0, kAudioRowOutside},
        {"format row after the driver's last format", false, 1, 0, formats, kAudioRowOutside},
        {"format row 'none'", false, 1, 0, 0xFFFF, kAudioRowOutside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both records are renewed for each case, so that a bad row left pending by the previous
        // case cannot influence this one.
        selection() = OutputSelection();
        pending() = PendingChoice();
        // Video goes first because an audio choice applies the pending video row again. In the
        // other order the audio choice would first select row 0.
        chooseVideo(1);
        chooseAudio(0, baseFormat);
        const int32_t codec = selection().codec;
        const std::vector<uint8_t> bytes = selection().audioFormatBytes;
        const uint32_t driver = selection().audioDriverId;
        ASSERT_TRUE(chosenRow(1));
        // The texts are cleared after the valid choices, so the one report expected below belongs
        // to the bad row.
        debugTexts.clear();

        if (c.video)
            chooseVideo(c.videoRow);
        else
            chooseAudio(c.entry, c.format);

        // All three values are checked in every case, because a launch applies the video and the
        // audio row together: a refused row of one kind must not disturb the other kind either.
        EXPECT_EQ(selection().codec, codec);
        EXPECT_EQ(selection().audioFormatBytes, bytes);
        EXPECT_EQ(selection().audioDriverId, driver);
        EXPECT_EQ(debugCount(c.text), 1) << "the refused row is reported";
    }
}

TEST_F(OptionsTest, ConfigureRequestOnARowOutsideTheListConfiguresNothing) {
    script(kSlot1, codecScript(8, 0x10, true));
    enumerate();
    chooseVideo(0);
    control.clearLog();
    // One codec is usable, so row 1 would be uncompressed video and row 2 is the first row outside
    // the list.
    chooseAndConfigure(usableCount() + 1);
    EXPECT_EQ(configureDialogs(codecLog(kSlot1)), 0);
    EXPECT_TRUE(pending().configureRequested) << "nothing was configured, so the request stays";
    EXPECT_EQ(chosen().fccHandler, kSlot1);
    EXPECT_EQ(debugCount(kVideoRowOutside), 1);
}

// ---- The dialog itself ----------------------------------------------------

// COptionsDlg with a script that runs once its initialisation has ended the
// dialog: the window is still there, hidden, until the modal run returns.
class ProbeOptionsDlg : public COptionsDlg {
public:
    explicit ProbeOptionsDlg(PendingChoice& pending) : COptionsDlg(pending) {}
    // Must be set before runModal. The window exists only during that run, so whatever a test
    // wants to know about its controls has to be read in here.
    std::function<void(ProbeOptionsDlg&)> afterInit;

    // SendMessage returns only after the dialog has handled the click, so a test can read the
    // dialog's members on the next line. The message goes straight to the dialog, so it arrives
    // even for a button that is disabled.
    void click(int id) {
        SendMessageA(window(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(window(), id)));
    }
    // Needed after select(), because LB_SETCURSEL moves the selection without sending the dialog
    // LBN_SELCHANGE.
    void notify(int id, UINT code) {
        SendMessageA(window(), WM_COMMAND, MAKEWPARAM(id, code),
                     reinterpret_cast<LPARAM>(GetDlgItem(window(), id)));
    }
    std::vector<std::string> rows(int id) const {
        HWND list = GetDlgItem(window(), id);
        std::vector<std::string> out;
        const int n = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            // LB_GETTEXTLEN leaves out the terminator. LB_GETTEXT writes one all the same, into
            // the place the string keeps for its own.
            std::string text(static_cast<size_t>(SendMessageA(list, LB_GETTEXTLEN, i, 0)), '\0');
            SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(&text[0]));
            out.push_back(text);
        }
        return out;
    }
    // Gives -1 (LB_ERR) when no row is selected.
    int selected(int id) const { return static_cast<int>(SendDlgItemMessageA(window(), id, LB_GETCURSEL, 0, 0)); }
    void select(int id, int row) const { SendDlgItemMessageA(window(), id, LB_SETCURSEL, static_cast<WPARAM>(row), 0); }
    // Cuts the text after 255 characters.
    std::string text(int id) const {
        char buffer[256] = {};
        GetDlgItemTextA(window(), id, buffer, sizeof buffer);
        return buffer;
    }
    bool enabled(int id) const { return IsWindowEnabled(GetDlgItem(window(), id)) != FALSE; }

protected:
    BOOL OnInitDialog() override {
        // The base class goes first because it fills the lists and loads the fields that the
        // script inspects. Its result is returned unchanged, whatever the script did.
        BOOL result = COptionsDlg::OnInitDialog();
        if (afterInit) afterInit(*this);
        return result;
    }
};

std::string ansi(const wchar_t* text) {
    // Goes through the thread's ANSI code page instead of cutting characters as wide() does. The
    // length -1 makes the conversion run up to and including the terminator.
    char buffer[512] = {};
    WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
    return buffer;
}

TEST_F(OptionsTest, DialogShowsTheCataloguesAndTheChosenCodec) {
    // The two codecs differ in layouts and in having a configuration, so each text shown can be
    // traced to the right row.
    script(kSlot1, codecScript(0, 0, false, 0, testcodec::ACCEPT_YUY2));
    script(kSlot2, codecScript(0, 0, true));
    enumerate();
    ASSERT_EQ(usableCount(), 2);
    ASSERT_GT(audioCount(), 0);

    struct Case {
        int32_t videoRow;
        int32_t uncompressed;
        std::vector<std::string> texts;  // FourCC, driver, configuration, layouts
    };
    // The third case keeps video index 0 but sets the uncompressed flag. The texts must then be
    // blank, which shows that the flag outranks the index.
    const Case cases[] = {
        {1, 0, {"TST2", ansi(video().codecAt(1).driver), "Yes", "RGB YUY2 YV12 "}},
        {0, 0, {"TST1", ansi(video().codecAt(0).driver), "No", "YUY2 "}},
        {0, COptionsDlg::kUncompressedVideo, {"", "", "No", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("video row " + std::to_string(c.videoRow) + ", flags " + std::to_string(c.uncompressed));
        // This becomes the expected list selection further down: for uncompressed video the row
        // after the last codec, otherwise the codec's own row.
        pending().videoRow = c.uncompressed ? usableCount() : c.videoRow;
        pending().audioEntry = 0;
        pending().audioFormat = 0;
        ProbeOptionsDlg dialog(pending());
        dialog.m_videoCodecs = usable();
        dialog.m_audioEntries = audio();
        dialog.m_videoIndex = c.videoRow;
        dialog.m_audioEntry = 0;
        dialog.m_audioFormat = 0;
        dialog.m_uncompressed = c.uncompressed;
        std::vector<std::string> videoRows, audioRows, formatRows, texts;
        // A list without a selection reports -1, so -2 can only mean that the script inside the
        // dialog never ran.
        int videoSelected = -2, audioSelected = -2, formatSelected = -2;
        // Each flag starts as the opposite of what is expected below, so a script that never ran
        // fails the test.
        bool secondPass = true, firstPass = false, visible = true;
        dialog.afterInit = [&](ProbeOptionsDlg& d) {
            videoRows = d.rows(IDC_VIDEO_LIST);
            audioRows = d.rows(IDC_AUDIO_LIST);
            formatRows = d.rows(IDC_FORMAT_LIST);
            videoSelected = d.selected(IDC_VIDEO_LIST);
            audioSelected = d.selected(IDC_AUDIO_LIST);
            formatSelected = d.selected(IDC_FORMAT_LIST);
            for (int id : {IDC_FOURCC_TEXT, IDC_DRIVER_TEXT, IDC_CONFIG_TEXT, IDC_LAYOUTS_TEXT})
                texts.push_back(d.text(id));
            secondPass = d.enabled(IDC_CONFIGURE_SECOND);
            firstPass = d.enabled(IDC_CONFIGURE_FIRST);
            visible = IsWindowVisible(d.window()) != FALSE;
        };
        EXPECT_EQ(dialog.runModal(), IDOK) << "the dialog ends itself with OK";

        // The uncompressed row is expected last. That position is what lets the plug-in and the
        // tests use the number of codecs or drivers as its row number.
        std::vector<std::string> expectedVideo;
        for (const VideoCodecEntry& e : usable()) expectedVideo.push_back(ansi(e.description));
        expectedVideo.push_back("<< Uncompressed Video >>");
        std::vector<std::string> expectedAudio;
        for (const AudioCodecEntry& e : audio()) expectedAudio.push_back(e.name);
        expectedAudio.push_back("<< Uncompressed PCM Audio >>");
        std::vector<std::string> expectedFormats;
        for (size_t k = 0; k < audio()[0].formatCount(); ++k) expectedFormats.push_back(audio()[0].formatLabel(k));

        EXPECT_EQ(videoRows, expectedVideo);
        EXPECT_EQ(audioRows, expectedAudio);
        EXPECT_EQ(formatRows, expectedFormats);
        EXPECT_EQ(videoSelected, pending().videoRow);
        EXPECT_EQ(audioSelected, 0);
        EXPECT_EQ(formatSelected, 0);
        EXPECT_EQ(texts, c.texts);
        EXPECT_FALSE(secondPass) << "the second pass waits for the first";
        EXPECT_TRUE(firstPass);
        EXPECT_FALSE(visible) << "the dialog is never shown";
    }
}

TEST_F(OptionsTest, FormatListFollowsTheDriverRowAndOkReadsTheRows) {
    script(kSlot1, codecScript(0, 0, false));
    script(kSlot2, codecScript(0, 0, false));
    enumerate();
    // Finds a driver with at least two formats, since the script below selects format row 1. If
    // there are several, the last one is taken.
    int entry = -1;
    for (int i = 0; i < audioCount(); ++i)
        if (audio()[static_cast<size_t>(i)].formatCount() > 1) entry = i;
    ASSERT_GE(entry, 0) << "some ACM driver offers two formats";
    pending() = PendingChoice();
    ProbeOptionsDlg dialog(pending());
    dialog.m_videoCodecs = usable();
    dialog.m_audioEntries = audio();
    // The dialog starts with both flags set, so the 0 expected after the first OK proves that OK
    // clears them and not only that they were never set.
    dialog.m_uncompressed = COptionsDlg::kUncompressedAudio | COptionsDlg::kUncompressedVideo;
    std::vector<std::string> formatsAfterPcm, formatsAfterEntry;
    // None of the expected values is -1, so a field that was never filled shows.
    int32_t videoIndex = -1, audioEntry = -1, audioFormat = -1, flags = -1, flagsUncompressed = -1;
    dialog.afterInit = [&](ProbeOptionsDlg& d) {
        // The PCM row goes first so that the format list is emptied. The formats seen afterwards
        // must then have been filled in by the change of driver row.
        d.select(IDC_AUDIO_LIST, audioCount());
        d.notify(IDC_AUDIO_LIST, LBN_SELCHANGE);
        formatsAfterPcm = d.rows(IDC_FORMAT_LIST);
        d.select(IDC_AUDIO_LIST, entry);
        d.notify(IDC_AUDIO_LIST, LBN_SELCHANGE);
        formatsAfterEntry = d.rows(IDC_FORMAT_LIST);
        d.select(IDC_FORMAT_LIST, 1);
        d.notify(IDC_FORMAT_LIST, LBN_SELCHANGE);
        d.select(IDC_VIDEO_LIST, 1);
        d.click(IDOK);
        // The fields are copied out between the two OK clicks, because the second click reads the
        // rows again and replaces them.
        videoIndex = d.m_videoIndex;
        audioEntry = d.m_audioEntry;
        audioFormat = d.m_audioFormat;
        flags = d.m_uncompressed;
        // Both lists now stand on their last row, the uncompressed one, and the second OK must
        // turn that back into the two flags.
        d.select(IDC_VIDEO_LIST, usableCount());
        d.select(IDC_AUDIO_LIST, audioCount());
        d.click(IDOK);
        flagsUncompressed = d.m_uncompressed;
    };
    dialog.runModal();
    EXPECT_TRUE(formatsAfterPcm.empty()) << "PCM has no formats to list";
    EXPECT_EQ(formatsAfterEntry.size(), audio()[static_cast<size_t>(entry)].formatCount());
    EXPECT_EQ(videoIndex, 1);
    EXPECT_EQ(audioEntry, entry);
    EXPECT_EQ(audioFormat, 1);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(flagsUncompressed, COptionsDlg::kUncompressedAudio | COptionsDlg::kUncompressedVideo);
}

TEST_F(OptionsTest, SecondPassStartsFromTheFirstPassStateAndTheButtonsAlternate) {
    script(kSlot1, codecScript(8, 0x10, true, 0xA0));
    enumerate();
    // Three distinct states, as a state request restores them.
    restore(settingsBlob(kSlot1, {{kSlot1, pattern(8, 0x10), pattern(8, 0x40), pattern(8, 0x70)}}));
    // The dialog works on copies of the catalogue entries, so the restored states have to be in
    // the catalogue before usable() copies it. The assertion that follows makes sure of that.
    PluginAppProbe::refreshCatalogues();
    ASSERT_EQ(bytesOf(video().codecAt(0).firstPassState, 8), pattern(8, 0x40));
    pending().videoRow = 0;
    pending().audioEntry = static_cast<int32_t>(audioCount());

    struct Step {
        int button;
        uint8_t configuredFill;      // what the codec's dialog leaves
        uint8_t loadedFill;          // the state the dialog hands the codec first
        bool firstEnabled, secondEnabled;
    };
    // Traced through: the second pass loads 0x40 and stores 0xA0; the first pass loads 0x40 and
    // stores 0xB0; the second pass loads 0xB0 and replaces 0xA0 with 0xC0; the single pass loads
    // 0x10 and stores 0xD0. The first step clicks a button that is still disabled, which click()
    // can do.
    const Step steps[] = {
        {IDC_CONFIGURE_SECOND, 0xA0, 0x40, true, false},  // never configured: the restored first pass
        {IDC_CONFIGURE_FIRST, 0xB0, 0x40, false, true},
        {IDC_CONFIGURE_SECOND, 0xC0, 0xB0, true, false},  // the first pass just configured
        {IDC_CONFIGURE, 0xD0, 0x10, true, false},         // one pass: its own state
    };
    ProbeOptionsDlg dialog(pending());
    dialog.m_videoCodecs = usable();
    dialog.m_audioEntries = audio();
    dialog.m_uncompressed = COptionsDlg::kUncompressedAudio;
    std::vector<std::vector<uint8_t>> loaded;
    std::vector<std::pair<bool, bool>> buttons;
    dialog.afterInit = [&](ProbeOptionsDlg& d) {
        for (const Step& s : steps) {
            // A new script before each click gives every step its own result, and clearing the log
            // makes the first ICM_SETSTATE found afterwards the one this click sent.
            script(kSlot1, codecScript(8, 0x10, true, s.configuredFill));
            control.clearLog();
            d.click(s.button);
            const auto setStates = codecLog(kSlot1, ICM_SETSTATE);
            // A click that sent no state is recorded as an empty vector, so the step fails in the
            // comparison below instead of reading an entry that does not exist.
            loaded.push_back(setStates.empty() ? std::vector<uint8_t>() : logBytes(setStates[0]));
            buttons.emplace_back(d.enabled(IDC_CONFIGURE_FIRST), d.enabled(IDC_CONFIGURE_SECOND));
        }
    };
    dialog.runModal();

    ASSERT_EQ(loaded.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(loaded[i], pattern(8, steps[i].loadedFill));
        EXPECT_EQ(buttons[i], std::make_pair(steps[i].firstEnabled, steps[i].secondEnabled));
    }
    // The results are read from the dialog's own copy of the entry, the one the clicks worked on.
    const VideoCodecEntry& codec = dialog.m_videoCodecs[0];
    EXPECT_EQ(bytesOf(codec.singlePassState, 8), pattern(8, 0xD0));
    EXPECT_EQ(bytesOf(codec.firstPassState, 8), pattern(8, 0xB0));
    EXPECT_EQ(bytesOf(codec.secondPassState, 8), pattern(8, 0xC0))
        << "the second pass stores what the codec made of the first pass's settings";
    // Each configuration adds its row, repeats included: four clicks on row 0 leave four zeros.
    EXPECT_EQ(dialog.configuredRows(), (std::vector<int>{0, 0, 0, 0}));
}

} // namespace
