// Exports through the scriptable test codec: each test scripts slot 1 and
// makes it the chosen codec of the plug-in's catalogue; the selection goes
// back to uncompressed and the catalogue's handles are closed afterwards.
#pragma once

#include "TestHost.h"

#include "common/RiffReader.h"
#include "drivers/vcm_test/TestCodecControl.h"
#include "plugin/PluginApp.h"
#include "tests/plugin/PluginAppProbe.h"

#include <gtest/gtest.h>

#include <vector>

class ScriptedCodecJob : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(control.ok()) << "the test codec is installed in the prefix";
        control.reset();
        script.layouts = testcodec::ACCEPT_YUY2 | testcodec::ACCEPT_YV12 | testcodec::ACCEPT_RGB24;
    }
    void TearDown() override {
        PluginAppProbe::selection() = OutputSelection();
        PluginAppProbe::codecs().closeCodecs();
        control.reset();
    }
    // Scripts the slot, enumerates the codecs and chooses slot 1's entry.
    void apply() {
        control.script(testcodec::kSlot1, script);
        CodecCatalogue& codecs = PluginAppProbe::codecs();
        codecs.enumerateCodecs();
        for (size_t i = 0; i < codecs.allCodecs().size(); ++i)
            if (codecs.entry(i).installedHandler == testcodec::kSlot1)
                PluginAppProbe::selection().chooseCodec(static_cast<int>(i));
        ASSERT_NE(PluginAppProbe::chosenCodec(), nullptr) << "slot 1 is in the catalogue";
        control.clearLog();
    }
    // The messages slot 1 was sent since apply, in order.
    std::vector<testcodec::LogEntry> messages(UINT msg) const {
        std::vector<testcodec::LogEntry> out;
        for (const testcodec::LogEntry& e : control.logOf(testcodec::kSlot1))
            if (e.msg == msg) out.push_back(e);
        return out;
    }
    // The file's video chunks (00dc and 00db), in file order.
    static std::vector<const riff::Chunk*> videoChunks(const ParsedFile& f) {
        std::vector<const riff::Chunk*> out;
        for (const riff::Chunk* c : f.avi.dataChunks())
            if ((c->id & 0xFFFF) == (riff::fcc("00dc") & 0xFFFF)) out.push_back(c);
        return out;
    }
    // The flags of idx1's 00dc entries, in order; none without an idx1.
    static std::vector<uint32_t> idx1VideoFlags(const ParsedFile& f) {
        std::vector<uint32_t> out;
        if (!f.avi.idx1) return out;
        for (const riff::LegacyEntry& e : riff::parseIdx1(f.reader.data(*f.avi.idx1)))
            if (e.chunkId == riff::fcc("00dc")) out.push_back(e.flags);
        return out;
    }

    testcodec::Control control;
    testcodec::Script script;
};
