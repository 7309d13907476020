// Test fixture around the scriptable test codec: every test starts from the
// default script (no slot accepts anything) and an empty message log.
#pragma once

#include "drivers/vcm_test/TestCodecControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace video_test {

using testcodec::LogEntry;
using testcodec::Script;

// A null name keeps the name a default Script carries.
inline Script accepting(uint32_t layouts, const wchar_t* name = nullptr, uint32_t fourcc = 0) {
    Script s;
    s.layouts = layouts;
    s.fourcc = fourcc;
    if (name) testcodec::setText(s.name, 16, name);
    return s;
}

// The size is stored as given, but at most kMaxState bytes are filled. A negative size fills none,
// which lets a script refuse the state request.
inline Script withState(Script s, int32_t size, uint8_t seed) {
    s.stateSize = size;
    for (int i = 0; i < size && i < testcodec::kMaxState; ++i) s.state[i] = static_cast<uint8_t>(seed + i);
    return s;
}

// The same pattern withState writes, for comparison: size 3 and seed 0x40 give 0x40, 0x41, 0x42.
// The size must not be negative.
inline std::vector<uint8_t> stateBytes(int32_t size, uint8_t seed) {
    std::vector<uint8_t> v(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(seed + i);
    return v;
}

// Matching entries keep their log order, so tests can compare sequences as well as counts.
inline std::vector<LogEntry> only(const std::vector<LogEntry>& log, UINT msg) {
    std::vector<LogEntry> out;
    for (const LogEntry& e : log)
        if (e.msg == msg) out.push_back(e);
    return out;
}

inline std::vector<UINT> messages(const std::vector<LogEntry>& log) {
    std::vector<UINT> out;
    for (const LogEntry& e : log) out.push_back(e.msg);
    return out;
}

// Index of the first message msg at or after from, or -1.
inline int indexOf(const std::vector<LogEntry>& log, UINT msg, size_t from = 0) {
    for (size_t i = from; i < log.size(); ++i)
        if (log[i].msg == msg) return static_cast<int>(i);
    return -1;
}

// Each character is cut to one byte, so only plain ASCII names compare reliably.
inline std::string narrow(const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s.push_back(static_cast<char>(*w));
    return s;
}

class ScriptedCodecs : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here leaves SetUp at once and GoogleTest skips the test body, but TearDown
        // still runs.
        ASSERT_TRUE(control.ok()) << "the test codec must be installed as vidc.TST1 in the prefix";
        control.reset();
    }
    // Resetting again keeps one test's scripts from reaching whatever uses the codec next.
    void TearDown() override { control.reset(); }

    void script(uint32_t slot, const Script& s) { control.script(slot, s); }
    // Instances of the test codec that others (the plug-in, the job) opened
    // and have not closed since the log was cleared.
    std::set<uint32_t> leftOpen() const {
        std::set<uint32_t> open;
        const uint32_t self = control.instance();
        for (const LogEntry& e : control.log()) {
            if (e.instance == self) continue;
            if (e.msg == DRV_OPEN && e.answer) open.insert(e.instance);
            if (e.msg == DRV_CLOSE) open.erase(e.instance);
        }
        return open;
    }

    testcodec::Control control{testcodec::kSlot1};
};

} // namespace video_test
