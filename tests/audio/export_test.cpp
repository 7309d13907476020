// Exports with converted audio, end to end: the choice comes in a settings
// blob, the job runs on the plug-in's one PluginApp, and the file is read back
// with the structure reader. Wine's own codecs for real conversions, the
// scriptable test driver for the cases Wine cannot produce.
#include "ExportCase.h"

#include "DebugCapture.h"
#include "G711.h"
#include "drivers/acm_test/TestAcmControl.h"
#include "plugin/PluginApp.h"
#include "tests/plugin/PluginAppProbe.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using audioexport::Choice;

const char* const kIma = "Microsoft IMA ADPCM CODEC";
const char* const kG711 = "Wine G711 converter";
const char* const kMsAdpcm = "Wine MS ADPCM converter";

// Each test chooses an audio format, runs one export on the host and compares the file with what
// the host delivered. The host keeps its own copy of the PCM it handed over, so expectations come
// from that copy and not from a nominal duration.
class AudioExport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(control.loaded());
        host.path = out.path();
        host.layout = 4;
        host.width = 32;
        host.height = 16;
        host.rate = 30000;
        host.scale = 1001;
        host.frames = 150;  // five seconds
        host.samplesPerSec = 44100;
        host.channels = 2;
        host.bitsPerSample = 16;
    }
    // The choice outlives the test's own objects, so it is put back here; otherwise the next test
    // would start with this one's codec.
    void TearDown() override { audioexport::chooseUncompressed(); }
    void choose(const Choice& c) { ASSERT_TRUE(audioexport::choose(c, &format)) << c.driverName << " " << c.tag; }
    // The result is checked with EXPECT, so the file is read back even when the job fails, which
    // lets a test inspect the finished file after an expected error. Every structural problem the
    // reader finds fails the test as well.
    audioexport::Written exportAndRead(int32_t expectedResult = 0) {
        EXPECT_EQ(host.run(), expectedResult);
        audioexport::Written w = audioexport::readBack(out.path());
        for (const std::string& p : w.problems) ADD_FAILURE() << p;
        return w;
    }
    uint64_t deliveredFrames() const { return host.sampleFramesDelivered; }

    testacm::Control control;
    TempPath out{"audio-export"};
    TestHost host;
    // Filled by choose() with the bytes of the chosen format structure, to be compared with the
    // format stored in the file.
    std::vector<uint8_t> format;
};

TEST_F(AudioExport, G711WritesEveryDeliveredSampleCompanded) {
    struct Case {
        const char* what;
        uint32_t tag;
        uint8_t (*encode)(int16_t);
    } cases[] = {{"A-law", WAVE_FORMAT_ALAW, g711::alawEncode}, {"mu-law", WAVE_FORMAT_MULAW, g711::ulawEncode}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh host drops the PCM and counts of the previous law. It also loses the path, rates
        // and sizes, so SetUp() has to run again before the export.
        host = TestHost();
        SetUp();
        choose({kG711, c.tag});
        audioexport::Written w = exportAndRead();
        EXPECT_EQ(w.format, format) << "the audio format is the chosen structure, no byte more";
        ASSERT_GT(deliveredFrames(), 0u);
        ASSERT_EQ(w.audio.size(), host.pcm.size() / 2) << "one byte per delivered sample, the tail included";
        // Mismatches are counted so that a wrong encoder gives one failure instead of one for each
        // byte.
        size_t mismatches = 0;
        for (size_t i = 0; i < w.audio.size(); ++i) {
            // The PCM is little-endian: bytes 0x00 0x80 join to 0x8000, which the cast turns into
            // -32768.
            int16_t s = static_cast<int16_t>(host.pcm[2 * i] | (host.pcm[2 * i + 1] << 8));
            mismatches += w.audio[i] != c.encode(s);
        }
        EXPECT_EQ(mismatches, 0u) << "each byte is the G.711 code of its delivered sample";
        EXPECT_EQ(w.length, deliveredFrames()) << "the header counts every delivered sample frame";
    }
}

TEST_F(AudioExport, ImaAdpcmWritesEveryDeliveredFrameInWholeBlocks) {
    choose({kIma, WAVE_FORMAT_IMA_ADPCM});
    audioexport::Written w = exportAndRead();
    EXPECT_EQ(w.format, format);
    // Offsets in the format structure: nBlockAlign is at 12, and wSamplesPerBlock is the first
    // field after the 18-byte WAVEFORMATEX.
    const uint32_t blockAlign = le::u16(format.data(), 12);
    const uint32_t samplesPerBlock = le::u16(format.data(), 18);
    // Rounds up to whole blocks. With 505 frames to a block, 1000 delivered frames give (1000 +
    // 504) / 505 = 2 blocks, and the padding expected below is 1010 - 1000 = 10 frames.
    const uint64_t blocks = (deliveredFrames() + samplesPerBlock - 1) / samplesPerBlock;
    EXPECT_EQ(w.audio.size(), blocks * blockAlign) << "the last, partial block is completed and written";
    EXPECT_EQ(PluginAppProbe::conversion().paddedFrames(), blocks * samplesPerBlock - deliveredFrames())
        << "silence completes the last block, and only that";
    // For a block codec the header's length counts blocks, not sample frames as in the G.711 test.
    EXPECT_EQ(w.length, blocks);
}

TEST_F(AudioExport, MicrosoftAdpcmWhereWineAcceptsAFormat) {
    // Calls the function directly instead of the fixture's choose(), because a refusal here skips
    // the test rather than failing it.
    if (!audioexport::choose({kMsAdpcm, WAVE_FORMAT_ADPCM}, &format))
        GTEST_SKIP() << "Wine's Microsoft ADPCM driver accepts none of its formats from 16-bit stereo PCM";
    audioexport::Written w = exportAndRead();
    EXPECT_EQ(w.format, format);
    EXPECT_GT(w.audio.size(), 0u);
}

TEST_F(AudioExport, TestDriverReceivesEveryByteAndEveryOutputByteIsWritten) {
    choose({testacm::kLongName, testacm::kTagPattern});
    ASSERT_TRUE(control.set(testacm::Script()));
    audioexport::Written w = exportAndRead();
    testacm::Stats st = control.stats();
    EXPECT_EQ(st.consumed, host.pcm.size()) << "the pending tail is converted at the end";
    // Adler-32 depends on byte order, so swapped or repeated pieces show up even when the byte
    // count is right. 1 is its standard starting value.
    EXPECT_EQ(st.consumedAdler, testacm::adler32(1, host.pcm.data(), host.pcm.size()))
        << "the codec received the host's bytes in order";
    ASSERT_EQ(w.audio.size(), st.produced) << "every byte the codec produced is in the file";
    // The expected byte depends on its position in the whole output, so a loss or repeat where two
    // chunks meet shows at that index. The loop stops there, since later bytes would probably
    // differ too.
    for (size_t i = 0; i < w.audio.size(); ++i)
        if (w.audio[i] != testacm::patternByte(i)) {
            ADD_FAILURE() << "audio byte " << i << " is not the codec's";
            break;
        }
    EXPECT_EQ(PluginAppProbe::conversion().paddedFrames(), 0u);
}

TEST_F(AudioExport, HostBlocksLargerThanTheBufferAreConvertedInPieces) {
    choose({testacm::kLongName, testacm::kTagPattern});
    ASSERT_TRUE(control.set(testacm::Script()));
    host.frames = 30;
    // The host ignores how much was wanted and delivers 150,000 frames of 4 bytes at once.
    host.audioFrames = [](int32_t wanted) -> int64_t { return wanted > 0 ? 150000 : 0; };  // 600,000 bytes
    audioexport::Written w = exportAndRead();
    testacm::Stats st = control.stats();
    EXPECT_EQ(st.consumed, host.pcm.size()) << "no block was discarded";
    EXPECT_EQ(st.consumedAdler, testacm::adler32(1, host.pcm.data(), host.pcm.size()));
    EXPECT_EQ(w.audio.size(), st.produced);
    const uint32_t largest = *std::max_element(w.chunkSizes.begin(), w.chunkSizes.end());
    // The limit follows the conversion buffer, not the host's block, so output gathered over a
    // whole block into one chunk would exceed it.
    EXPECT_LE(largest, AudioConversion::kBufferBytes / 4 + 1) << "each piece is its own chunk";
}

TEST_F(AudioExport, MpegLayer3RateIsMeasuredOverTheJob) {
    choose({testacm::kLongName, testacm::kTagMp3, 44100, 16000});
    testacm::Script s;
    // 44,100 frames of 4 bytes are 176,400 bytes a second, so the measured rate should come out
    // near 17,640.
    s.outputNum = 1;  // a tenth of the PCM byte rate, not the nominal 16,000
    s.outputDen = 10;
    ASSERT_TRUE(control.set(s));
    audioexport::Written w = exportAndRead();
    const uint64_t bytesOut = w.audio.size();
    ASSERT_GT(bytesOut, 0u);
    const uint64_t framesIn = deliveredFrames();
    // Adding half the divisor rounds to nearest: 17,640 bytes from 44,100 frames give 17,640. The
    // product needs 64 bits, as five seconds of audio already take it past 7 billion.
    const uint32_t expected = static_cast<uint32_t>((2 * bytesOut * 44100 + framesIn) / (2 * framesIn));
    // Without this difference, a job that left the nominal rate in place would pass the checks
    // below.
    EXPECT_NE(expected, 16000u) << "the measured rate differs from the codec's nominal one";
    EXPECT_EQ(le::u32(w.format.data(), 8), expected) << "nAvgBytesPerSec = bytesOut x rate / framesIn, rounded";
    EXPECT_EQ(w.rate, expected) << "the audio header's rate carries the same value";
    // Puts the nominal rate back into a copy, so one comparison covers all the other bytes.
    std::vector<uint8_t> rest(w.format);
    le::put32(rest.data(), 8, 16000);
    EXPECT_EQ(rest, format) << "nothing else of the format changes";
}

TEST_F(AudioExport, FailingConversionEndsTheJobWithFourAndAFinishedFile) {
    choose({testacm::kLongName, testacm::kTagPattern});
    testacm::Script s;
    // The third conversion fails, and the driver counts that call too, hence 3 conversions below.
    // Output of the first two must still reach the file.
    s.failConversion = 3;
    ASSERT_TRUE(control.set(s));
    DebugCapture debug;
    audioexport::Written w = exportAndRead(4);
    testacm::Stats st = control.stats();
    EXPECT_EQ(st.conversions, 3u) << "nothing is converted after the failure";
    EXPECT_EQ(w.audio.size(), st.produced) << "what was converted before the failure is in the file";
    EXPECT_TRUE(debug.anyStartsWith("Audio conversion failed: acmStreamConvert returned "))
        << "the reason goes to the debugger output";
    EXPECT_EQ(st.streamCloses, 1u) << "the stream is closed after the failed job";
}

TEST_F(AudioExport, ConversionsWithoutOutputWriteNoChunk) {
    choose({testacm::kLongName, testacm::kTagPattern});
    testacm::Script s;
    s.produceNothing = 1;
    ASSERT_TRUE(control.set(s));
    audioexport::Written w = exportAndRead();
    // Shows that the codec was really called, so the missing chunks come from empty output and not
    // from an idle job.
    EXPECT_GT(control.stats().conversions, 0u);
    EXPECT_TRUE(w.chunkSizes.empty()) << "no chunk of 0 bytes is written";
    for (const HostEvent& e : host.only(HostEvent::AudioReport)) EXPECT_EQ(e.bytes, 0u);
}

TEST_F(AudioExport, StreamThatCannotBeOpenedFailsTheJobBeforeTheFile) {
    struct Case {
        const char* what;
        bool driverRefuses;
        int32_t hostRate;
    } cases[] = {{"the driver refuses the stream", true, 44100},
                 {"the host's PCM is at another rate than the format", false, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        choose({testacm::kLongName, testacm::kTagPattern});
        testacm::Script s;
        // Assigned in both cases, so the second runs with a willing driver and only the 48,000 Hz
        // host rate can stop the job.
        s.failStreamOpen = c.driverRefuses;
        ASSERT_TRUE(control.set(s));
        host.samplesPerSec = c.hostRate;
        EXPECT_EQ(host.run(), 4);
        EXPECT_FALSE(out.exists()) << "no file for a job whose audio stream cannot open";
        // Holds for the refused stream as well, so the driver's counter covers only streams that
        // did open.
        EXPECT_EQ(control.stats().streamOpens, 0u);
    }
}

} // namespace
