// The scriptable test codec's own contract, which other tests build on: its
// defaults, and the configuration it runs when scripted to have one.
#include "ScriptedCodecs.h"

using namespace video_test;
using testcodec::kSlot2;

namespace {

class TestCodec : public ScriptedCodecs {
protected:
    void TearDown() override {
        // The codec instance is closed before the base fixture tears down; a test that never
        // opened one has nothing to close.
        if (hic) ICClose(hic);
        ScriptedCodecs::TearDown();
    }
    HIC open() {
        hic = ICOpen(ICTYPE_VIDEO, kSlot2, ICMODE_COMPRESS);
        EXPECT_NE(hic, nullptr);
        return hic;
    }
    HIC hic = nullptr;
};

TEST_F(TestCodec, ByDefaultAcceptsNothingAndHasNoStateOrDialog) {
    open();
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = 640;
    bi.biHeight = 480;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    // A null output format asks whether the codec takes this input at all.
    EXPECT_NE(ICSendMessage(hic, ICM_COMPRESS_QUERY, reinterpret_cast<DWORD_PTR>(&bi), 0), ICERR_OK);
    // A null buffer asks for the size of the state, and 0 means there is none.
    EXPECT_EQ(ICSendMessage(hic, ICM_GETSTATE, 0, 0), 0);
    // With -1 and the query flag the codec only answers whether it has a dialog; the 0 in the next
    // check asks for the dialog itself.
    EXPECT_NE(ICSendMessage(hic, ICM_CONFIGURE, static_cast<DWORD_PTR>(-1), ICMF_CONFIGURE_QUERY), ICERR_OK);
    EXPECT_NE(ICSendMessage(hic, ICM_CONFIGURE, 0, 0), ICERR_OK);
}

TEST_F(TestCodec, AScriptedConfigurationReplacesTheState) {
    Script s = withState(accepting(testcodec::ACCEPT_RGB24), 6, 0x10);
    s.hasConfigure = 1;
    // Six bytes, 0xF0 to 0xF5, that cannot be mistaken for the initial state built from 0x10.
    for (int i = 0; i < 6; ++i) s.configuredState[i] = static_cast<uint8_t>(0xF0 + i);
    script(kSlot2, s);
    open();
    EXPECT_EQ(ICSendMessage(hic, ICM_CONFIGURE, static_cast<DWORD_PTR>(-1), ICMF_CONFIGURE_QUERY), ICERR_OK)
        << "the codec says it has a dialog";
    uint8_t state[6] = {};
    ASSERT_EQ(ICSendMessage(hic, ICM_GETSTATE, reinterpret_cast<DWORD_PTR>(state), 6), 6);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 6), stateBytes(6, 0x10));
    // The query above also sent ICM_CONFIGURE, so the log starts afresh to leave just the real
    // configuration to count.
    control.clearLog();
    EXPECT_EQ(ICSendMessage(hic, ICM_CONFIGURE, 0, 0), ICERR_OK);
    ASSERT_EQ(ICSendMessage(hic, ICM_GETSTATE, reinterpret_cast<DWORD_PTR>(state), 6), 6);
    EXPECT_EQ(std::vector<uint8_t>(state, state + 6), (std::vector<uint8_t>{0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5}));
    const std::vector<LogEntry> configure = only(control.logOf(kSlot2), ICM_CONFIGURE);
    ASSERT_EQ(configure.size(), 1u);
    EXPECT_EQ(configure[0].lParam1, 0) << "the parent window is recorded";
    EXPECT_EQ(configure[0].detail[0], 0u) << "and whether it was a window";
    EXPECT_EQ(configure[0].threadId, GetCurrentThreadId());
}

TEST_F(TestCodec, ScriptsArePerSlotAndResetRestoresTheDefaults) {
    script(kSlot2, accepting(testcodec::ACCEPT_YUY2, L"Two"));
    open();
    ICINFO info = {};
    // ICGetInfo returns the number of bytes copied, and 0 on failure.
    ASSERT_NE(ICGetInfo(hic, &info, sizeof info), 0);
    EXPECT_EQ(narrow(info.szName), "Two");
    ICINFO other = {};
    ASSERT_NE(ICGetInfo(control.handle(), &other, sizeof other), 0);
    EXPECT_EQ(narrow(other.szName), "Test codec 1") << "slot 1 keeps its own (default) script";
    // The instance stays open across the reset, so the name read next shows that an open codec
    // follows the current script.
    control.reset();
    ASSERT_NE(ICGetInfo(hic, &info, sizeof info), 0);
    EXPECT_EQ(narrow(info.szName), "Test codec 2");
}

} // namespace
