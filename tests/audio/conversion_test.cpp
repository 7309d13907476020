// The conversion stream on the ACM: the scriptable test driver for the
// gathering, carrying and failure cases, Wine's own codecs for the real ones.
#include "audio/AudioConversion.h"

#include "AcmWalk.h"
#include "AudioConversionProbe.h"
#include "DebugCapture.h"
#include "G711.h"
#include "Pcm.h"
#include "drivers/acm_test/TestAcmControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Eight of these make 32,768 bytes, the amount at which the stream first converts.
constexpr int kBlock = 4096;
constexpr uint32_t kSourceBlock = 4 * testacm::kBlockFrames;  // the test driver's block of stereo PCM

// An accepted format of the given driver and tag at 44,100 Hz, or none.
bool findFormat(const std::string& driverName, uint32_t tag, uint32_t rate, HACMDRIVERID* id,
                std::vector<uint8_t>* bytes, int sourceRate = 44100) {
    // The drivers are asked in the test's own walk, not through the catalogue. sourceRate is the
    // rate of the PCM offered and rate that of the format wanted. The first match wins, and id and
    // bytes stay as they were when nothing matches.
    for (const acmwalk::Accepted& a : acmwalk::accepted(sourceRate, 2)) {
        if (a.driverName == driverName && a.formatTag == tag && acmwalk::rateOf(a.bytes) == rate) {
            *id = a.driverId;
            *bytes = a.bytes;
            return true;
        }
    }
    return false;
}

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more shifted by
// 24 would reach the sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Only a view of the bytes: the vector has to outlive every use of the pointer.
const WAVEFORMATEX* wfx(const std::vector<uint8_t>& b) { return reinterpret_cast<const WAVEFORMATEX*>(b.data()); }

// Everything one conversion call gave.
struct Output {
    bool converted = false;
    std::vector<uint8_t> bytes;
};

// Keeps a record of both ends of one stream. What was fed can be rebuilt from given alone, because
// the counter stream depends only on the position, and what came out is gathered in out. The
// checks compare both with the test driver's own statistics.
class Conversion : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(control.loaded()) << "the test ACM driver is installed in the prefix";
        ASSERT_TRUE(findFormat(testacm::kLongName, testacm::kTagPattern, 44100, &driver, &pattern));
    }
    void TearDown() override {
        if (ac.isOpen()) ac.CloseStream();
    }
    void script(const testacm::Script& s) { ASSERT_TRUE(control.set(s)); }
    void open() { ASSERT_TRUE(ac.OpenStream(driver, 44100, 2, 16, wfx(pattern))); }

    // Feeds the counter stream's next size bytes as one block, then takes the
    // rest of it as the export job does; every output is appended to out.
    bool feed(size_t size) {
        // given moves on whether or not a conversion runs, so successive blocks join into one
        // unbroken counter stream. block stays alive until the ConvertMore loop ends, so the rest
        // of a large block can still be read. The result is true when a conversion ran, even one
        // that gave no bytes.
        std::vector<uint8_t> block = pcm::counter(given, size);
        given += size;
        const void* o = nullptr;
        unsigned n = 0;
        bool any = ac.ConvertBlock(block.data(), static_cast<int>(size), &o, &n);
        if (any) take(o, n);
        while (ac.ConvertMore(&o, &n)) {
            any = true;
            take(o, n);
        }
        return any;
    }
    // Ends at the first false. Each output is copied into out before the next call, so nothing
    // depends on the buffer lasting longer than that.
    void flush() {
        const void* o = nullptr;
        unsigned n = 0;
        while (ac.Flush(&o, &n)) take(o, n);
    }
    // A null pointer is accepted only with a count of 0. The assertion returns from take, so a
    // null pointer with a count never reaches the insert.
    void take(const void* o, unsigned n) {
        if (n) {
            ASSERT_NE(o, nullptr);
        }
        const uint8_t* p = static_cast<const uint8_t*>(o);
        out.insert(out.end(), p, p + n);
    }
    // The output is the driver's pattern from its first byte and all of it:
    // nothing was lost, repeated or reordered on its way out.
    void expectPatternOutput() {
        // Positions are counted from the start of the stream, so out must hold every output since
        // the open. The loop stops at the first wrong byte, because one lost byte shifts all that
        // follow and would flood the report.
        ASSERT_FALSE(out.empty()) << "the codec produced output";
        EXPECT_EQ(out.size(), control.stats().produced) << "every byte the codec produced was handed out";
        for (size_t i = 0; i < out.size(); ++i)
            if (out[i] != testacm::patternByte(i)) {
                ADD_FAILURE() << "output byte " << i << " breaks the pattern";
                return;
            }
    }
    // The driver consumed exactly the counter stream's first bytes, in order.
    void expectConsumedPrefix(uint64_t bytes) {
        // Fits only runs in which the codec took no silence, since padding counts as consumed but
        // is not in the counter stream. The Adler-32 sum starts at 1, its usual starting value,
        // and depends on order, so swapped blocks show up as well as lost ones.
        testacm::Stats st = control.stats();
        ASSERT_EQ(st.consumed, bytes);
        std::vector<uint8_t> all = pcm::counter(0, static_cast<size_t>(bytes));
        EXPECT_EQ(st.consumedAdler, testacm::adler32(1, all.data(), all.size()))
            << "the codec received the host's bytes in order, none lost or repeated";
    }

    testacm::Control control;
    HACMDRIVERID driver = nullptr;
    std::vector<uint8_t> pattern;
    AudioConversion ac;
    uint64_t given = 0;
    std::vector<uint8_t> out;
};

TEST_F(Conversion, BlocksOf4096BytesConvertOnTheEighth) {
    open();
    for (int i = 0; i < 7; ++i) {
        // Neither value is a plausible result, so the checks below prove that both are overwritten
        // even when nothing is converted.
        const void* o = reinterpret_cast<const void*>(1);
        unsigned n = 99;
        std::vector<uint8_t> block = pcm::counter(given, kBlock);
        given += kBlock;
        EXPECT_FALSE(ac.ConvertBlock(block.data(), kBlock, &o, &n)) << "block " << i << " only gathers";
        EXPECT_EQ(o, nullptr);
        EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(control.stats().conversions, 0u) << "nothing reaches the codec below 32,768 bytes";
    ASSERT_TRUE(feed(kBlock));
    testacm::Stats st = control.stats();
    ASSERT_EQ(st.conversions, 1u);
    EXPECT_EQ(st.log[0].srcLength, 32768u) << "all eight blocks in one conversion";
    EXPECT_EQ(st.log[0].firstWord, 0u) << "starting at the first frame";
    EXPECT_EQ(st.log[0].flags, static_cast<uint32_t>(ACM_STREAMCONVERTF_BLOCKALIGN))
        << "neither start nor end flag while the job runs";
    EXPECT_EQ(out.size(), st.log[0].produced);
    expectPatternOutput();
    // The codec takes whole blocks of 1,152 frames: 7 of them, 512 bytes stay.
    EXPECT_EQ(AudioConversionProbe::pendingBytes(ac), static_cast<int32_t>(32768 - 7 * kSourceBlock));
    // Frame n holds the value n, so after 7 blocks of 1,152 frames the first pending word must
    // read 8,064.
    EXPECT_EQ(le32(AudioConversionProbe::pending(ac)), 7 * testacm::kBlockFrames) << "the rest begins at the first frame not taken";
}

TEST_F(Conversion, SingleBlockOf524287BytesConvertsAtOnce) {
    open();
    // The size is 131,071 whole frames and 3 bytes more, so the flush also has to pass on a frame
    // that is cut in the middle.
    ASSERT_TRUE(feed(AudioConversion::kBufferBytes));
    testacm::Stats st = control.stats();
    ASSERT_EQ(st.conversions, 1u) << "one conversion, no piece left over";
    EXPECT_EQ(st.log[0].srcLength, AudioConversion::kBufferBytes);
    flush();
    expectConsumedPrefix(AudioConversion::kBufferBytes);
    expectPatternOutput();
}

TEST_F(Conversion, BlockLargerThanTheRoomLeftIsConvertedInPieces) {
    open();
    EXPECT_FALSE(feed(kBlock)) << "4,096 bytes wait";
    const void* o = nullptr;
    unsigned n = 0;
    const size_t bigSize = 600000;
    // Converted by direct calls and not through feed, so that the state between the pieces can be
    // seen. With 4,096 bytes waiting, 520,191 of the 600,000 fit. If the codec takes 113 whole
    // blocks, 520,704 bytes, the second piece starts at frame 130,176 and holds 604,096 - 520,704
    // = 83,392 bytes.
    std::vector<uint8_t> big = pcm::counter(given, bigSize);
    given += big.size();
    ASSERT_TRUE(ac.ConvertBlock(big.data(), static_cast<int>(big.size()), &o, &n)) << "what fits converts at once";
    take(o, n);
    testacm::Stats st = control.stats();
    ASSERT_EQ(st.conversions, 1u);
    EXPECT_EQ(st.log[0].srcLength, AudioConversion::kBufferBytes) << "the buffer was filled to the last byte";
    EXPECT_EQ(st.log[0].firstWord, 0u);
    const uint32_t firstConsumed = st.log[0].consumed;
    ASSERT_TRUE(ac.ConvertMore(&o, &n)) << "the rest of the block, with the tail left over, is converted";
    take(o, n);
    st = control.stats();
    ASSERT_EQ(st.conversions, 2u);
    EXPECT_EQ(st.log[1].firstWord, firstConsumed / 4) << "the second piece continues where the first stopped";
    EXPECT_EQ(st.log[1].srcLength, kBlock + bigSize - firstConsumed) << "tail and rest of the block together";
    EXPECT_FALSE(ac.ConvertMore(&o, &n)) << "nothing of the block is left";
    EXPECT_EQ(AudioConversionProbe::carrySize(ac), 0);
    // A tail shorter than one block of the codec may stay pending, so consumed alone need not
    // equal given before the flush.
    EXPECT_EQ(st.consumed + static_cast<uint64_t>(AudioConversionProbe::pendingBytes(ac)), given)
        << "every byte of the block was either converted or is pending";
    flush();
    expectConsumedPrefix(given);
    expectPatternOutput();
}

TEST_F(Conversion, UnconsumedTailGoesToTheFrontAndIsConvertedFirst) {
    testacm::Script s;
    s.consumeLimit = 5000;  // one block of 4,608 bytes per conversion
    script(s);
    open();
    for (int i = 0; i < 8; ++i) feed(kBlock);
    testacm::Stats st = control.stats();
    ASSERT_EQ(st.conversions, 1u);
    EXPECT_EQ(st.log[0].consumed, kSourceBlock);
    EXPECT_EQ(AudioConversionProbe::pendingBytes(ac), static_cast<int32_t>(32768 - kSourceBlock));
    EXPECT_EQ(le32(AudioConversionProbe::pending(ac)), testacm::kBlockFrames) << "the first frame not consumed is at the front";
    // 28,160 bytes are pending after the first conversion. One more block would make 32,256, just
    // short of 32,768, so two are fed and the total becomes 36,352.
    ASSERT_TRUE(feed(2 * kBlock)) << "the next block pushes the total over the threshold again";
    st = control.stats();
    ASSERT_EQ(st.conversions, 2u);
    EXPECT_EQ(st.log[1].firstWord, testacm::kBlockFrames) << "the carried tail is converted first";
    EXPECT_EQ(st.log[1].srcLength, 32768u - kSourceBlock + 2 * kBlock);
    flush();
    expectConsumedPrefix(given);
    expectPatternOutput();
}

TEST_F(Conversion, ConversionWithoutOutputReturnsTrueWithZeroBytes) {
    testacm::Script s;
    s.produceNothing = 1;
    script(s);
    open();
    for (int i = 0; i < 7; ++i) feed(kBlock);
    std::vector<uint8_t> block = pcm::counter(given, kBlock);
    const void* o = nullptr;
    unsigned n = 99;
    EXPECT_TRUE(ac.ConvertBlock(block.data(), kBlock, &o, &n)) << "a conversion ran";
    EXPECT_EQ(n, 0u) << "and produced nothing, so the job writes no chunk";
    EXPECT_FALSE(ac.conversionFailed());
    EXPECT_GT(control.stats().consumed, 0u);
}

TEST_F(Conversion, FailingConversionSetsFailedAndSaysWhy) {
    testacm::Script s;
    // Only the second conversion is to fail. The first leaves 512 bytes pending, and eight more
    // blocks then pass the threshold and start it.
    s.failConversion = 2;
    script(s);
    open();
    DebugCapture debug;
    for (int i = 0; i < 8; ++i) feed(kBlock);
    ASSERT_EQ(control.stats().conversions, 1u);
    EXPECT_FALSE(ac.conversionFailed()) << "the first conversion succeeded";
    // feed also calls ConvertMore until it returns false, so a failed stream must refuse that call
    // too or the loop would not end.
    EXPECT_FALSE(feed(8 * kBlock)) << "the second conversion fails";
    EXPECT_TRUE(ac.conversionFailed());
    EXPECT_EQ(debug.texts.size(), 1u);
    EXPECT_TRUE(debug.anyStartsWith("Audio conversion failed: acmStreamConvert returned "));
    EXPECT_FALSE(feed(8 * kBlock)) << "nothing more is converted after a failure";
    const void* o = nullptr;
    unsigned n = 0;
    EXPECT_FALSE(ac.Flush(&o, &n));
    EXPECT_EQ(control.stats().conversions, 2u) << "the codec is not asked again";
    EXPECT_TRUE(ac.CloseStream());
    EXPECT_EQ(control.stats().streamCloses, 1u) << "the stream is still closed normally";
}

TEST_F(Conversion, CodecThatTakesNothingFailsOnceTheBufferIsFull) {
    testacm::Script s;
    s.consumeLimit = 0;
    script(s);
    open();
    DebugCapture debug;
    int blocks = 0;
    // The limit of 20 keeps the test from running on if the failure never comes. Eight blocks make
    // 524,288 bytes, one more than the buffer holds.
    while (!ac.conversionFailed() && blocks < 20) {
        feed(65536);
        ++blocks;
    }
    EXPECT_TRUE(ac.conversionFailed()) << "a stalled codec ends the export instead of dropping audio";
    EXPECT_EQ(blocks, 8) << "eight blocks of 65,536 bytes overflow the 524,287-byte buffer";
    EXPECT_TRUE(debug.anyStartsWith("Audio conversion failed: "));
}

TEST_F(Conversion, FlushConvertsThePendingTailWithTheEndFlag) {
    open();
    // 10,000 bytes are below the threshold, so all of them wait for the flush: two blocks of 4,608
    // bytes and 784 more, which this driver takes once it sees the end flag.
    feed(10000);
    EXPECT_EQ(control.stats().conversions, 0u);
    const void* o = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(ac.Flush(&o, &n));
    take(o, n);
    testacm::Stats st = control.stats();
    ASSERT_EQ(st.conversions, 1u);
    EXPECT_EQ(st.log[0].srcLength, 10000u);
    EXPECT_TRUE(st.log[0].flags & ACM_STREAMCONVERTF_END) << "the codec is told that the stream ends";
    EXPECT_GT(n, 0u);
    EXPECT_FALSE(ac.Flush(&o, &n)) << "nothing is pending any more";
    EXPECT_EQ(ac.paddedFrames(), 0u) << "a codec that takes a partial block at the end needs no padding";
    expectConsumedPrefix(10000);
    expectPatternOutput();
}

// An MPEG Layer-3 format of the test driver: 16,000 bytes a second and a
// block alignment of 1, so one destination block says nothing about the
// codec's real blocks.
class BlockCodec : public Conversion {
protected:
    void SetUp() override {
        Conversion::SetUp();
        ASSERT_TRUE(findFormat(testacm::kLongName, testacm::kTagMp3, 44100, &mp3Driver, &mp3));
        // At 176,400 source bytes and 16,000 coded bytes a second, one coded byte stands for about
        // 11 source bytes, or 8 in whole stereo frames. The padding tests below work with that
        // figure.
        ASSERT_EQ(le32(mp3.data() + 8), 16000u);
        ASSERT_EQ(mp3[12] | (mp3[13] << 8), 1);
    }
    void openMp3() { ASSERT_TRUE(ac.OpenStream(mp3Driver, 44100, 2, 16, wfx(mp3))); }

    HACMDRIVERID mp3Driver = nullptr;
    std::vector<uint8_t> mp3;
};

TEST_F(BlockCodec, CodecThatNeverTakesTheTailFailsOnceThePaddingRunsOut) {
    testacm::Script s;
    s.consumeLimit = 0;
    script(s);
    openMp3();
    // 10,004 bytes are 2,501 whole frames but no multiple of 8, so the first padding step has
    // exactly one frame to add.
    feed(10004);
    DebugCapture debug;
    const void* o = nullptr;
    unsigned n = 99;
    int tries = 0;
    // Flush returns true for each try, although the codec takes nothing and gives nothing. n is
    // set to 99 again so that each call has to write its own 0.
    while (ac.Flush(&o, &n)) {
        EXPECT_EQ(n, 0u);
        ++tries;
        n = 99;
    }
    EXPECT_EQ(n, 0u) << "the call that ends the flush gives no output";
    EXPECT_TRUE(ac.conversionFailed()) << "audio of the host that the codec never takes ends the export as failed";
    EXPECT_EQ(debug.count("Audio conversion failed: the codec left 10004 bytes at the end unconverted\n"), 1u)
        << "the host's bytes, not the silence added";
    EXPECT_EQ(ac.paddedFrames(), 0u) << "the codec took no silence either";
    // The first try completes one destination block's source (8 bytes); each
    // later one doubles the tail while the silence stays within one second
    // (176,400 bytes).
    const uint32_t lengths[] = {10004, 10008, 20016, 40032, 80064, 160128};
    const testacm::Stats st = control.stats();
    // The sixth try holds 160,128 - 10,004 = 150,124 bytes of silence. A seventh of 320,256 bytes
    // would need 310,252, more than the 176,400 allowed. The check is fatal because the loop below
    // reads one log record for each expected length.
    ASSERT_EQ(st.conversions, std::size(lengths));
    EXPECT_EQ(tries, static_cast<int>(std::size(lengths)));
    for (size_t i = 0; i < std::size(lengths); ++i) {
        EXPECT_EQ(st.log[i].srcLength, lengths[i]) << "try " << i;
        EXPECT_TRUE(st.log[i].flags & ACM_STREAMCONVERTF_END) << "try " << i;
    }
}

// A codec that converts whole blocks of 1,152 sample frames only, also with
// the end flag: its last partial block is completed with silence until it
// takes it, whatever acmStreamSize says, and the file ends complete.
TEST_F(BlockCodec, LastPartialBlockIsPaddedUntilTheCodecTakesIt) {
    struct Case {
        const char* what;
        uint32_t outputNum, outputDen;
    } cases[] = {
        {"one destination byte needs 8 source bytes", 0, 0},
        {"acmStreamSize names no source block", 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testacm::Script s;
        s.wholeBlocksOnly = 1;
        s.outputNum = c.outputNum;
        s.outputDen = c.outputDen;
        script(s);
        openMp3();
        given = 0;
        out.clear();
        feed(10004);  // two whole blocks and 788 bytes
        flush();
        EXPECT_FALSE(ac.conversionFailed()) << "nothing of the host's audio is lost";
        const testacm::Stats st = control.stats();
        EXPECT_EQ(st.consumed, 3u * kSourceBlock) << "the last block, completed with silence";
        // Silence in 16-bit PCM is zero bytes, so the expected input is the 10,004 counter bytes
        // extended with zeros to 13,824.
        std::vector<uint8_t> taken = pcm::counter(0, 10004);
        taken.resize(3 * kSourceBlock, 0);
        EXPECT_EQ(st.consumedAdler, testacm::adler32(1, taken.data(), taken.size()))
            << "the host's bytes, then silence";
        // (13,824 - 10,004) / 4 gives 955 frames. Silence that was offered but not taken does not
        // count.
        EXPECT_EQ(ac.paddedFrames(), (3 * kSourceBlock - 10004) / 4) << "the silence the codec took";
        expectPatternOutput();
        ac.CloseStream();
    }
}

TEST_F(BlockCodec, EncoderHandsOutItsLastBytesWhenTheHeaderIsUnprepared) {
    testacm::Script s;
    s.unprepareTail = 1300;
    script(s);
    openMp3();
    feed(100000);
    // The flush has to come before Drain, which unprepares the stream header; the ACM converts
    // only with a prepared one. The drained bytes must continue the pattern where the flush ended.
    flush();
    const uint64_t beforeDrain = out.size();
    const void* o = nullptr;
    unsigned n = 0;
    ASSERT_TRUE(ac.Drain(&o, &n)) << "the bytes the encoder kept back";
    EXPECT_EQ(n, 1300u);
    take(o, n);
    EXPECT_EQ(control.stats().unprepareBytes, 1300u);
    EXPECT_EQ(out.size(), beforeDrain + 1300);
    expectPatternOutput();
    EXPECT_FALSE(ac.Drain(&o, &n)) << "the header is unprepared once";
    ac.CloseStream();
    EXPECT_EQ(control.stats().unprepares, 1u) << "closing does not unprepare it again";
    EXPECT_EQ(control.stats().streamCloses, 1u);
}

TEST_F(Conversion, DrainOfACodecThatKeepsNothingBackGivesNothing) {
    open();
    feed(40000);
    flush();
    const void* o = nullptr;
    unsigned n = 99;
    // False means that no bytes came, not that the step was left out: the statistics show the
    // header unprepared all the same.
    EXPECT_FALSE(ac.Drain(&o, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(control.stats().unprepares, 1u) << "the header was unprepared";
    expectPatternOutput();
}

TEST_F(Conversion, BlocksOfAnySizeLoseNothing) {
    open();
    uint32_t r = 7;
    size_t calls = 0;
    while (given < 6u * 1024 * 1024) {
        r = r * 1103515245u + 12345u;
        // About one block in nine is larger than the whole buffer. The others run from 0 to 69,999
        // bytes, and many sizes cut a sample frame in the middle. The fixed seed makes the sizes
        // the same on every run.
        size_t size = (r >> 8) % 9 == 0 ? 600000 + (r >> 4) % 5000 : (r >> 8) % 70000;
        feed(size);
        ++calls;
    }
    flush();
    EXPECT_FALSE(ac.conversionFailed());
    expectConsumedPrefix(given);
    expectPatternOutput();
    testacm::Stats st = control.stats();
    uint32_t logged = std::min(st.conversions, testacm::Stats::kLog);
    // Writing i + 1 < logged instead of subtracting 1 keeps an unsigned 0 from wrapping around.
    // Conversions with the end flag are exempt from the threshold, since a flush converts whatever
    // is left.
    for (uint32_t i = 0; i + 1 < logged; ++i)
        if (!(st.log[i].flags & ACM_STREAMCONVERTF_END)) {
            EXPECT_GE(st.log[i].srcLength, AudioConversion::kConvertThreshold) << "conversion " << i;
        }
}

TEST_F(Conversion, OpenFailuresLeaveNothingOpen) {
    std::vector<uint8_t> other;
    HACMDRIVERID otherDriver = nullptr;
    // The format is looked up with a 48,000 Hz source, because the driver does not resample unless
    // scripted to. The case below then asks for it from 44,100 Hz PCM, which the driver has to
    // refuse.
    ASSERT_TRUE(findFormat(testacm::kLongName, testacm::kTagPattern, 48000, &otherDriver, &other, 48000));
    struct Case {
        const char* what;
        bool failOpen;
        const std::vector<uint8_t>* format;
    } cases[] = {
        {"the driver refuses the stream", true, &pattern},
        {"a format at another sample rate", false, &other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testacm::Script s;
        s.failStreamOpen = c.failOpen;
        script(s);
        EXPECT_FALSE(ac.OpenStream(driver, 44100, 2, 16, wfx(*c.format)));
        EXPECT_FALSE(ac.isOpen());
        EXPECT_FALSE(AudioConversionProbe::driverOpen(ac)) << "the driver was closed again";
        testacm::Stats st = control.stats();
        EXPECT_EQ(st.driverOpens, st.driverCloses) << "no driver instance stays open";
        const void* o = nullptr;
        unsigned n = 0;
        // The block is exactly as large as the threshold, so a false result comes from the missing
        // stream and not from mere gathering.
        std::vector<uint8_t> block(AudioConversion::kConvertThreshold);
        EXPECT_FALSE(ac.ConvertBlock(block.data(), static_cast<int>(block.size()), &o, &n));
    }
    testacm::Script unscripted;
    script(unscripted);
    EXPECT_TRUE(ac.OpenStream(driver, 44100, 2, 16, wfx(pattern))) << "a later job opens normally";
}

// The texts of a refused stream name the driver; a stream that opens has no
// use for the name, and no instance of the driver is opened for it.
TEST_F(Conversion, AStreamThatOpensOpensNoDriverInstanceBesidesItsOwn) {
    script(testacm::Script());
    open();
    testacm::Stats st = control.stats();
    EXPECT_GT(st.driverOpens, 0u);
    // Checked while the stream is still open, because a driver opened only to read its name would
    // have been closed by now and counted here.
    EXPECT_EQ(st.driverCloses, 0u) << "nothing was opened only to be closed again";
    ac.CloseStream();
    st = control.stats();
    EXPECT_EQ(st.driverOpens, st.driverCloses);
}

TEST_F(Conversion, FailingStreamCloseStillClosesAndTheNextJobOpens) {
    testacm::Script s;
    s.failStreamClose = 1;
    script(s);
    open();
    // The close succeeds for the caller even though the driver reports an error, and the object
    // must count as closed, as the same one is opened again below.
    EXPECT_TRUE(ac.CloseStream());
    EXPECT_FALSE(ac.isOpen());
    testacm::Script unscripted;
    script(unscripted);
    open();
    EXPECT_TRUE(feed(40000));
}

// Wine's IMA ADPCM codec converts whole blocks only, also at the end.
TEST(ConversionWithWineCodecs, ImaAdpcmTailIsPaddedToAWholeBlock) {
    HACMDRIVERID id = nullptr;
    std::vector<uint8_t> fmt;
    ASSERT_TRUE(findFormat("Microsoft IMA ADPCM CODEC", WAVE_FORMAT_IMA_ADPCM, 44100, &id, &fmt));
    // Offset 12 holds nBlockAlign; offset 18, the first of the extra bytes, holds the samples per
    // block of an IMA ADPCM format.
    const uint32_t blockAlign = fmt[12] | (fmt[13] << 8);
    const uint32_t samplesPerBlock = fmt[18] | (fmt[19] << 8);
    ASSERT_GT(samplesPerBlock, 0u);
    AudioConversion ac;
    ASSERT_TRUE(ac.OpenStream(id, 44100, 2, 16, wfx(fmt)));
    const size_t frames = 3 * 44100 + 777;  // not a whole number of blocks
    std::vector<uint8_t> in = pcm::bytesOf(pcm::music(frames, 2));
    size_t produced = 0;
    const void* o = nullptr;
    unsigned n = 0;
    for (size_t pos = 0; pos < in.size(); pos += 7056) {
        int size = static_cast<int>(std::min<size_t>(7056, in.size() - pos));
        if (ac.ConvertBlock(in.data() + pos, size, &o, &n)) produced += n;
        while (ac.ConvertMore(&o, &n)) produced += n;
    }
    int flushes = 0;
    while (ac.Flush(&o, &n)) {
        produced += n;
        ++flushes;
    }
    EXPECT_FALSE(ac.conversionFailed());
    // The division rounds up. With 2,041 samples in a block, for example, 133,077 frames need 66
    // blocks, and 134,706 - 133,077 = 1,629 frames of silence fill the last one.
    const size_t blocks = (frames + samplesPerBlock - 1) / samplesPerBlock;
    EXPECT_EQ(produced, blocks * blockAlign) << "every delivered frame is in a block, the last one included";
    EXPECT_EQ(ac.paddedFrames(), blocks * samplesPerBlock - frames)
        << "the silence added completes the last block and no more";
    EXPECT_LT(ac.paddedFrames(), samplesPerBlock);
    EXPECT_EQ(AudioConversionProbe::pendingBytes(ac), 0);
    ac.CloseStream();
}

// The G.711 codecs are exact: each 16-bit sample becomes its companded byte.
TEST(ConversionWithWineCodecs, G711OutputIsTheCompandedSource) {
    struct Case {
        const char* what;
        uint32_t tag;
        uint8_t (*encode)(int16_t);
    } cases[] = {{"A-law", WAVE_FORMAT_ALAW, g711::alawEncode}, {"mu-law", WAVE_FORMAT_MULAW, g711::ulawEncode}};
    // Every 16-bit value once, then music.
    std::vector<int16_t> samples;
    // The counter is an int, because an int16_t could never exceed 32,767 and the loop would not
    // end.
    for (int v = -32768; v <= 32767; ++v) samples.push_back(static_cast<int16_t>(v));
    std::vector<int16_t> m = pcm::music(44100, 2);
    samples.insert(samples.end(), m.begin(), m.end());
    if (samples.size() % 2) samples.push_back(0);
    std::vector<uint8_t> in = pcm::bytesOf(samples);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HACMDRIVERID id = nullptr;
        std::vector<uint8_t> fmt;
        ASSERT_TRUE(findFormat("Wine G711 converter", c.tag, 44100, &id, &fmt));
        AudioConversion ac;
        ASSERT_TRUE(ac.OpenStream(id, 44100, 2, 16, wfx(fmt)));
        std::vector<uint8_t> got;
        const void* o = nullptr;
        unsigned n = 0;
        auto take = [&] { got.insert(got.end(), static_cast<const uint8_t*>(o), static_cast<const uint8_t*>(o) + n); };
        for (size_t pos = 0; pos < in.size(); pos += 10000) {
            int size = static_cast<int>(std::min<size_t>(10000, in.size() - pos));
            if (ac.ConvertBlock(in.data() + pos, size, &o, &n)) take();
            while (ac.ConvertMore(&o, &n)) take();
        }
        while (ac.Flush(&o, &n)) take();
        ac.CloseStream();
        // Fatal because the loop below indexes got by the number of samples. A lost tail would
        // otherwise be read past the end.
        ASSERT_EQ(got.size(), samples.size()) << "one byte per sample, none lost at the end";
        size_t mismatches = 0;
        // Every mismatch is counted, but only the first five are printed, so a wrong codec does
        // not fill the report with thousands of lines.
        for (size_t i = 0; i < samples.size(); ++i)
            if (got[i] != c.encode(samples[i]) && mismatches++ < 5)
                ADD_FAILURE() << "sample " << samples[i] << " gave " << int(got[i]) << ", G.711 says "
                              << int(c.encode(samples[i]));
        EXPECT_EQ(mismatches, 0u);
    }
}

} // namespace
