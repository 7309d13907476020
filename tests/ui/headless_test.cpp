// Without a display the options dialog cannot create its window. A choice
// then changes nothing (it is not applied from the rows the current
// selection gave) and says so on the debugger output.
#include "tests/ui/OptionsFixture.h"

#include "common/LittleEndian.h"

namespace {

using namespace uitest;
using testcodec::kSlot1;
using testcodec::kSlot2;

constexpr char kNoDialog[] = "PluginApp::RunOptionsDialog()  - Options dialog could not be created \n";

class HeadlessOptionsTest : public OptionsTest {
protected:
    void SetUp() override {
        OptionsTest::SetUp();
        char display[64] = {};
        if (GetEnvironmentVariableA("DISPLAY", display, sizeof display) > 0)
            GTEST_SKIP() << "a display is present (" << display << "); this test needs none";
    }
};

TEST_F(HeadlessOptionsTest, ChoicesChangeNothingAndAreReported) {
    script(kSlot1, codecScript(8, 0x10, true));
    script(kSlot2, codecScript(8, 0x20, true));
    enumerate();
    ASSERT_EQ(usableCount(), 2);
    ASSERT_GT(audioCount(), 0);
    // The selection a state request made: codec 2 and the first audio format.
    selection().chooseCodec(video().entryOfRow(1));
    selection().audioFormatBytes = audio()[0].formatBytes[0];
    selection().audioDriverId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(audio()[0].driverId));
    const std::vector<uint8_t> bytes = selection().audioFormatBytes;

    chooseVideo(0);
    chooseAudio(static_cast<uint32_t>(audioCount()), 0xFFFF);
    chooseAndConfigure(0);

    EXPECT_EQ(debugCount(kNoDialog), 3) << "each of the three launches failed to create its window";
    EXPECT_EQ(chosen().fccHandler, kSlot2) << "no choice was applied";
    EXPECT_EQ(selection().audioFormatBytes, bytes);
    for (const auto& e : codecLog(kSlot1, ICM_CONFIGURE))
        EXPECT_EQ(e.lParam1, -1) << "no configuration dialog was asked for";
    EXPECT_TRUE(pending().configureRequested) << "nothing was configured, so the request stays";
}

} // namespace
