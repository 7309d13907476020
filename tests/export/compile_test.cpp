// The export job driven as a host drives it: what it refuses, the records it
// passes to the host's callbacks and in which order, how it paces the audio,
// and what lands in the file.
#include "TestHost.h"

#include "common/RiffReader.h"
#include "host/source_pattern.h"
#include "job/AudioPacing.h"
#include "plugin/PluginApp.h"
#include "tests/plugin/PluginAppProbe.h"
#include "video/VideoCodecEntry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using riff::fcc;

// The sample frames that belong to the first k video frames, computed apart
// from the job's own helper: round(k * rate_a / rate) with halves up, times
// scale.
int64_t expectedTarget(int64_t k, int64_t samplesPerSec, int64_t rate, int64_t scale) {
    // The division has to come before the multiplication by scale, since that is what keeps each
    // target a whole multiple of the scale. At 48000 Hz and 30000/1001, k = 1 gives (96000 +
    // 30000) / 60000 = 2, then 2 * 1001 = 2002. Integer division drops the fraction, so the added
    // rate rounds halves up for values that are not negative.
    return (2 * k * samplesPerSec + rate) / (2 * rate) * scale;
}

// The sample frames that play until the end of video frame k:
// round(k * scale * rate_a / rate).
int64_t exactEnd(int64_t k, int64_t samplesPerSec, int64_t rate, int64_t scale) {
    // Here scale goes in before the division, so the result is exact to one sample frame and need
    // not be a multiple of the scale. Three frames at 48000 Hz and 30000/1001 give 288318000 /
    // 60000, which is 4805.
    return (2 * k * scale * samplesPerSec + rate) / (2 * rate);
}

// The texts a job sent after its trace texts ("compile: ..." and
// "DoCompile: vd=... ad=...").
std::vector<std::string> failureTexts(const DebugTexts& d) {
    std::vector<std::string> out;
    // The prefix "compile: stream" drops both the line per definition and the "streamcount="
    // summary. "compile: no stream definition ..." does not start with it and is kept as a
    // failure. A new trace text in the job has to be added to this condition, or the tests that
    // compare the whole list will see it as a failure.
    for (const std::string& t : d.texts)
        if (t.rfind("compile: stream", 0) != 0 && t != "compile: parsing defs\n" && t.rfind("DoCompile: vd=", 0) != 0)
            out.push_back(t);
    return out;
}

// ---- Jobs that are refused -------------------------------------------------

TEST(CompileRefuses, LayoutOutsideTheTableGivesThreeAndNoFile) {
    TempPath out("layout3");
    TestHost h(out);
    // 3 lies between the accepted layouts 1, 2 and 4, so a plain range check from 1 to 4 would let
    // it through.
    h.layout = 3;
    EXPECT_EQ(h.run(), 3);
    EXPECT_TRUE(h.events.empty()) << "nothing is read or reported for a refused job";
    EXPECT_FALSE(out.exists()) << "no file is created for a refused job";
}

// The result is the same 3 as for a bad layout; the text that tells the two apart is checked in
// AudioWithoutVideoAndANullJobSayWhy.
TEST(CompileRefuses, AudioWithoutVideoGivesThreeAndNoFile) {
    TempPath out("audioonly");
    TestHost h(out);
    h.video = false;
    EXPECT_EQ(h.run(), 3) << "the file needs a video stream to carry audio";
    EXPECT_TRUE(h.events.empty());
    EXPECT_FALSE(out.exists());
}

TEST(CompileRefuses, NoDefinitionOfTypeZeroOrOne) {
    TempPath out("nodefs");
    // The first round has no definitions at all, the second has two whose types are neither 0 nor
    // 1. Both must end alike, so definitions of other types do not count as something to export.
    for (std::vector<uint32_t> extra : {std::vector<uint32_t>{}, std::vector<uint32_t>{2, 7}}) {
        TestHost h(out);
        h.video = h.audio = false;
        h.extraTypes = extra;
        EXPECT_EQ(h.run(), 3) << extra.size() << " definitions of other types";
        EXPECT_TRUE(h.events.empty());
        EXPECT_FALSE(out.exists());
    }
}

// Definitions that would make the job read past a frame, divide by zero, or
// write fields that do not fit their records: each ends the job with 3 before
// anything is read or created, and one text says which field.
TEST(CompileRefuses, ImpossibleFields) {
    struct Case {
        const char* what;
        int32_t width, height, rate, scale;
        int32_t channels, samplesPerSec, bits;
        const char* text;
    };
    // Most rows change one field of a job that would run: 16x8 at 25/1 with two 16-bit channels at
    // 44100 Hz. The limits come from field widths: 1/3000 is 3,000,000,000 microseconds, above
    // 2,147,483,647; 8192 channels of 8 bytes make 65536, one more than nBlockAlign holds; 8 bytes
    // at 1,000,000,000 Hz make 8,000,000,000 bytes per second, above 32 bits. 2000001/1 is just
    // under half a microsecond and rounds to 0.
    const Case cases[] = {
        {"width 0", 0, 8, 25, 1, 2, 44100, 16, "DoCompile: video size 0x8 is not positive\n"},
        {"negative height", 16, -8, 25, 1, 2, 44100, 16, "DoCompile: video size 16x-8 is not positive\n"},
        {"frame above the RIFF limit", 65536, 65536, 25, 1, 2, 44100, 16,
         "DoCompile: video frames of 65536x65536 are too large for one chunk\n"},
        {"video rate 0", 16, 8, 0, 1, 2, 44100, 16, "DoCompile: video rate 0/1 is not positive\n"},
        {"negative video rate", 16, 8, -25, 1, 2, 44100, 16, "DoCompile: video rate -25/1 is not positive\n"},
        {"video scale 0", 16, 8, 25, 0, 2, 44100, 16, "DoCompile: video rate 25/0 is not positive\n"},
        {"negative video scale", 16, 8, 30000, -1001, 2, 44100, 16,
         "DoCompile: video rate 30000/-1001 is not positive\n"},
        // The frame time in whole microseconds reaches the codec's
        // ICCOMPRESSFRAMES and the main header.
        {"a frame time that rounds to 0 microseconds", 16, 8, 3000000, 1, 2, 44100, 16,
         "DoCompile: video rate 3000000/1 gives a frame time of 0 microseconds, outside 1 to 2147483647\n"},
        {"a frame time just below half a microsecond", 16, 8, 2000001, 1, 2, 44100, 16,
         "DoCompile: video rate 2000001/1 gives a frame time of 0 microseconds, outside 1 to 2147483647\n"},
        {"a frame time beyond 32 signed bits", 16, 8, 1, 3000, 2, 44100, 16,
         "DoCompile: video rate 1/3000 gives a frame time of 3000000000 microseconds, outside 1 to 2147483647\n"},
        {"no channels", 16, 8, 25, 1, 0, 44100, 16, "DoCompile: audio channel count 0 is outside 1 to 65535\n"},
        {"65,536 channels, written as 0", 16, 8, 25, 1, 65536, 44100, 16,
         "DoCompile: audio channel count 65536 is outside 1 to 65535\n"},
        {"audio rate 0", 16, 8, 25, 1, 2, 0, 16, "DoCompile: audio sample rate 0 is not positive\n"},
        {"negative audio rate", 16, 8, 25, 1, 2, -44100, 16, "DoCompile: audio sample rate -44100 is not positive\n"},
        {"4-bit samples", 16, 8, 25, 1, 2, 44100, 4,
         "DoCompile: audio samples of 4 bits are not whole bytes from 8 to 65528 bits\n"},
        {"12-bit samples", 16, 8, 25, 1, 2, 44100, 12,
         "DoCompile: audio samples of 12 bits are not whole bytes from 8 to 65528 bits\n"},
        // The sample frame size would wrap to 0 in 32 bits.
        {"32768 channels of 1048576 bits", 16, 8, 25, 1, 32768, 44100, 1048576,
         "DoCompile: audio samples of 1048576 bits are not whole bytes from 8 to 65528 bits\n"},
        {"65536-bit samples", 16, 8, 25, 1, 1, 44100, 65536,
         "DoCompile: audio samples of 65536 bits are not whole bytes from 8 to 65528 bits\n"},
        {"nBlockAlign beyond 16 bits", 16, 8, 25, 1, 8192, 44100, 64,
         "DoCompile: audio sample frames of 8192 channels of 64 bits exceed nBlockAlign's 65535 bytes\n"},
        {"nAvgBytesPerSec beyond 32 bits", 16, 8, 25, 1, 2, 1000000000, 32,
         "DoCompile: audio of 8 bytes per sample frame at 1000000000 Hz exceeds nAvgBytesPerSec\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath out("unusable");
        TestHost h(out);
        h.width = c.width;
        h.height = c.height;
        h.rate = c.rate;
        h.scale = c.scale;
        h.channels = c.channels;
        h.samplesPerSec = c.samplesPerSec;
        h.bitsPerSample = c.bits;
        // The collector has to exist before run(), because the refusal text is sent while the job
        // runs. It is made anew for each row, so no text of an earlier row is compared.
        DebugTexts d;
        EXPECT_EQ(h.run(), 3);
        EXPECT_TRUE(h.events.empty()) << "nothing is read for a job that cannot be written";
        EXPECT_FALSE(out.exists());
        // The whole list is compared, not just searched: the job must stop at the first field it
        // refuses and send one text, line break included.
        EXPECT_EQ(failureTexts(d), std::vector<std::string>{c.text});
    }
}

// Frame times at the ends of their range: half a microsecond rounds up to
// one, and 2,147 s is still a signed 32-bit count of microseconds.
TEST(CompileRefuses, FrameTimesAtTheirLimitsAreTaken) {
    struct Case { int32_t rate, scale; uint32_t microseconds; };
    // 1000000 / 2000000 is exactly 0.5 and rounds up to 1, while 2000001 in the table of refused
    // jobs rounds down to 0. At the other end 2147 s is 2,147,000,000 microseconds; 2148 s would
    // already pass 2,147,483,647.
    const Case cases[] = {{2000000, 1, 1}, {1, 2147, 2147000000u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.scale));
        TempPath out("frametime");
        TestHost h(out);
        h.frames = 2;
        // With audio on, two frames of 2147 s each would ask for more than 200 million sample
        // frames at 48000 Hz.
        h.audio = false;
        h.rate = c.rate;
        h.scale = c.scale;
        EXPECT_EQ(h.run(), 0);
        ParsedFile f(out.path());
        EXPECT_TRUE(f.reader.ok());
        EXPECT_EQ(f.avi.mainHeader.microSecPerFrame, c.microseconds);
    }
}

// Limits that still fit: the job runs.
TEST(CompileRefuses, FieldsAtTheirLimitsAreTaken) {
    struct Case { const char* what; int32_t channels, samplesPerSec, bits; };
    // 16380 channels of 4 bytes make a sample frame of 65520 bytes, which still fits the 16 bits
    // of nBlockAlign; 16384 channels would make 65536.
    const Case cases[] = {
        {"one 8-bit channel at 1 Hz", 1, 1, 8},
        {"16380 channels of 32 bits (nBlockAlign 65520)", 16380, 8, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath out("limits");
        TestHost h(out);
        h.frames = 2;
        // One video frame per second keeps the audio small and whole: at 1 Hz each video frame
        // spans one sample frame, so even the slowest case has audio to store.
        h.rate = 1;
        h.scale = 1;
        h.channels = c.channels;
        h.samplesPerSec = c.samplesPerSec;
        h.bitsPerSample = c.bits;
        EXPECT_EQ(h.run(), 0);
        ParsedFile f(out.path());
        EXPECT_TRUE(f.reader.ok());
        ASSERT_EQ(f.avi.streams.size(), 2u);
        const std::vector<uint8_t> wfx = f.reader.data(*f.avi.streams[1].strf);
        // The stream format is a WAVEFORMATEX of 18 bytes. Offset 2 holds the channel count and
        // offset 12 nBlockAlign, both 16 bits wide, so a count that was cut to 16 bits on the way
        // would show here. The size is asserted first because the reads below index into it.
        ASSERT_EQ(wfx.size(), 18u);
        EXPECT_EQ(riff::rd16(&wfx[2]), c.channels);
        EXPECT_EQ(riff::rd16(&wfx[12]), c.channels * c.bits / 8);
        EXPECT_EQ(f.bytes(fcc("01wb")), h.pcm);
    }
}

// Without a chosen codec there is nothing to analyse: two-pass is one pass.
TEST(CompileExport, TwoPassWithoutACodecIsASinglePassJob) {
    for (int32_t layout : {LAYOUT_RGB, LAYOUT_YUY2}) {
        SCOPED_TRACE(layout);
        TempPath out("twopassnocodec");
        TestHost h(out);
        h.layout = layout;
        h.twoPass = true;
        h.frames = 3;
        // The chosen codec is state of the plugin, not of the TestHost, so a choice left behind by
        // another test would turn this into a different job. The assertion makes that precondition
        // fail by itself instead of as a wrong read count.
        ASSERT_EQ(PluginAppProbe::chosenCodec(), nullptr) << "no codec chosen";
        EXPECT_EQ(h.run(), 0);
        EXPECT_EQ(h.count(HostEvent::ReadVideo), 4u) << "three frames and the end, read once: no analysis pass";
        EXPECT_EQ(h.count(HostEvent::FrameReport), 3u);
        ParsedFile f(out.path());
        EXPECT_TRUE(f.reader.ok());
        EXPECT_EQ(f.chunks(fcc("00db")).size(), 3u) << "uncompressed frames";
    }
}

// ---- Diagnostics -------------------------------------------------------------

TEST(CompileDiagnostics, ExactTexts) {
    TempPath out("texts");
    TestHost h(out);
    h.layout = 3;  // refused after the texts
    h.extraTypes = {5};
    DebugTexts d;
    // The definitions live inside run(); their addresses are found from the
    // texts themselves and checked for shape and order.
    EXPECT_EQ(h.run(), 3);
    // Seven texts: the start, one line for each of the three definitions, the summary, the
    // DoCompile trace and the refusal. The count is asserted because the lines below index the
    // list. The extra definition of type 5 comes first, which moves video and audio to positions 1
    // and 2 and shows that they are found by type and not by position.
    ASSERT_EQ(d.texts.size(), 7u);
    EXPECT_EQ(d.texts[0], "compile: parsing defs\n");
    EXPECT_EQ(d.texts[1].rfind("compile: stream 0, type 5, streamdef ", 0), 0u) << d.texts[1];
    EXPECT_EQ(d.texts[2].rfind("compile: stream 1, type 0, streamdef ", 0), 0u) << d.texts[2];
    EXPECT_EQ(d.texts[3].rfind("compile: stream 2, type 1, streamdef ", 0), 0u) << d.texts[3];
    // The stream lines carry no line break, so what follows the prefix is the address alone and
    // can be put into the expected summary and DoCompile texts. This ties vd to the type 0
    // definition and ad to the type 1 definition without knowing the addresses.
    const std::string vd = d.texts[2].substr(std::strlen("compile: stream 1, type 0, streamdef "));
    const std::string ad = d.texts[3].substr(std::strlen("compile: stream 2, type 1, streamdef "));
    EXPECT_EQ(d.texts[4], "compile: streamcount=3 vd=" + vd + " ad=" + ad + "\n");
    EXPECT_EQ(d.texts[5], "DoCompile: vd=" + vd + " ad=" + ad);
    EXPECT_EQ(d.texts[6], "DoCompile: video layout 3 is not 1 (RGB), 2 (YV12) or 4 (YUY2)\n");
}

// With no usable definition the job ends before the "DoCompile: vd=" trace, so there are three
// texts and the last is the reason. The summary prints a plain 0 for a missing definition.
TEST(CompileDiagnostics, AbsentDefinitionsPrintZero) {
    TestHost h;
    h.video = h.audio = false;
    DebugTexts d;
    EXPECT_EQ(h.run(), 3);
    ASSERT_EQ(d.texts.size(), 3u);
    EXPECT_EQ(d.texts[1], "compile: streamcount=0 vd=0 ad=0\n");
    EXPECT_EQ(d.texts[2], "compile: no stream definition of type 0 (video) or 1 (audio)\n");
}

TEST(CompileDiagnostics, AudioWithoutVideoAndANullJobSayWhy) {
    TempPath out("audioonly");
    TestHost h(out);
    h.video = false;
    DebugTexts d;
    EXPECT_EQ(h.run(), 3);
    EXPECT_EQ(failureTexts(d),
              std::vector<std::string>{"DoCompile: no video stream definition; the file needs one to carry the audio\n"});
    // The texts of the first job are dropped so that the next comparison sees the null job alone.
    // It compares the full list without the filter: a null job is refused even before "compile:
    // parsing defs" is sent.
    d.texts.clear();
    EXPECT_EQ(theApp().Compile(nullptr), 3);
    EXPECT_EQ(d.texts, std::vector<std::string>{"compile: no job record\n"});
}

// ---- The export loop -------------------------------------------------------

TEST(CompileExport, FirstVideoReadEndingTheJobGivesAnEmptyFinalisedFile) {
    TempPath out("novideo");
    TestHost h(out);
    // The first video read answers 1, the host's way to end a stream. By then the file has been
    // created, so unlike a refused job this one has to leave a complete AVI behind.
    h.firstVideoAnswer = 1;
    EXPECT_EQ(h.run(), 0) << "the host ending the video is a normal end";
    ASSERT_EQ(h.events.size(), 1u) << "one video read, nothing after it";
    EXPECT_EQ(h.events[0].kind, HostEvent::ReadVideo);
    ASSERT_TRUE(out.exists());
    ParsedFile f(out.path());
    EXPECT_TRUE(f.reader.ok()) << (f.reader.problems().empty() ? "" : f.reader.problems()[0]);
    ASSERT_EQ(f.avi.streams.size(), 2u);
    // The main header counts 0 frames while the stream header says 1, so the two lengths must not
    // be taken from one value when there are no frames.
    EXPECT_EQ(f.avi.mainHeader.totalFrames, 0u);
    EXPECT_EQ(f.avi.streams[0].header.length, 1u) << "an empty video stream reports length 1";
    EXPECT_TRUE(f.avi.dataChunks().empty());
    ASSERT_NE(f.avi.idx1, nullptr) << "the legacy index is written, empty";
    EXPECT_EQ(f.avi.idx1->size, 0u);
}

// Three frames of YUY2 with audio: per pass a video read, its report, an
// audio read, its report and the progress; then the video read that ends
// the job and the read for the last frame's audio.
TEST(CompileExport, RecordsAndTheirOrder) {
    TempPath out("sequence");
    TestHost h(out);
    h.frames = 3;
    ASSERT_EQ(h.run(), 0);
    using K = HostEvent::Kind;
    const std::vector<K> want = {K::ReadVideo, K::FrameReport, K::ReadAudio, K::AudioReport, K::Progress,
                                 K::ReadVideo, K::FrameReport, K::ReadAudio, K::AudioReport, K::Progress,
                                 K::ReadVideo, K::FrameReport, K::ReadAudio, K::AudioReport, K::Progress,
                                 K::ReadVideo, K::ReadAudio,   K::AudioReport};
    // Five events for each of three passes and three at the end make 18. The size is fatal because
    // the loop below indexes both lists; the kinds are only expected, so one run shows each place
    // where the order differs.
    ASSERT_EQ(h.events.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(h.events[i].kind, want[i]) << "event " << i;

    // YUY2 takes two bytes per pixel.
    const uint32_t frameBytes = static_cast<uint32_t>(h.width * h.height * 2);
    uint64_t lastPosition = 0;
    for (size_t i = 0; i < h.events.size(); ++i) {
        // The second walk checks the contents of the records. The size word tells the host which
        // record it was given, so these numbers are part of the interface and a changed field in a
        // record shows up here.
        const HostEvent& e = h.events[i];
        SCOPED_TRACE(i);
        switch (e.kind) {
        case K::ReadVideo: EXPECT_EQ(e.sizeWord, 24u) << "FrameRequest size word"; break;
        case K::ReadAudio: EXPECT_EQ(e.sizeWord, 20u) << "AudioRequest size word"; break;
        case K::FrameReport:
            EXPECT_EQ(e.sizeWord, 20u);
            EXPECT_EQ(e.zero1, 0u);
            EXPECT_EQ(e.keyFrame, 1u) << "uncompressed frames are key frames";
            EXPECT_EQ(e.bytes, frameBytes);
            EXPECT_EQ(e.zero2, 0u);
            break;
        case K::AudioReport:
            EXPECT_EQ(e.sizeWord, 8u);
            // The event just before is the audio read that this report belongs to, as the list
            // above requires. With a compressed audio format the two byte counts need not agree;
            // this job has none.
            EXPECT_EQ(e.bytes, h.events[i - 1].bytes) << "uncompressed audio is written as delivered";
            break;
        case K::Progress:
            EXPECT_EQ(e.streamId, host::PROGRESS_STREAM_ID);
            EXPECT_GT(e.position, lastPosition) << "the file grows with every pass";
            lastPosition = e.position;
            break;
        default: ADD_FAILURE() << "unexpected call";
        }
    }
    EXPECT_EQ(h.events[0].streamId, h.videoId);
    EXPECT_EQ(h.events[2].streamId, h.audioId);
    // The first pass asks for 0 sample frames, yet the read is still made. Audio follows the video
    // by one frame in the loop, which is why one more read is needed after the last frame.
    EXPECT_EQ(h.events[2].wanted, 0) << "no audio is due before the first frame has played";

    ParsedFile f(out.path());
    EXPECT_TRUE(f.reader.ok());
    // The last progress position may be smaller than the finished file, since closing it can still
    // add data such as the index, but it can never lie beyond its end.
    EXPECT_LE(lastPosition, f.source.size());
    EXPECT_EQ(f.chunks(fcc("00db")).size(), 3u);
    EXPECT_EQ(f.bytes(fcc("01wb")), h.pcm) << "every PCM byte delivered is in the file, in order";
    EXPECT_EQ(h.sampleFramesDelivered, static_cast<uint64_t>(exactEnd(3, 48000, 30000, 1001)))
        << "the audio covers the three frames, to the end of the last one";
}

TEST(CompileExport, AudioPacingAt30000Over1001) {
    TempPath out("pacing");
    TestHost h(out);
    h.frames = 40;
    h.width = 8;
    h.height = 4;
    ASSERT_EQ(h.run(), 0);
    const std::vector<HostEvent> reads = h.only(HostEvent::ReadAudio);
    ASSERT_EQ(reads.size(), 41u) << "one read per frame and one for the last frame's audio";
    int64_t received = 0;
    // For k = 0, 1, 2, 3 the targets are 0, 2002, 3003 and 5005, so the wants are 0, 2002, 1001
    // and 2002. Single wants are uneven, but each is taken from the running total, so rounding
    // does not add up over the film.
    for (size_t k = 0; k < 40; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(reads[k].wanted % 1001, 0) << "targets move in whole multiples of the scale";
        EXPECT_EQ(received + reads[k].wanted, expectedTarget(static_cast<int64_t>(k), 48000, 30000, 1001))
            << "cumulative: the target for k frames minus what came so far";
        received += reads[k].wanted;
    }
    EXPECT_EQ(reads[0].wanted, 0);
    // After forty passes the loop has asked for 62 * 1001 = 62062 sample frames. The exact end is
    // 64064, so the last read asks for 2002.
    EXPECT_EQ(received + reads[40].wanted, exactEnd(40, 48000, 30000, 1001)) << "the last read: the exact end";
    EXPECT_EQ(static_cast<int64_t>(h.sampleFramesDelivered), exactEnd(40, 48000, 30000, 1001));
}

// The loop's targets move in steps of the scale; the read after the last
// frame asks for the audio up to that frame's exact end.
TEST(CompileExport, TheLastReadAsksForTheExactEndOfTheLastFrame) {
    // loopTarget: what the reads inside the loop add up to. A step target
    // for the last read stopped at 1,001 and 551,551.
    struct Case { int32_t samplesPerSec, rate, scale; uint32_t frames; int64_t end, loopTarget; };
    // In the first row frame 1 has a target of round(0.735) * 1001 = 1001, while two frames end at
    // 1471, so the last read wants 470. In the second the loop reaches 549549 and the last read
    // wants 2252. With a scale of 1 and 1920 sample frames per video frame, the third needs no
    // rounding and the last read wants 1920.
    const Case cases[] = {
        {22050, 30000, 1001, 2, 1471, 1001},        // 2 * 1001 / 30000 s
        {44100, 24000, 1001, 300, 551801, 549549},  // 300 * 1001 / 24000 s
        {48000, 25, 1, 7, 13440, 11520},             // whole sample frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samplesPerSec) + " Hz, " + std::to_string(c.frames) + " frames");
        // The numbers in the table are first checked against the two helpers, so a slip in either
        // is reported before the job runs.
        ASSERT_EQ(exactEnd(c.frames, c.samplesPerSec, c.rate, c.scale), c.end);
        ASSERT_EQ(expectedTarget(c.frames - 1, c.samplesPerSec, c.rate, c.scale), c.loopTarget);
        TempPath out("exactend");
        TestHost h(out);
        h.width = 8;
        h.height = 4;
        h.frames = c.frames;
        h.rate = c.rate;
        h.scale = c.scale;
        h.samplesPerSec = c.samplesPerSec;
        ASSERT_EQ(h.run(), 0);
        const std::vector<HostEvent> reads = h.only(HostEvent::ReadAudio);
        ASSERT_EQ(reads.size(), c.frames + 1u);
        int64_t before = 0;
        // The sum leaves out the last read, which belongs to the tail after the loop. Writing k +
        // 1 < size() also avoids taking 1 from an unsigned size.
        for (size_t k = 0; k + 1 < reads.size(); ++k) before += reads[k].wanted;
        EXPECT_EQ(before, c.loopTarget) << "the pacing inside the loop is unchanged";
        EXPECT_EQ(reads.back().wanted, c.end - c.loopTarget);
        EXPECT_EQ(static_cast<int64_t>(h.sampleFramesDelivered), c.end);
        ParsedFile f(out.path());
        // A sample frame takes 4 bytes here, so the data chunks are measured in bytes while the
        // stream header's length counts sample frames.
        EXPECT_EQ(f.bytes(fcc("01wb")).size(), static_cast<size_t>(c.end) * 4) << "all of it is in the file";
        EXPECT_EQ(f.avi.streams[1].header.length, static_cast<uint32_t>(c.end));
    }
}

// Twelve tiny frames at 25 per second, with 44.1 kHz audio.
void twelveFramesWithAudio(TestHost& h) {
    // 44100 / 25 is 1764 sample frames per video frame with no remainder. Twelve frames therefore
    // end at 21168, and the loop's last target is 11 * 1764 = 19404. As nothing is rounded, each
    // difference in the wants comes from what the host delivered.
    h.frames = 12;
    h.width = 8;
    h.height = 4;
    h.rate = 25;
    h.scale = 1;
    h.samplesPerSec = 44100;
}

TEST(CompileExport, AudioShortfallIsAskedForAgain) {
    TempPath out("shortfall");
    TestHost h(out);
    twelveFramesWithAudio(h);
    // Half of each request, rounded up: a request for one sample frame still
    // gets it.
    h.audioFrames = [](int32_t wanted) { return static_cast<int64_t>(wanted > 0 ? (wanted + 1) / 2 : 0); };
    ASSERT_EQ(h.run(), 0);
    int64_t received = 0;
    const std::vector<HostEvent> reads = h.only(HostEvent::ReadAudio);
    const int64_t end = exactEnd(12, 44100, 25, 1);
    // Twelve reads in the loop and one after it would be enough for a host that gives all it is
    // asked for. This one gives half, so the tail has to ask several times.
    ASSERT_GT(reads.size(), 13u);
    for (size_t k = 0; k < reads.size(); ++k) {
        // Inside the loop the target of the frames written so far; after the
        // last frame the end of that frame, until all of it has come.
        const int64_t target = k < 12 ? expectedTarget(static_cast<int64_t>(k), 44100, 25, 1) : end;
        EXPECT_EQ(reads[k].wanted, target - received) << "the shortfall of earlier reads is part of read " << k;
        // The count uses the bytes that came and not the wanted number, at 4 bytes per sample
        // frame.
        received += reads[k].bytes / 4;
    }
    EXPECT_EQ(received, end) << "the host gave all the audio of the twelve frames";
    EXPECT_EQ(h.pcm.size(), static_cast<size_t>(end) * 4);
    ParsedFile f(out.path());
    EXPECT_EQ(f.bytes(fcc("01wb")), h.pcm) << "and all of it is in the file";
}

// After the last frame the audio is read until it reaches the end of that
// frame; a host that gives nothing, or ends, stops it there.
TEST(CompileExport, AudioAfterTheLastFrameStopsWhenTheHostGivesNothingOrEnds) {
    struct Case { const char* what; int64_t readLimit; bool nothingAfterLoop; };
    // In the first row the fourteenth read succeeds with no data; in the second a limit of 13
    // makes the fourteenth answer that the stream has ended. Both have to stop the tail, otherwise
    // the job would go on asking for audio that never comes.
    const Case cases[] = {
        {"the host gives nothing after the last frame", -1, true},
        {"the host ends the audio after the last frame", 13, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath out("audiotail");
        TestHost h(out);
        twelveFramesWithAudio(h);
        // The counter is declared inside the loop so that each case starts at 0; the lambda holds
        // a reference to it and counts its calls during run().
        int reads = 0;
        const bool nothing = c.nothingAfterLoop;
        h.audioFrames = [&reads, nothing](int32_t wanted) {
            ++reads;
            if (nothing && reads > 13) return int64_t{0};
            // Half of each want leaves a shortfall after the thirteenth read, so a fourteenth is
            // due in both cases.
            return static_cast<int64_t>(wanted > 0 ? wanted / 2 : 0);
        };
        h.audioReadLimit = c.readLimit;
        ASSERT_EQ(h.run(), 0);
        const std::vector<HostEvent> asked = h.only(HostEvent::ReadAudio);
        EXPECT_EQ(asked.size(), 14u) << "the loop's twelve reads, one after the last frame, and the one that stops";
        ParsedFile f(out.path());
        EXPECT_EQ(f.bytes(fcc("01wb")), h.pcm) << "what the host gave is in the file";
    }
}

// At 1000 Hz and 10 frames per second the target grows by 100 per video frame. The host gives 250
// for the first want of 0 and nothing after that, so read 1 wants 100 - 250 = -150 and read 2
// wants 200 - 250 = -50. The job must not clamp these to 0: the host sees from them how far ahead
// it is.
TEST(CompileExport, SurplusGivesNegativeWantsSentAsTheyAre) {
    // A host that delivers more than wanted gets negative wants until the
    // target catches up.
    TempPath out("surplus");
    TestHost h(out);
    h.frames = 4;
    h.width = 8;
    h.height = 4;
    h.rate = 10;
    h.scale = 1;
    h.samplesPerSec = 1000;
    h.audioFrames = [](int32_t wanted) { return static_cast<int64_t>(wanted == 0 ? 250 : 0); };
    ASSERT_EQ(h.run(), 0);
    const std::vector<HostEvent> reads = h.only(HostEvent::ReadAudio);
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].wanted, 0);
    EXPECT_EQ(reads[1].wanted, 100 - 250) << "the surplus shows as a negative want";
    EXPECT_EQ(reads[2].wanted, 200 - 250);
}

// In each pass the frame is written and reported before the audio is read. When the third audio
// read ends the stream, the third frame is already in the file, hence three frame reports but two
// audio reports.
TEST(CompileExport, HostEndingTheAudioEndsTheJob) {
    TempPath out("audioend");
    TestHost h(out);
    h.frames = 10;
    h.audioReadLimit = 2;  // the third audio read answers 1
    ASSERT_EQ(h.run(), 0) << "the host ending either stream is a normal end";
    EXPECT_EQ(h.count(HostEvent::FrameReport), 3u) << "the frame of the pass whose audio read ended is kept";
    EXPECT_EQ(h.count(HostEvent::ReadVideo), 3u) << "no read after the end";
    EXPECT_EQ(h.count(HostEvent::AudioReport), 2u);
    ParsedFile f(out.path());
    EXPECT_TRUE(f.reader.ok());
    EXPECT_EQ(f.chunks(fcc("00db")).size(), 3u);
}

// A host that answers a frame read with 0 but sets no address: at the first
// read there is no frame at all, later the previous one would be taken
// again. The job fails with a message and keeps the frames before it.
TEST(CompileExport, AFrameReadWithoutAnAddressFailsTheJobWithAMessage) {
    struct Case {
        int32_t layout;
        int64_t read;
    };
    // Layouts 4 and 1 are YUY2 and RGB, each tried at the first read, where no earlier address
    // exists, and at the third, where two frames have come before.
    for (const Case c : {Case{4, 1}, Case{1, 1}, Case{4, 3}, Case{1, 3}}) {
        SCOPED_TRACE("layout " + std::to_string(c.layout) + ", read " + std::to_string(c.read));
        TempPath out("noaddress");
        TestHost h(out);
        h.layout = c.layout;
        h.frames = 5;
        h.videoReadWithoutAddress = c.read;
        DebugTexts d;
        // The result is 4, not 3: the definitions were accepted and the file created, and the
        // failure came while the job ran.
        EXPECT_EQ(h.run(), 4);
        EXPECT_TRUE(d.contains("The host answered a frame read with 0 but gave no frame address"));
        EXPECT_EQ(h.count(HostEvent::ReadVideo), static_cast<size_t>(c.read)) << "no read after it";
        // The failing read is counted as a read but yields no frame, so read 3 leaves two frames
        // and read 1 none.
        const size_t kept = static_cast<size_t>(c.read - 1);
        EXPECT_EQ(h.count(HostEvent::FrameReport), kept);
        EXPECT_TRUE(fileClosed(out.path())) << "the writer closed its file";
        ParsedFile f(out.path());
        EXPECT_TRUE(f.reader.ok()) << (f.reader.problems().empty() ? "" : f.reader.problems()[0]);
        const std::vector<const riff::Chunk*> frames = f.chunks(fcc("00db"));
        ASSERT_EQ(frames.size(), kept) << "the frames before it, and no other";
        // Contents are compared for YUY2 alone, because its frames are stored just as the host
        // gives them. RGB frames lose a byte per pixel and gain row padding;
        // FramesFormatsAndHeadersPerLayout checks that.
        for (uint32_t n = 0; c.layout == 4 && n < kept; ++n)
            EXPECT_EQ(f.reader.data(*frames[n]), h.hostFrame(n)) << "frame " << n;
    }
}

// The audio request's address and byte count are the host's to set at every
// read. One answered 0 with neither set delivers nothing this time (the
// previous block is not taken again); one with a byte count but no address
// fails the job with a message instead of reading through a stale or null
// pointer.
TEST(CompileExport, AnAudioReadWithoutAnAddressDeliversNothingOrFailsTheJob) {
    struct Case {
        TestHost::AudioWithout leaves;
        int32_t result;
    };
    // The result also picks the expectations below: 0 for the read that leaves both fields unset,
    // 4 for the one that leaves a byte count without an address.
    for (const Case c : {Case{TestHost::AudioWithout::Nothing, 0}, Case{TestHost::AudioWithout::BytesOnly, 4}}) {
        SCOPED_TRACE(c.result == 0 ? "nothing set" : "bytes without an address");
        TempPath out("audionoaddress");
        TestHost h(out);
        h.frames = 6;
        h.audioReadWithoutAddress = 3;
        h.audioReadLeaves = c.leaves;
        DebugTexts d;
        EXPECT_EQ(h.run(), c.result);
        // Both sides are compared as bool, so the message must appear in the failing case and must
        // be absent in the other.
        EXPECT_EQ(d.contains("The host answered an audio read with 0 and 4096 bytes but gave no address"),
                  c.result == 4);
        ParsedFile f(out.path());
        EXPECT_TRUE(f.reader.ok()) << (f.reader.problems().empty() ? "" : f.reader.problems()[0]);
        EXPECT_EQ(f.bytes(fcc("01wb")), h.pcm) << "exactly the audio the host gave, none of it twice";
        // The six frames are expected only when the job runs to its end. In the other case it
        // stops at the third audio read.
        if (c.result == 0) {
            EXPECT_EQ(f.chunks(fcc("00db")).size(), 6u);
        }
    }
}

// The file is opened before the first read, so a bad path ends the job with no call to the host.
// It gives 4 like other failures of a running job; 3 is kept for jobs refused beforehand.
TEST(CompileExport, PathThatCannotBeCreatedFailsWithFour) {
    TestHost h;
    h.path = "Z:\\no-such-folder-for-the-export\\out.avi";
    DebugTexts d;
    EXPECT_EQ(h.run(), 4);
    EXPECT_TRUE(d.contains("AVIOutputFile::_init - error opening file")) << "the writer's text reaches the debugger";
    EXPECT_TRUE(h.events.empty()) << "no frame is read when the file cannot be created";
}

// ---- What lands in the file --------------------------------------------------

struct LayoutCase {
    // One row per layout and size. compression is both the handler in the stream header and
    // biCompression in the format, and is 0 for RGB. chunkBytes is written as a formula so that
    // the row shows where padding or rounded-up chroma comes in.
    int32_t layout;
    int32_t width, height;
    uint32_t compression;
    uint16_t bitCount;
    uint32_t chunkBytes;  // one frame as stored
};

TEST(CompileFile, FramesFormatsAndHeadersPerLayout) {
    // 16 RGB pixels fill 48 bytes, already a multiple of 4, so that row has no padding; 10 pixels
    // fill 30 and need 2 more. For YV12 at 33x17 the planes are 561 + 2 * 153 = 867 bytes. For
    // YUY2 at width 33 a row holds 17 pairs of 4 bytes, 68 in all, and 17 rows make 1156.
    const LayoutCase cases[] = {
        {LAYOUT_RGB, 16, 6, 0, 24, 16 * 3 * 6},
        {LAYOUT_RGB, 10, 6, 0, 24, 32 * 6},  // 30 bytes of pixels, rows padded to 32
        {LAYOUT_YV12, 10, 6, fcc("YV12"), 12, 10 * 6 * 3 / 2},
        {LAYOUT_YUY2, 10, 6, fcc("YUY2"), 16, 10 * 6 * 2},
        // Odd sizes: the chroma planes of ceil(w/2) x ceil(h/2) and the rows
        // of ceil(w/2) pixel pairs are stored whole.
        {LAYOUT_YV12, 33, 17, fcc("YV12"), 12, 33 * 17 + 2 * 17 * 9},  // 867
        {LAYOUT_YV12, 34, 17, fcc("YV12"), 12, 34 * 17 + 2 * 17 * 9},  // 884
        {LAYOUT_YV12, 1, 1, fcc("YV12"), 12, 1 + 2},
        {LAYOUT_YUY2, 33, 17, fcc("YUY2"), 16, 17 * 4 * 17},           // 1,156
        {LAYOUT_YUY2, 1, 1, fcc("YUY2"), 16, 4},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.layout) + " " + std::to_string(c.width));
        TempPath out("layout");
        TestHost h(out);
        h.layout = c.layout;
        h.width = c.width;
        h.height = c.height;
        h.frames = 5;
        h.rate = 25;
        h.scale = 1;
        // 8-bit mono makes one sample frame one byte, so byte counts and sample frame counts are
        // equal here. 22050 / 25 is 882 per video frame, or 4410 for the five.
        h.samplesPerSec = 22050;
        h.channels = 1;
        h.bitsPerSample = 8;
        ASSERT_EQ(h.run(), 0);
        ParsedFile f(out.path());
        ASSERT_TRUE(f.reader.ok()) << f.reader.problems()[0];
        ASSERT_EQ(f.avi.streams.size(), 2u);

        const riff::StreamHeader& vh = f.avi.streams[0].header;
        EXPECT_EQ(vh.type, fcc("vids"));
        EXPECT_EQ(vh.handler, c.compression) << "fccHandler is the frames' compression";
        EXPECT_EQ(vh.rate, 25u);
        EXPECT_EQ(vh.scale, 1u);
        EXPECT_EQ(vh.length, 5u);
        EXPECT_EQ(vh.quality, 0xFFFFFFFFu);
        EXPECT_EQ(vh.sampleSize, 0u);
        EXPECT_EQ(vh.frame[2], c.width);
        EXPECT_EQ(vh.frame[3], c.height);
        EXPECT_EQ(vh.suggestedBufferSize, c.chunkBytes) << "the largest chunk";

        const std::vector<uint8_t> bih = f.reader.data(*f.avi.streams[0].strf);
        ASSERT_EQ(bih.size(), 40u);
        EXPECT_EQ(riff::rd32(&bih[0]), 40u);
        EXPECT_EQ(static_cast<int32_t>(riff::rd32(&bih[4])), c.width);
        EXPECT_EQ(static_cast<int32_t>(riff::rd32(&bih[8])), c.height);
        EXPECT_EQ(riff::rd16(&bih[12]), 1);
        EXPECT_EQ(riff::rd16(&bih[14]), c.bitCount);
        EXPECT_EQ(riff::rd32(&bih[16]), c.compression);
        EXPECT_EQ(riff::rd32(&bih[20]), c.layout == LAYOUT_RGB ? 0u : c.chunkBytes)
            << "biSizeImage: a YUV frame's whole size, 0 for BI_RGB";
        for (size_t i = 24; i < 40; ++i) EXPECT_EQ(bih[i], 0) << "the fields after biSizeImage stay 0, byte " << i;

        const std::vector<const riff::Chunk*> frames = f.chunks(fcc("00db"));
        ASSERT_EQ(frames.size(), 5u);
        for (uint32_t n = 0; n < 5; ++n) {
            // The size is fatal because the comparisons below index the stored frame up to
            // chunkBytes.
            ASSERT_EQ(frames[n]->size, c.chunkBytes) << "frame " << n;
            const std::vector<uint8_t> stored = f.reader.data(*frames[n]);
            const std::vector<uint8_t> host = h.hostFrame(n);
            if (c.layout == LAYOUT_RGB) {
                // The stored row is rounded up to a multiple of 4 bytes: for 10 pixels (30 + 3)
                // with the low two bits cleared is 32. The host's rows have 4 bytes per pixel and
                // no padding, so the two buffers need different strides. Row y is compared with
                // row y, so the job must keep the row order and the order of the three colour
                // bytes and drop only the fourth.
                const size_t row = (static_cast<size_t>(c.width) * 3 + 3) & ~size_t(3);
                for (int32_t y = 0; y < c.height; ++y)
                    for (int32_t x = 0; x < c.width; ++x)
                        for (int b = 0; b < 3; ++b)
                            ASSERT_EQ(stored[y * row + x * 3 + b], host[(y * c.width + x) * 4 + b])
                                << "frame " << n << " pixel " << x << "," << y;
                for (int32_t y = 0; y < c.height; ++y)
                    for (size_t p = static_cast<size_t>(c.width) * 3; p < row; ++p)
                        EXPECT_EQ(stored[y * row + p], 0) << "row padding is zero";
            } else {
                EXPECT_TRUE(std::equal(stored.begin(), stored.end(), host.begin()))
                    << "planar and packed YUV frames are stored as the host gave them";
            }
        }

        const riff::StreamHeader& ah = f.avi.streams[1].header;
        EXPECT_EQ(ah.type, fcc("auds"));
        EXPECT_EQ(ah.handler, 0u);
        // For PCM the scale is the sample frame size and the rate the bytes per second, so rate /
        // scale is the sample rate and the length counts sample frames.
        EXPECT_EQ(ah.scale, 1u) << "nBlockAlign of 8-bit mono";
        EXPECT_EQ(ah.rate, 22050u) << "nAvgBytesPerSec";
        EXPECT_EQ(ah.sampleSize, 1u);
        EXPECT_EQ(ah.length, h.sampleFramesDelivered);
        const std::vector<uint8_t> wfx = f.reader.data(*f.avi.streams[1].strf);
        ASSERT_EQ(wfx.size(), 18u);
        EXPECT_EQ(riff::rd16(&wfx[0]), 1) << "PCM";
        EXPECT_EQ(riff::rd16(&wfx[2]), 1);
        EXPECT_EQ(riff::rd32(&wfx[4]), 22050u);
        EXPECT_EQ(riff::rd32(&wfx[8]), 22050u);
        EXPECT_EQ(riff::rd16(&wfx[12]), 1);
        EXPECT_EQ(riff::rd16(&wfx[14]), 8);
        EXPECT_EQ(riff::rd16(&wfx[16]), 0);
        EXPECT_EQ(f.bytes(fcc("01wb")), h.pcm) << "the PCM is stored byte for byte";
        EXPECT_EQ(h.sampleFramesDelivered, 22050u * 5 / 25) << "five frames of audio at 25 fps";
    }
}

// Without an audio definition the job must neither ask the host for audio nor write an empty
// second stream.
TEST(CompileFile, NoAudioDefinitionGivesOneStream) {
    TempPath out("videoonly");
    TestHost h(out);
    h.audio = false;
    h.frames = 2;
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(h.count(HostEvent::ReadAudio), 0u);
    ParsedFile f(out.path());
    EXPECT_TRUE(f.reader.ok());
    EXPECT_EQ(f.avi.mainHeader.streams, 1u);
    EXPECT_EQ(f.avi.streams.size(), 1u);
    EXPECT_EQ(f.chunks(fcc("00db")).size(), 2u);
}

// ---- Descriptions --------------------------------------------------------------

TEST(Descriptions, UncompressedWithoutAChoice) {
    // Both descriptions depend on the plugin's shared selection, so the test first asserts that no
    // codec is chosen and no audio format is set.
    ASSERT_EQ(PluginAppProbe::chosenCodec(), nullptr);
    ASSERT_TRUE(PluginAppProbe::selection().audioFormatBytes.empty());
    EXPECT_EQ(PluginAppProbe::videoDescription(), "Uncompressed");
    EXPECT_EQ(PluginAppProbe::audioDescription(), "Uncompressed");
}

// The format bytes are not empty here, unlike in the test above, so "Uncompressed" has to come
// from the failed lookup and not from a missing choice.
TEST(Descriptions, AFormatNoLongerInTheCatalogueReadsUncompressed) {
    OutputSelection& selection = PluginAppProbe::selection();
    // selection refers to the plugin's live state, so a copy is kept and put back at the end;
    // later tests rely on an empty choice. The check in between is an EXPECT, since a fatal one
    // would return before the restore.
    const OutputSelection saved = selection;
    selection.audioFormatBytes.assign(18, 0);
    selection.audioFormatBytes[0] = 0x11;
    selection.audioDriverId = 0x1234;
    EXPECT_EQ(PluginAppProbe::audioDescription(), "Uncompressed") << "a format the catalogue does not find";
    selection = saved;
}

// ---- Pacing arithmetic ---------------------------------------------------------

TEST(AudioPacing, MulDivRoundsHalvesAwayFromZero) {
    struct Case { int64_t a, b, c, want; };
    // Halves move away from zero on both sides: 1.5 gives 2 and -1.5 gives -2. A divisor of 0
    // gives -1, as Win32 MulDiv does. The last row has a result of 6,400,000,000, which only
    // 64-bit arithmetic can hold.
    const Case cases[] = {
        {1, 3, 2, 2}, {1, 1, 2, 1}, {-1, 1, 2, -1}, {1, -3, 2, -2}, {5, 48000, 30000, 8},
        {7, 1, 0, -1}, {3, 48000, 30000, 5}, {0, 48000, 30000, 0},
        {4000000000LL, 48000, 30000, 6400000000LL},  // past 32 bits: no wrap
    };
    for (const Case& c : cases)
        EXPECT_EQ(mulDivRound(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

// MulDiv serves as an independent reference while its 32-bit arguments and result are large
// enough. The cast comes before the multiplication by 1001, so that step is done in 64 bits.
TEST(AudioPacing, TargetsMatchMulDivOfWin32WhileTheyFit) {
    for (int64_t k = 0; k < 5000; k += 7)
        EXPECT_EQ(audioTarget(k, 48000, 30000, 1001),
                  static_cast<int64_t>(MulDiv(static_cast<int>(k), 48000, 30000)) * 1001)
            << "frame " << k;
    // Twelve and a half hours at 48 kHz overflow 32 bits; the target keeps
    // counting.
    const int64_t frames = 30 * 3600 * 13;
    // 13 hours at 30 frames per second are 1,404,000 frames, and at 1600 sample frames each the
    // target is 2,246,400,000, above the 2,147,483,647 of a signed 32-bit count.
    EXPECT_EQ(audioTarget(frames, 48000, 30, 1), frames * 1600);
}

} // namespace
