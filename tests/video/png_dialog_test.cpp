// MPNG's settings dialog as a user works it, under Xvfb in a prefix where
// MPNG is installed: the dialog opens on the codec's current settings, Enter
// keeps what was chosen and Esc throws it away; the state the dialog leaves
// round-trips through ICM_GETSTATE / ICM_SETSTATE and through the plug-in's
// settings blob, and an export through the plug-in compresses with it.
#include "drivers/vcm_png/PngResource.h"
#include "tests/video/MpngState.h"
#include "tests/video/PluginHost.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <vfw.h>

#include <cstring>
#include <vector>

namespace {

constexpr DWORD kMpng = mmioFOURCC('M', 'P', 'N', 'G');
using mpng_test::kStateBytes;
const int kCombos[] = {IDC_MPNG_LEVEL, IDC_MPNG_FILTER, IDC_MPNG_STRATEGY, IDC_MPNG_THREADS};

// level, filter, strategy, threads: the rows of the dialog's four lists.
struct Setting {
    uint8_t values[4];
};

std::vector<uint8_t> state(const Setting& s) {
    return mpng_test::state(s.values[0], s.values[1], s.values[2], s.values[3]);
}

// The user: waits for the dialog, notes what its lists show, picks the rows
// of `choice` and presses `key` where the keyboard focus is.
struct User {
    Setting choice;
    WPARAM key;
    DWORD dialogThread = 0;
    bool found = false;
    Setting shown = {};

    static DWORD WINAPI main(void* self) {
        static_cast<User*>(self)->act();
        return 0;
    }
    void act() {
        HWND dialog = nullptr;
        for (int i = 0; i < 400 && !dialog; ++i) {
            HWND w = FindWindowW(nullptr, L"MPNG settings");
            DWORD pid = 0;
            if (w && GetWindowThreadProcessId(w, &pid) == dialogThread && pid == GetCurrentProcessId() &&
                IsWindowVisible(w))
                dialog = w;
            else
                Sleep(50);
        }
        if (!dialog) return;
        found = true;
        for (int k = 0; k < 4; ++k) {
            HWND combo = GetDlgItem(dialog, kCombos[k]);
            shown.values[k] = static_cast<uint8_t>(SendMessageW(combo, CB_GETCURSEL, 0, 0));
            SendMessageW(combo, CB_SETCURSEL, choice.values[k], 0);
        }
        GUITHREADINFO info = {};
        info.cbSize = sizeof info;
        HWND focus = GetGUIThreadInfo(dialogThread, &info) && info.hwndFocus ? info.hwndFocus : dialog;
        PostMessageW(focus, WM_KEYDOWN, key, 1);
        PostMessageW(focus, WM_KEYUP, key, 0xC0000001);
    }
};

class MpngDialog : public ::testing::Test {
protected:
    void SetUp() override {
        hic = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_COMPRESS);
        ASSERT_NE(hic, nullptr) << "MPNG must be installed as vidc.MPNG";
    }
    void TearDown() override {
        if (hic) ICClose(hic);
    }
    std::vector<uint8_t> getState(HIC h) const {
        std::vector<uint8_t> st(kStateBytes);
        EXPECT_EQ(ICSendMessage(h, ICM_GETSTATE, reinterpret_cast<DWORD_PTR>(st.data()), st.size()),
                  static_cast<LRESULT>(kStateBytes));
        return st;
    }
    // Runs the dialog with the user answering; what the lists showed comes back.
    Setting configure(const Setting& choice, WPARAM key) {
        User user{choice, key, GetCurrentThreadId()};
        HANDLE t = CreateThread(nullptr, 0, &User::main, &user, 0, nullptr);
        EXPECT_NE(t, nullptr);
        EXPECT_EQ(ICConfigure(hic, nullptr), static_cast<DWORD>(ICERR_OK));
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        EXPECT_TRUE(user.found) << "the dialog showed";
        return user.shown;
    }
    HIC hic = nullptr;
};

TEST_F(MpngDialog, EnterKeepsTheChoiceAndEscThrowsItAway) {
    EXPECT_EQ(ICQueryConfigure(hic), TRUE);
    const Setting defaults{{6, 6, 3, 0}};
    const Setting first = configure({{0, 4, 1, 3}}, VK_RETURN);
    EXPECT_EQ(std::memcmp(first.values, defaults.values, 4), 0) << "the dialog opens on the defaults";
    EXPECT_EQ(getState(hic), state({{0, 4, 1, 3}})) << "Enter is OK: the choice is the codec's";

    const Setting second = configure({{9, 5, 2, 64}}, VK_ESCAPE);
    EXPECT_EQ(std::memcmp(second.values, (Setting{{0, 4, 1, 3}}).values, 4), 0)
        << "the dialog opens on the settings of the moment";
    EXPECT_EQ(getState(hic), state({{0, 4, 1, 3}})) << "Esc is Cancel: nothing changed";
}

TEST_F(MpngDialog, TheConfiguredStateTravelsThroughTheCodecAndThePluginsBlob) {
    // Level 0 stores the rows, so frames compressed with it are larger than
    // their rows; the default settings make the black frames of the job tiny.
    configure({{0, 2, 0, 5}}, VK_RETURN);
    const std::vector<uint8_t> configured = getState(hic);
    ASSERT_EQ(configured, state({{0, 2, 0, 5}}));

    HIC other = ICOpen(ICTYPE_VIDEO, kMpng, ICMODE_COMPRESS);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ICSendMessage(other, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(configured.data()), configured.size()),
              static_cast<LRESULT>(kStateBytes));
    EXPECT_EQ(getState(other), configured) << "GETSTATE gives back what SETSTATE took";
    ICClose(other);

    video_test::PluginDll dll;
    ASSERT_TRUE(dll.ok());
    dll.getInfo();
    dll.setState(video_test::selectionBlob(kMpng, configured));
    video_test::SettingsBlobFields fields;
    ASSERT_TRUE(video_test::readSettingsBlob(dll.queryState(), fields));
    EXPECT_EQ(fields.fourcc, kMpng);
    bool kept = false;
    for (const auto& r : fields.records)
        if (r.fourcc == kMpng) kept = r.single == configured && r.first == configured && r.second == configured;
    EXPECT_TRUE(kept) << "the plug-in's blob keeps the configured state as the codec's three states";

    const int32_t width = 320, height = 240;
    const uint32_t rows = (width * 3 + 1) * height;
    for (const bool stored : {true, false}) {
        dll.setState(video_test::selectionBlob(kMpng, stored ? configured : state({{6, 6, 3, 0}})));
        video_test::TempPath file(stored ? "png-dialog-stored" : "png-dialog-default");
        video_test::ExportJob job;
        job.path = file.path();
        job.width = width;
        job.height = height;
        job.layout = 1;
        job.frames = 3;
        ASSERT_EQ(job.run(dll), 0);
        ASSERT_EQ(job.reports.size(), 3u);
        for (const auto& r : job.reports) {
            if (stored)
                EXPECT_GT(r.bytes, rows) << "level 0 from the dialog reached the codec";
            else
                EXPECT_LT(r.bytes, rows / 10) << "the codec's defaults compress";
        }
    }
}

} // namespace
