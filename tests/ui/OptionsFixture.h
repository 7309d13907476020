// The plug-in's state object in this process, on the real VCM with the
// scriptable test codec and the real ACM: a test scripts the codec slots,
// runs the info request (which enumerates both catalogues) and then applies
// choices through the same operations the entry point calls.
#pragma once

#include "drivers/vcm_test/TestCodecControl.h"
#include "errors/DebugOutput.h"
#include "plugin/PluginApp.h"
#include "tests/plugin/PluginAppProbe.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace uitest {

constexpr uint32_t kAllLayouts = testcodec::ACCEPT_RGB24 | testcodec::ACCEPT_YV12 | testcodec::ACCEPT_YUY2;

// A codec slot that the catalogue lists: it takes every layout, and has a
// state of `stateSize` bytes (0: none) filled with `fill` + byte index.
inline testcodec::Script codecScript(int32_t stateSize, uint8_t fill, bool configurable,
                                     uint8_t configuredFill = 0xC0, uint32_t layouts = kAllLayouts) {
    testcodec::Script s;
    s.layouts = layouts;
    s.stateSize = stateSize;
    for (int i = 0; i < testcodec::kMaxState; ++i) {
        s.state[i] = static_cast<uint8_t>(fill + i);
        s.configuredState[i] = static_cast<uint8_t>(configuredFill + i);
    }
    s.hasConfigure = configurable ? 1 : 0;
    return s;
}

inline std::vector<uint8_t> pattern(int32_t size, uint8_t fill) {
    std::vector<uint8_t> out(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(fill + i);
    return out;
}

inline std::vector<uint8_t> bytesOf(const std::unique_ptr<uint8_t[]>& state, int32_t size) {
    if (!state || size <= 0) return {};
    return std::vector<uint8_t>(state.get(), state.get() + size);
}

inline std::vector<uint8_t> logBytes(const testcodec::LogEntry& e) {
    return std::vector<uint8_t>(e.bytes, e.bytes + std::min<uint32_t>(e.byteCount, sizeof e.bytes));
}

inline uint32_t packedAudioRow(uint32_t entry, uint32_t format) {
    return (format << 16) | (entry & 0xFFFF);
}

class OptionsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(control.ok()) << "the test codec must be installed in the test prefix (vidc.TST1)";
        control.reset();
        setDebugSink(&OptionsTest::collect, this);
        resetPluginState();
    }

    void TearDown() override {
        setDebugSink(nullptr, nullptr);
        resetPluginState();
        control.reset();
    }

    static PluginApp& app() { return theApp(); }
    static CodecCatalogue& video() { return PluginAppProbe::codecs(); }
    static std::vector<AudioCodecEntry>& audio() { return PluginAppProbe::audioFormats().entries; }
    static OutputSelection& selection() { return PluginAppProbe::selection(); }
    static PendingChoice& pending() { return PluginAppProbe::pending(); }

    // The codec chosen, as the export would take it: a copy of its catalogue
    // entry, or an entry of FourCC 0 with the layouts uncompressed video
    // reports.
    static VideoCodecEntry chosen() {
        if (const VideoCodecEntry* codec = PluginAppProbe::chosenCodec()) return *codec;
        VideoCodecEntry none;
        none.layouts = PluginAppProbe::videoLayouts();
        return none;
    }
    // Copies of the usable rows' entries, as the dialog is given them.
    static std::vector<VideoCodecEntry> usable() {
        std::vector<VideoCodecEntry> out;
        for (const VideoCodecEntry* e : video().usableCodecs()) out.push_back(*e);
        return out;
    }
    // Whether the chosen codec is the entry of that usable row.
    static bool chosenRow(int row) { return selection().codec >= 0 && selection().codec == video().entryOfRow(row); }

    // The plug-in as it is at load: no codec known, nothing chosen, the
    // pending values 0.
    static void resetPluginState() { PluginAppProbe::reset(); }

    void script(uint32_t slot, const testcodec::Script& s) const { control.script(slot, s); }

    // The info request: enumerates the codecs and builds the audio catalogue.
    void enumerate() {
        uint8_t info[512] = {};
        app().GetInfo(info);
        control.clearLog();
        debugTexts.clear();
    }

    int usableCount() const { return static_cast<int>(video().usableCount()); }
    int audioCount() const { return static_cast<int>(audio().size()); }

    int usableRow(uint32_t slotFourcc) const {
        int row = -1;
        return video().findCodec(slotFourcc, &row) ? row : -1;
    }

    // The choices, as floutentry forwards function codes 5 and 6.
    void chooseVideo(int32_t row) { app().VideoCodecs(-1, row); }
    void chooseAndConfigure(int32_t row) { app().VideoCodecs(0, row); }
    void chooseAudio(uint32_t entry, uint32_t format) {
        app().AudioFormats(-1, static_cast<int32_t>(packedAudioRow(entry, format)));
    }

    // Messages the plug-in's handles on one slot received since the last clear.
    std::vector<testcodec::LogEntry> codecLog(uint32_t slot) const { return control.logOf(slot); }
    std::vector<testcodec::LogEntry> codecLog(uint32_t slot, UINT msg) const {
        std::vector<testcodec::LogEntry> out;
        for (const auto& e : control.logOf(slot))
            if (e.msg == msg) out.push_back(e);
        return out;
    }

    int debugCount(const std::string& text) const {
        return static_cast<int>(std::count(debugTexts.begin(), debugTexts.end(), text));
    }

    // An audio format the catalogue holds: entry and format row, and its bytes.
    struct AudioChoice {
        uint32_t entry = 0, format = 0;
        std::vector<uint8_t> bytes;
        uint32_t driverId = 0;
    };
    AudioChoice audioAt(uint32_t entry, uint32_t format) const {
        AudioChoice c;
        c.entry = entry;
        c.format = format;
        const AudioCodecEntry& e = audio().at(entry);
        c.bytes = e.formatBytes.at(format);
        c.driverId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(e.driverId));
        return c;
    }

    testcodec::Control control{testcodec::kSlot1};
    std::vector<std::string> debugTexts;

private:
    static void collect(const char* text, void* context) {
        static_cast<OptionsTest*>(context)->debugTexts.push_back(text);
    }
};

// Records the top-level dialog windows created on this thread while it lives.
class DialogWindowWatch {
public:
    DialogWindowWatch() {
        current = this;
        hook = SetWindowsHookExA(WH_CBT, &DialogWindowWatch::proc, nullptr, GetCurrentThreadId());
    }
    ~DialogWindowWatch() {
        if (hook) UnhookWindowsHookEx(hook);
        current = nullptr;
    }
    DialogWindowWatch(const DialogWindowWatch&) = delete;
    DialogWindowWatch& operator=(const DialogWindowWatch&) = delete;

    bool ok() const { return hook != nullptr; }
    std::vector<HWND> dialogs;

private:
    static LRESULT CALLBACK proc(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HCBT_CREATEWND && current) {
            HWND window = reinterpret_cast<HWND>(wParam);
            const CBT_CREATEWNDA* create = reinterpret_cast<const CBT_CREATEWNDA*>(lParam);
            char name[64] = {};
            GetClassNameA(window, name, sizeof name);
            if (!(create->lpcs->style & WS_CHILD) && std::strcmp(name, "#32770") == 0)
                current->dialogs.push_back(window);
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static DialogWindowWatch* current;
    HHOOK hook = nullptr;
};

inline DialogWindowWatch* DialogWindowWatch::current = nullptr;

} // namespace uitest
