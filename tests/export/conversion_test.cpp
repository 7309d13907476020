// The export job with a chosen audio format: the scriptable test ACM driver
// converts, consumes without output, fails, or produces MPEG Layer-3; Wine's
// own IMA ADPCM codec shows the end of the audio reaching the file.
#include "TestHost.h"

#include "common/RiffReader.h"
#include "drivers/acm_test/TestAcmControl.h"
#include "job/AudioPacing.h"
#include "plugin/PluginApp.h"
#include "tests/plugin/PluginAppProbe.h"
#include "tests/audio/AudioConversionProbe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using riff::fcc;

// What the checks need from an exported file, gathered by readAudio(). strf and header stay at
// their defaults unless the file has exactly two streams, so tests assert ok before relying on
// them.
struct FileAudio {
    std::vector<uint8_t> bytes;
    size_t chunks = 0;
    std::vector<uint8_t> strf;
    riff::StreamHeader header;
    bool ok = false;
};

FileAudio readAudio(const std::string& path) {
    FileAudio a;
    const ParsedFile f(path);
    // Stream 1 is taken as the audio stream, so the count must be exactly 2. The same condition
    // guards the indexing below, because a file without audio has no streams[1] to dereference.
    a.ok = f.reader.ok() && f.avi.problems.empty() && f.avi.streams.size() == 2;
    if (f.avi.streams.size() == 2) {
        a.strf = f.reader.data(*f.avi.streams[1].strf);
        a.header = f.avi.streams[1].header;
    }
    // The payloads of the 01wb chunks joined together, so a test can compare the whole audio
    // stream however many chunks it was cut into. The chunk count is kept apart for tests that
    // care about the cutting.
    a.bytes = f.bytes(fcc("01wb"));
    a.chunks = f.chunks(fcc("01wb")).size();
    return a;
}

// A format of the plug-in's own catalogue, as a user's choice would hold it.
bool choose(const char* driverName, uint16_t tag, uint32_t rate, uint16_t channels) {
    // Works on the plug-in's own catalogue by reference. The format found here therefore comes
    // from the same enumeration the plug-in uses, for a 44,100 Hz, stereo, 16-bit source.
    AudioCatalogue& catalogue = PluginAppProbe::audioFormats();
    catalogue.EnumerateFormats(44100, 2, 16, true);
    for (const AudioCodecEntry& e : catalogue.entries) {
        // A null driverName accepts any driver, which the IMA ADPCM test uses to search by tag
        // alone. Otherwise the name has to match, with the comparison bounded by the size of the
        // name field.
        if (driverName && std::strncmp(e.name, driverName, sizeof e.name) != 0) continue;
        for (const std::vector<uint8_t>& f : e.formatBytes) {
            // 18 bytes is a full WAVEFORMATEX. Checking the size first keeps the reads of the tag
            // at offset 0, the channels at 2 and the sample rate at 4 inside the vector.
            if (f.size() >= 18 && riff::rd16(&f[0]) == tag && riff::rd32(&f[4]) == rate &&
                riff::rd16(&f[2]) == channels) {
                // The format bytes and the driver id are set together, from the same entry, and
                // the first match wins. The selection belongs to the plug-in and stays set after
                // this call, so whoever calls choose() has to reset it.
                PluginAppProbe::selection().audioFormatBytes = f;
                PluginAppProbe::selection().setAudioDriver(e.driverId);
                return true;
            }
        }
    }
    return false;
}

// Fixture for jobs that go through the scriptable codec. A test sets a script, chooses a format,
// runs the host, then compares three independent records: what the host delivered, what the codec
// counted, and what the file holds.
class ConvertedJob : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs against
        // a missing driver.
        ASSERT_TRUE(control.loaded()) << "the test ACM driver is installed in the prefix";
        smallJob(host);
    }
    // 44,100 Hz audio beside tiny frames at 25 per second.
    static void smallJob(TestHost& h) {
        // 44,100 / 25 is exactly 1,764 sample frames per video frame, or 7,056 bytes at 4 bytes
        // per sample frame. The byte counts expected in the tests build on these numbers. The
        // function is static and takes the host because one test sets up a fresh host for each of
        // its cases.
        h.samplesPerSec = 44100;
        h.rate = 25;
        h.scale = 1;
        h.width = 8;
        h.height = 4;
    }
    // The selection outlives the fixture, so without this reset the next test would start with the
    // format chosen here.
    void TearDown() override { PluginAppProbe::selection() = OutputSelection(); }
    void script(const testacm::Script& s) { ASSERT_TRUE(control.set(s)); }

    testacm::Control control;
    // out has to be declared before host: members are constructed in declaration order, and host
    // is built from out.
    TempPath out{"converted"};
    TestHost host{out};
};

std::vector<uint8_t> patternBytes(size_t n) {
    std::vector<uint8_t> v(n);
    // Each value depends only on its position counted from the start of the output, so the
    // comparison covers the stream as a whole and not chunk by chunk.
    for (size_t i = 0; i < n; ++i) v[i] = testacm::patternByte(i);
    return v;
}

TEST_F(ConvertedJob, EveryPcmByteIsConvertedAndTheLastOfItFlushed) {
    testacm::Script s;
    s.outputNum = 1;  // two bytes out per sample frame: not the format's nominal rate
    s.outputDen = 2;
    script(s);
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagPattern, 44100, 2));
    host.frames = 30;
    ASSERT_EQ(host.run(), 0);

    const testacm::Stats st = control.stats();
    EXPECT_EQ(st.consumed, host.pcm.size()) << "the codec consumed every byte the host delivered";
    // Equal sizes alone would not reveal swapped or altered bytes, so the checksum of what the
    // codec received is compared with that of the host's PCM. The 1 is the usual Adler-32 starting
    // value.
    EXPECT_EQ(st.consumedAdler, testacm::adler32(1, host.pcm.data(), host.pcm.size()))
        << "in order and unchanged";
    // The count is tested first because st.conversions - 1 would not be a valid index when no
    // conversion took place.
    EXPECT_EQ(st.conversions > 0 && (st.log[st.conversions - 1].flags & ACM_STREAMCONVERTF_END) != 0, true)
        << "the last conversion carries the end flag";

    const FileAudio a = readAudio(out.path());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.bytes.size(), st.produced) << "every converted byte is in the file";
    EXPECT_EQ(a.bytes, patternBytes(a.bytes.size())) << "in the order the codec made them";
    EXPECT_EQ(a.strf, PluginAppProbe::selection().audioFormatBytes) << "the chosen format is the stream format";
    // Offset 8 of the format is nAvgBytesPerSec and offset 12 is nBlockAlign; they become the
    // stream header's rate and scale. The script's output ratio differs from the nominal rate, so
    // a measured rate would show up here.
    EXPECT_EQ(a.header.rate, riff::rd32(&a.strf[8])) << "other formats than MPEG Layer-3 keep the codec's rate";
    EXPECT_EQ(a.header.scale, riff::rd16(&a.strf[12]));

    const std::vector<HostEvent> reports = host.only(HostEvent::AudioReport);
    uint64_t reported = 0;
    for (const HostEvent& e : reports) reported += e.bytes;
    EXPECT_EQ(reported, a.bytes.size()) << "the reports add up to what was written";
    // Fatal, because reports[0] to reports[5] are indexed next.
    ASSERT_GE(reports.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(reports[i].bytes, 0u) << "collecting input, read " << i;
    EXPECT_GT(reports[5].bytes, 0u) << "the sixth read brings the pending PCM past 32 KiB";
    EXPECT_EQ(reports.size(), host.count(HostEvent::ReadAudio) + 1) << "one more report for the flushed end";
    EXPECT_GT(reports.back().bytes, 0u);
}

TEST_F(ConvertedJob, DescriptionNamesTheChosenDriver) {
    script(testacm::Script());
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagPattern, 44100, 2));
    EXPECT_EQ(PluginAppProbe::audioDescription(), testacm::kLongName) << "the driver's long name";
}

TEST_F(ConvertedJob, ABlockLargerThanTheBufferIsConvertedInPieces) {
    script(testacm::Script());
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagPattern, 44100, 2));
    host.frames = 6;
    // The lambda captures this local by reference, so host.run() has to be called while the test
    // body is still active.
    int reads = 0;
    // The third read delivers 800,000 bytes, more than the 524,287-byte
    // source buffer holds.
    host.audioFrames = [&reads](int32_t wanted) -> int64_t { return ++reads == 3 ? 200000 : (wanted > 0 ? wanted : 0); };
    ASSERT_EQ(host.run(), 0);

    const testacm::Stats st = control.stats();
    EXPECT_EQ(st.consumed, host.pcm.size());
    EXPECT_EQ(st.consumedAdler, testacm::adler32(1, host.pcm.data(), host.pcm.size()));
    const FileAudio a = readAudio(out.path());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.bytes, patternBytes(st.produced));
    const std::vector<HostEvent> reports = host.only(HostEvent::AudioReport);
    ASSERT_GE(reports.size(), 3u);
    // Reports come in read order, so index 2 belongs to the third read. The bound is 524,287 / 4 =
    // 131,071 bytes.
    EXPECT_GT(reports[2].bytes, 524287u / 4) << "the big read's report counts all its pieces";
    size_t nonzero = 0;
    for (const HostEvent& e : reports) nonzero += e.bytes ? 1 : 0;
    // If a read wrote at most one chunk, there could be no more chunks than reports with bytes in
    // them. A higher count proves that at least one read was split.
    EXPECT_GT(a.chunks, nonzero) << "one read was written as more than one chunk";
}

TEST_F(ConvertedJob, ConversionFailureEndsTheJobWithFour) {
    testacm::Script s;
    s.failConversion = 2;
    s.failAfter = 1;
    script(s);
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagPattern, 44100, 2));
    host.frames = 40;
    // Created before the run so that the text is captured when the job emits it.
    DebugTexts d;
    EXPECT_EQ(host.run(), 4);
    EXPECT_TRUE(d.contains("Audio conversion failed")) << "the failure reaches the debugger output";
    EXPECT_LT(host.count(HostEvent::ReadVideo), 40u) << "the export stops at the failure";
    // The last event of all kinds is examined, so this also shows that the failing read got no
    // AudioReport.
    const size_t lastRead = host.events.size() - 1;
    EXPECT_EQ(host.events[lastRead].kind, HostEvent::ReadAudio) << "nothing after the failing read";
    // The first conversion succeeds and the second fails. A flush attempt would have raised the
    // count to 3.
    EXPECT_EQ(control.stats().conversions, 2u) << "no flush is tried on a failed stream";
    const FileAudio a = readAudio(out.path());
    EXPECT_TRUE(a.ok) << "the file is finalised with what was written before";
}

TEST_F(ConvertedJob, ConsumingWithoutOutputWritesNoAudioChunk) {
    testacm::Script s;
    s.produceNothing = 1;
    script(s);
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagPattern, 44100, 2));
    host.frames = 20;
    ASSERT_EQ(host.run(), 0);
    // Reports still arrive for reads that yield nothing; they carry 0 bytes.
    for (const HostEvent& e : host.only(HostEvent::AudioReport)) EXPECT_EQ(e.bytes, 0u);
    const FileAudio a = readAudio(out.path());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.chunks, 0u);
    EXPECT_EQ(a.header.length, 1u) << "an audio stream without bytes reports length 1";
}

TEST_F(ConvertedJob, StreamThatCannotOpenFailsWithFourAndNoFile) {
    testacm::Script s;
    s.failStreamOpen = 1;
    script(s);
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagPattern, 44100, 2));
    EXPECT_EQ(host.run(), 4);
    // No events and no file together show that the conversion stream is opened before the host is
    // asked for any data and before the output is created.
    EXPECT_TRUE(host.events.empty());
    EXPECT_FALSE(out.exists());
}

TEST_F(ConvertedJob, MpegLayer3GetsTheMeasuredByteRate) {
    testacm::Script s;
    s.outputNum = 1;
    s.outputDen = 10;
    script(s);
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagMp3, 44100, 2));
    // Offset 8 is nAvgBytesPerSec, taken before the run as the value the codec itself states.
    const uint32_t nominal = riff::rd32(&PluginAppProbe::selection().audioFormatBytes[8]);
    host.frames = 50;
    ASSERT_EQ(host.run(), 0);
    const FileAudio a = readAudio(out.path());
    ASSERT_TRUE(a.ok);
    ASSERT_GT(a.bytes.size(), 0u);
    // For example, 88,200 sample frames that became 35,280 bytes give 35,280 * 44,100 / 88,200 =
    // 17,640 bytes per second. The total is known only after the flush, so the job can settle this
    // rate only at its end.
    const uint32_t measured = static_cast<uint32_t>(
        mulDivRound(static_cast<int64_t>(a.bytes.size()), 44100, static_cast<int64_t>(host.sampleFramesDelivered)));
    EXPECT_NE(measured, nominal) << "the script makes the measured rate differ from the nominal one";
    EXPECT_EQ(riff::rd32(&a.strf[8]), measured) << "nAvgBytesPerSec: bytes out * rate / sample frames in";
    EXPECT_EQ(a.header.rate, measured) << "the stream header's rate follows";
}

TEST_F(ConvertedJob, MpegLayer3WithoutAnyAudioKeepsTheCodecsRate) {
    script(testacm::Script());
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagMp3, 44100, 2));
    const uint32_t nominal = riff::rd32(&PluginAppProbe::selection().audioFormatBytes[8]);
    host.frames = 5;
    // Every read delivers nothing, which makes the divisor of the measured rate zero.
    host.audioFrames = [](int32_t) -> int64_t { return 0; };
    ASSERT_EQ(host.run(), 0) << "no sample frame received: nothing to divide by";
    const FileAudio a = readAudio(out.path());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(riff::rd32(&a.strf[8]), nominal);
    EXPECT_EQ(a.header.rate, nominal);
}

// An exception from anywhere below the job (here the host's callback) ends
// it with 4 and leaves no conversion stream, driver or file open.
TEST_F(ConvertedJob, AnExceptionInTheJobLeavesNothingOpen) {
    script(testacm::Script());
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagPattern, 44100, 2));
    host.frames = 20;
    // With this frame size the first output comes at the sixth read, as the first test shows, so
    // at the eighth both the conversion stream and the file are in use.
    host.throwingAudioRead = 8;  // after the first conversion
    DebugTexts d;
    EXPECT_EQ(host.run(), 4);
    EXPECT_TRUE(d.contains("DoCompile: the export failed: host gave up\n"));
    // This object belongs to the plug-in and outlives the job, so its state can still be inspected
    // after the exception.
    AudioConversion& conversion = PluginAppProbe::conversion();
    EXPECT_FALSE(conversion.isOpen()) << "the conversion stream is closed";
    EXPECT_FALSE(AudioConversionProbe::driverOpen(conversion)) << "and its driver";
    const testacm::Stats st = control.stats();
    // Opens are compared with closes and not with a fixed number, so the check holds however many
    // instances were opened on the way.
    EXPECT_EQ(st.streamOpens, st.streamCloses);
    EXPECT_EQ(st.driverOpens, st.driverCloses) << "every driver instance opened was closed";
    EXPECT_FALSE(PluginAppProbe::exporting());
    EXPECT_TRUE(fileClosed(out.path())) << "the writer closed its file";
    ParsedFile f(out.path());
    EXPECT_TRUE(f.reader.ok()) << "the file is finalised";
    // 0 turns the exception off. The second run uses the same host and the same conversion object,
    // which shows that the failed job left both usable.
    host.throwingAudioRead = 0;
    EXPECT_EQ(host.run(), 0) << "the next job opens its stream";
}

// An MPEG Layer-3 encoder with a delay ignores the end flag and hands out its
// last frames only when the stream header is unprepared: they are the last
// chunk, counted in the measured byte rate and in the last report.
TEST_F(ConvertedJob, EncodersLastBytesOnUnprepareAreTheLastChunk) {
    testacm::Script s;
    s.unprepareTail = 1300;
    script(s);
    ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagMp3, 44100, 2));
    host.frames = 50;
    ASSERT_EQ(host.run(), 0);
    const testacm::Stats st = control.stats();
    ASSERT_EQ(st.unprepareBytes, 1300u) << "the encoder kept its last 1,300 bytes for the unprepare";
    EXPECT_EQ(st.consumed, host.pcm.size());
    const ParsedFile f(out.path());
    ASSERT_TRUE(f.reader.ok());
    const std::vector<const riff::Chunk*> chunks = f.chunks(fcc("01wb"));
    ASSERT_FALSE(chunks.empty());
    // The size matches the tail exactly, so the bytes from the unprepare were not merged into the
    // chunk of an earlier conversion.
    EXPECT_EQ(chunks.back()->size, 1300u) << "written as the last chunk";
    const FileAudio a = readAudio(out.path());
    EXPECT_EQ(a.bytes, patternBytes(st.produced)) << "every byte the encoder made, in order";
    const uint32_t measured = static_cast<uint32_t>(
        mulDivRound(static_cast<int64_t>(a.bytes.size()), 44100, static_cast<int64_t>(host.sampleFramesDelivered)));
    EXPECT_EQ(riff::rd32(&a.strf[8]), measured) << "the measured rate counts the last bytes too";
    const std::vector<HostEvent> reports = host.only(HostEvent::AudioReport);
    uint64_t reported = 0;
    for (const HostEvent& e : reports) reported += e.bytes;
    EXPECT_EQ(reported, a.bytes.size());
    // The flush and the unprepare share a single report. A separate one for the tail would make
    // the count reads + 2.
    EXPECT_EQ(reports.size(), host.count(HostEvent::ReadAudio) + 1) << "one report for the end, unprepare included";
}

// The end of the export: a block codec that takes its last block only once
// it is completed with silence gives a complete file and result 0; a codec
// that never takes the host's last audio fails the job, with a text.
TEST_F(ConvertedJob, EndOfExportFailsOnlyOnARealLoss) {
    // A row gives two script settings and the result expected from run(). A consumeLimit of
    // 0xFFFFFFFF is far above the 35,280 bytes of input and so sets no effective limit, while 0
    // lets the codec take nothing.
    struct Case {
        const char* what;
        uint32_t wholeBlocksOnly, consumeLimit;
        int32_t result;
    } cases[] = {
        {"whole blocks only, block alignment 1", 1, 0xFFFFFFFF, 0},
        {"nothing taken at all", 0, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testacm::Script s;
        s.wholeBlocksOnly = c.wholeBlocksOnly;
        s.consumeLimit = c.consumeLimit;
        script(s);
        ASSERT_TRUE(choose(testacm::kLongName, testacm::kTagMp3, 44100, 2));
        // A new file and host for each case keep the events and PCM of one run out of the checks
        // of the next.
        TempPath file("end");
        TestHost h(file);
        smallJob(h);
        h.frames = 5;  // 8,820 sample frames: 7 blocks and 756 frames
        DebugTexts d;
        EXPECT_EQ(h.run(), c.result);
        const testacm::Stats st = control.stats();
        const FileAudio a = readAudio(file.path());
        EXPECT_TRUE(a.ok) << "the file is finalised either way";
        EXPECT_EQ(a.bytes, patternBytes(st.produced));
        if (c.result == 0) {
            const uint64_t block = 4 * testacm::kBlockFrames;
            // Rounds the input up to whole blocks. With 1,152 sample frames per block, a block is
            // 4,608 bytes, and 35,280 bytes become 8 blocks or 36,864 bytes. The codec thus
            // consumes 1,584 bytes of silence beyond what the host delivered.
            EXPECT_EQ(st.consumed, (h.pcm.size() + block - 1) / block * block) << "the last block completed";
            EXPECT_FALSE(d.contains("Audio conversion failed"));
        } else {
            // 35,280 is the entire input, 5 * 1,764 * 4 bytes, because this codec took none of it.
            EXPECT_TRUE(d.contains("Audio conversion failed: the codec left 35280 bytes at the end unconverted\n"));
        }
    }
}

// Wine's IMA ADPCM codec converts whole blocks only: the end of the audio
// reaches the file as a last block completed with silence.
TEST(ConvertedJobWithWine, ImaAdpcmKeepsTheLastPartialBlock) {
    ASSERT_TRUE(choose(nullptr, WAVE_FORMAT_IMA_ADPCM, 44100, 2)) << "Wine's IMA ADPCM codec is installed";
    // A copy, because the selection is reset before the last checks are made.
    const std::vector<uint8_t> format = PluginAppProbe::selection().audioFormatBytes;
    // wSamplesPerBlock follows the 18-byte WAVEFORMATEX, so reading it at offset 18 needs at least
    // 20 bytes.
    ASSERT_GE(format.size(), 20u);
    const uint32_t blockAlign = riff::rd16(&format[12]);
    const uint32_t samplesPerBlock = riff::rd16(&format[18]);
    // Guards the division and the remainder below against a zero divisor.
    ASSERT_GT(samplesPerBlock, 0u);
    TempPath out("ima");
    TestHost h(out);
    h.samplesPerSec = 44100;
    h.rate = 30000;
    h.scale = 1001;
    h.width = 8;
    h.height = 4;
    h.frames = 61;  // 2.035 s: ends part-way through a block
    const int32_t result = h.run();
    // This test has no fixture and so no TearDown(). The reset comes before the result is
    // asserted, since a failed ASSERT returns at once and would leave the IMA ADPCM choice to
    // later tests.
    PluginAppProbe::selection() = OutputSelection();
    ASSERT_EQ(result, 0);
    // Without a remainder there would be no partial block, and the checks below would pass without
    // testing the padding.
    ASSERT_NE(h.sampleFramesDelivered % samplesPerBlock, 0u) << "the audio ends inside a block";
    // Rounds up, so two and a half blocks of audio count as three.
    const uint64_t blocks = (h.sampleFramesDelivered + samplesPerBlock - 1) / samplesPerBlock;
    const FileAudio a = readAudio(out.path());
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.bytes.size(), blocks * blockAlign) << "every block, the last partial one included";
    EXPECT_EQ(a.header.length, blocks) << "the stream length in blocks";
}

} // namespace
