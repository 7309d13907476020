// The host's calls while a codec's configuration dialog is open, through the
// DLL as a host drives it. The dialog waits for the user; another thread's
// calls must not wait with it, nor deadlock when the dialog waits for that
// thread (a codec's dialog loop hands the host's windows their messages,
// and a window of another thread answers only when that thread runs). A
// call during the dialog may rebuild the catalogues; the launch's audio rows
// still stand for the format the host listed under them.
#include "tests/video/PluginHost.h"
#include "tests/video/ScriptedCodecs.h"

#include "common/MessageWindow.h"
#include "drivers/acm_test/TestAcmControl.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace video_test;
using testcodec::ACCEPT_RGB24;
using testcodec::kSlot1;

namespace {

constexpr uint32_t kSendBound = 5000;  // ms the codec's dialog waits for the host's window

// The audio listing as the host reads it: per driver its name and its
// formats (label and triple).
struct ListedDriver {
    std::string name;
    std::vector<std::pair<std::string, std::string>> formats;
};

std::vector<ListedDriver> drivers(const std::vector<std::string>& rows) {
    std::vector<ListedDriver> out;
    size_t i = 0;
    // The listing ends with "Uncompressed Audio" and two empty rows.
    while (i + 3 <= rows.size() && rows[i] != "Uncompressed Audio") {
        ListedDriver d;
        d.name = rows[i++];
        while (i + 1 < rows.size() && !rows[i].empty()) {
            d.formats.emplace_back(rows[i], rows[i + 1]);
            i += 2;
        }
        ++i;  // the empty row that closes the driver
        out.push_back(d);
    }
    return out;
}

// A format of the listing by its place, or empty outside it.
std::pair<std::string, std::string> formatAt(const std::vector<ListedDriver>& listed, size_t entry, size_t format) {
    if (entry >= listed.size() || format >= listed[entry].formats.size()) return {};
    return listed[entry].formats[format];
}

// A window of the host's, on the calling thread or on a thread of its own
// that takes its messages until the window goes; WM_APP runs the call.
class HostWindow {
public:
    HostWindow(bool ownThread, std::function<void()> call) {
        auto create = [this, call] {
            window.reset(new MessageWindow([call] {
                call();
                return LRESULT(0);
            }));
        };
        if (!ownThread) {
            create();
            return;
        }
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread = std::thread([this, ready, create] {
            create();
            SetEvent(ready);
            MSG m;
            while (window->handle() && GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
        });
        WaitForSingleObject(ready, 10000);
        CloseHandle(ready);
    }
    ~HostWindow() {
        if (thread.joinable()) {
            PostMessageA(window->handle(), WM_CLOSE, 0, 0);
            thread.join();
        }
    }
    HWND handle() const { return window ? window->handle() : nullptr; }
    int calls() const { return window ? window->calls.load() : 0; }
    int finished() const { return window ? window->finished.load() : 0; }

private:
    std::unique_ptr<MessageWindow> window;
    std::thread thread;
};

class DialogCalls : public ScriptedCodecs {
protected:
    void SetUp() override {
        ScriptedCodecs::SetUp();
        ASSERT_TRUE(acm.loaded()) << "the test ACM driver is installed in the prefix";
        ASSERT_TRUE(acm.set(onlyFrom(44100)));
        ASSERT_TRUE(dll.ok()) << "cannot load " << FLOUT_DLL;
    }
    void TearDown() override {
        dll.shutdown();
        ScriptedCodecs::TearDown();
    }

    // The test driver converts from PCM of this rate only.
    static testacm::Script onlyFrom(uint32_t rate) {
        testacm::Script s;
        for (uint32_t& r : s.acceptedRates) r = 0;
        s.acceptedRates[0] = rate;
        return s;
    }

    testacm::Control acm;
    PluginDll dll;
};

// The codec's dialog sends the host's window a message; the host, in it,
// makes its calls: the test driver now converts from 48 kHz PCM only, so
// the audio listing's rebuild moves the drivers and formats; an info
// request opens the codecs again, an export runs, and a choice runs a launch
// of its own (which must not open the codec's dialog again: the request to
// configure was the first launch's). The host's window is on the dialog's own
// thread (a nested call) or on another thread of the host's, which the
// dialog then waits for: once the lock was held for the dialog's whole
// life, that thread's calls waited for the dialog and the dialog for them,
// until the codec gave up waiting. Once the audio rows were applied by
// their place in the rebuilt catalogue, which held another format there.
TEST_F(DialogCalls, CallsWhileACodecsDialogIsOpenRunAndTheRowsKeepTheirFormat) {
    for (const bool otherThread : {false, true}) {
        SCOPED_TRACE(otherThread ? "a window of another thread" : "a window of the dialog's thread");
        ASSERT_TRUE(acm.set(onlyFrom(44100)));
        std::vector<std::string> rowsDuring;
        std::vector<uint8_t> blobDuring;
        int32_t exportDuring = -1;
        TempPath file("dialog-calls");
        HostWindow host(otherThread, [&] {
            if (host.calls() > 1) return;  // a dialog opened again from here: no second round
            acm.set(onlyFrom(48000));
            rowsDuring = dll.audioListing();
            dll.videoListing();
            dll.getInfo();
            blobDuring = dll.queryState();
            ExportJob job;
            job.path = file.path();
            job.frames = 2;
            exportDuring = job.run(dll);
            dll.chooseVideo(0);
        });
        ASSERT_NE(host.handle(), nullptr);
        Script codec = withState(accepting(ACCEPT_RGB24, L"One"), 8, 0x10);
        codec.hasConfigure = 1;
        for (int i = 0; i < testcodec::kMaxState; ++i) codec.configuredState[i] = static_cast<uint8_t>(0xC0 + i);
        codec.configureSendsTo = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host.handle()));
        codec.configureSendTimeout = kSendBound;
        script(kSlot1, codec);
        dll.getInfo();

        // The test driver's pattern format for 44.1 kHz, chosen by its rows.
        const std::vector<ListedDriver> before = drivers(dll.audioListing());
        size_t entry = before.size(), format = 0;
        for (size_t e = 0; e < before.size(); ++e)
            if (before[e].name == testacm::kLongName)
                for (size_t f = 0; f < before[e].formats.size(); ++f)
                    if (before[e].formats[f].first.rfind("Test Pattern", 0) == 0) entry = e, format = f;
        ASSERT_LT(entry, before.size()) << "the test driver's pattern format is listed";
        dll.chooseAudio(static_cast<uint32_t>(format << 16 | entry));
        SettingsBlobFields chosen;
        ASSERT_TRUE(readSettingsBlob(dll.queryState(), chosen));
        ASSERT_EQ(chosen.audio.size(), 20u) << "the pattern format";
        ASSERT_EQ(chosen.fourcc, kSlot1) << "the first usable codec, video row 0";
        control.clearLog();

        dll.configureVideo(0);  // the same audio rows again, and the codec's dialog

        ASSERT_EQ(host.calls(), 1) << "the codec's dialog loop reached the host, once";
        // The dialogs among the configuration messages (the others ask
        // whether the codec has one).
        std::vector<LogEntry> dialogs;
        for (const LogEntry& e : only(control.logOf(kSlot1), ICM_CONFIGURE))
            if (e.lParam1 != -1) dialogs.push_back(e);
        ASSERT_EQ(dialogs.size(), 1u) << "one configuration dialog";
        EXPECT_EQ(dialogs[0].detail[1], 1u) << "the host's window answered the dialog: no deadlock";
        EXPECT_EQ(host.finished(), 1) << "the host's calls ran while the dialog was open";
        ASSERT_NE(formatAt(drivers(rowsDuring), entry, format), before[entry].formats[format])
            << "the rebuild moved another format under the rows";

        SettingsBlobFields after;
        ASSERT_TRUE(readSettingsBlob(dll.queryState(), after));
        EXPECT_EQ(after.audio, chosen.audio) << "the rows keep the format they stood for";
        EXPECT_EQ(after.driver, chosen.driver);
        EXPECT_EQ(after.fourcc, kSlot1);
        ASSERT_EQ(after.records.size(), 1u);
        EXPECT_EQ(after.records[0].single, stateBytes(8, 0xC0)) << "the configured state";
        EXPECT_FALSE(blobDuring.empty()) << "the state query during the dialog";
        EXPECT_EQ(exportDuring, 0) << "an export during the dialog, with the choice made before it";
        dll.shutdown();
    }
}

} // namespace
