// The export job with a chosen codec: the scriptable test codec compresses
// the frames, fails them, or refuses to start; two-pass jobs run their
// analysis pass first.
#include "ScriptedCodecJob.h"

#include "tests/video/VideoSequenceCompressorProbe.h"
#include "video/FrameLayouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

using riff::fcc;
using testcodec::kSlot1;

// Scripted as the codec's output compression, then looked for in the stream header's handler and
// in the stream format.
constexpr uint32_t kOutputFourcc = testcodec::fourcc('T', 'C', 'O', 'D');

// A second handle of slot 1 of the test's own, for the tests that drive
// the codec directly.
class CodecJob : public ScriptedCodecJob {
protected:
    // An ASSERT in the base SetUp only leaves that function, so the failure has to be asked for
    // here. hic is then still null and TearDown skips closing it.
    void SetUp() override {
        ScriptedCodecJob::SetUp();
        if (HasFatalFailure()) return;
        hic = ICOpen(ICTYPE_VIDEO, kSlot1, ICMODE_COMPRESS);
        ASSERT_NE(hic, nullptr);
        script.fourcc = kOutputFourcc;
        // The sizes repeat after the third: frames 0 to 4 come out as 100, 37, 2000, 100 and 37
        // bytes.
        script.frameSizes[0] = 100;
        script.frameSizes[1] = 37;
        script.frameSizes[2] = 2000;
        script.frameSizeCount = 3;
    }
    // The test's own handle goes first, before the base closes the catalogue's handles and resets
    // the control.
    void TearDown() override {
        if (hic) ICClose(hic);
        ScriptedCodecJob::TearDown();
    }
    // Needs a codec to be chosen, so call it after apply; the selection's index is used unchecked.
    VideoCodecEntry& chosen() { return PluginAppProbe::codecs().entry(static_cast<size_t>(PluginAppProbe::selection().codec)); }

    HIC hic = nullptr;
};

TEST_F(CodecJob, CompressedFramesGoIntoTheFileWithTheCodecsFormat) {
    script.clearKeyFrame = 0;
    // Script changes have to come before apply, which sends the script to the slot and then
    // enumerates the codecs. It also clears the log, so the messages counted later are the job's
    // own.
    apply();
    TempPath out("codec");
    TestHost h(out);
    h.frames = 5;
    ASSERT_EQ(h.run(), 0);

    const std::vector<HostEvent> reports = h.only(HostEvent::FrameReport);
    ASSERT_EQ(reports.size(), 5u);
    const uint32_t sizes[5] = {100, 37, 2000, 100, 37};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(reports[i].bytes, sizes[i]) << "the report carries the compressed size of frame " << i;
        EXPECT_EQ(reports[i].keyFrame, 1u) << "every frame is requested as a key frame";
    }
    EXPECT_EQ(messages(ICM_COMPRESS).size(), 5u);
    EXPECT_EQ(messages(ICM_COMPRESS_END).size(), 1u) << "the sequence is ended once";

    ParsedFile f(out.path());
    ASSERT_TRUE(f.reader.ok());
    ASSERT_EQ(f.avi.streams.size(), 2u);
    EXPECT_EQ(f.avi.streams[0].header.handler, kOutputFourcc) << "fccHandler is the codec's output compression";
    // Without a palette the format is a bare 40-byte BITMAPINFOHEADER: biBitCount lies at offset
    // 14 and biCompression at offset 16.
    const std::vector<uint8_t> strf = f.reader.data(*f.avi.streams[0].strf);
    ASSERT_EQ(strf.size(), 40u);
    EXPECT_EQ(riff::rd32(&strf[16]), kOutputFourcc);
    EXPECT_EQ(riff::rd16(&strf[14]), 24);
    const std::vector<const riff::Chunk*> frames = videoChunks(f);
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[i]->id, fcc("00dc")) << "compressed frames are 00dc chunks";
        ASSERT_EQ(frames[i]->size, sizes[i]);
        const std::vector<uint8_t> d = f.reader.data(*frames[i]);
        // The test codec puts the frame's number into the first four bytes, so swapped or repeated
        // frames would show even where sizes are equal.
        EXPECT_EQ(riff::rd32(d.data()), i) << "the codec's bytes for frame " << i << " as it made them";
    }
}

TEST_F(CodecJob, NotAKeyFrameWhenTheCodecSaysSo) {
    script.clearKeyFrame = 1;
    apply();
    TempPath out("delta");
    TestHost h(out);
    h.frames = 3;
    ASSERT_EQ(h.run(), 0);
    const std::vector<HostEvent> reports = h.only(HostEvent::FrameReport);
    ASSERT_EQ(reports.size(), 3u);
    for (const HostEvent& e : reports) EXPECT_EQ(e.keyFrame, 0u);
    ParsedFile f(out.path());
    ASSERT_NE(f.avi.idx1, nullptr);
    const std::vector<uint32_t> flags = idx1VideoFlags(f);
    for (uint32_t flag : flags) EXPECT_EQ(flag, 0u) << "indexed as not a key frame";
    // The loop above passes on an empty list, so the count has to be checked as well.
    EXPECT_EQ(flags.size(), 3u) << "every frame is in the legacy index";
}

TEST_F(CodecJob, PaletteTravelsIntoTheStreamFormat) {
    script.paletteEntries = 16;
    apply();
    TempPath out("palette");
    TestHost h(out);
    h.frames = 1;
    ASSERT_EQ(h.run(), 0);
    ParsedFile f(out.path());
    ASSERT_EQ(f.avi.streams.size(), 2u);
    const std::vector<uint8_t> strf = f.reader.data(*f.avi.streams[0].strf);
    // 16 entries of four bytes make 64, so the whole format is 104 bytes.
    ASSERT_EQ(strf.size(), 40u + 16 * 4) << "the header and four bytes per palette entry";
    // Entry 3 starts at 40 + 12 = 52; offset 53 is its second byte, the green of an RGBQUAD.
    EXPECT_EQ(strf[40 + 4 * 3 + 1], 9) << "palette entry 3 as the codec gave it";
}

TEST_F(CodecJob, FrameFailureEndsTheJobWithFourAndKeepsWhatWasWritten) {
    // Counted from 0: frames 0 and 1 are compressed and written and the third fails, which gives
    // the three reads, two reports and two frames in the file below.
    script.failFrame = 2;
    apply();
    TempPath out("fail");
    TestHost h(out);
    h.frames = 6;
    // Has to exist before run, because it collects only the texts sent while it lives.
    DebugTexts d;
    EXPECT_EQ(h.run(), 4);
    EXPECT_TRUE(d.contains("Video compression"));
    EXPECT_EQ(h.count(HostEvent::ReadVideo), 3u) << "no read after the failing frame";
    EXPECT_EQ(h.count(HostEvent::FrameReport), 2u);
    EXPECT_EQ(messages(ICM_COMPRESS_END).size(), 1u) << "the compression is ended after the failure";
    ParsedFile f(out.path());
    EXPECT_TRUE(f.reader.ok()) << "the file is finalised with the frames before the failure";
    EXPECT_EQ(f.avi.mainHeader.totalFrames, 2u);
}

TEST_F(CodecJob, OverstatedFrameSizeFailsInsteadOfReadingPastTheBuffer) {
    // The first frame already fails, so no frame report is sent at all.
    script.overstateSize = 1;
    apply();
    TempPath out("overstate");
    TestHost h(out);
    h.frames = 3;
    EXPECT_EQ(h.run(), 4);
    EXPECT_EQ(h.count(HostEvent::FrameReport), 0u);
}

TEST_F(CodecJob, CodecThatCannotStartFailsWithFourAndNoFile) {
    script.layouts = 0;  // the compression query is refused
    apply();
    TempPath out("refused");
    TestHost h(out);
    EXPECT_EQ(h.run(), 4);
    // The refusal comes before the first callback: the host sees neither a read nor a report.
    EXPECT_TRUE(h.events.empty());
    EXPECT_FALSE(out.exists());
}

TEST_F(CodecJob, AudioStreamThatCannotOpenEndsTheBegunCompression) {
    apply();
    OutputSelection& selection = PluginAppProbe::selection();
    selection.audioFormatBytes.assign(18, 0);
    selection.audioFormatBytes[0] = 0x11;
    selection.audioDriverId = 0;  // no driver: the stream cannot open
    TempPath out("noaudio");
    TestHost h(out);
    EXPECT_EQ(h.run(), 4);
    EXPECT_FALSE(out.exists());
    // One begin shows that the video compression had started before the audio stream failed.
    // Without the matching end the codec would be left in the middle of a sequence.
    EXPECT_EQ(messages(ICM_COMPRESS_BEGIN).size(), 1u);
    EXPECT_EQ(messages(ICM_COMPRESS_END).size(), 1u) << "the compression begun for the job is ended";
}

TEST_F(CodecJob, DescriptionNamesTheChosenCodecWhileItIsUsable) {
    script.fourcc = 0;  // the catalogue knows the codec by the FourCC it reports
    apply();
    EXPECT_EQ(PluginAppProbe::videoDescription(), "Scriptable test codec 1") << "the codec's own description";
    script.layouts = 0;  // refiltered, the codec is no longer usable
    // apply is not called again, so the changed script must be sent by hand before filterCodecs
    // asks the codec anew. The selection still points at the codec; only the description falls
    // back.
    control.script(kSlot1, script);
    PluginAppProbe::codecs().filterCodecs(640, 480);
    EXPECT_EQ(PluginAppProbe::videoDescription(), "Uncompressed");
}

// A temporal codec keeps the previous frame in a buffer of one whole input
// frame; at odd sizes that is the standard layout's size, not w * h * bits / 8.
TEST_F(CodecJob, PreviousFrameOfATemporalCodecHoldsAWholeOddSizedFrame) {
    script.flags = VIDCF_TEMPORAL;
    apply();
    struct Case { int32_t layout, width, height; size_t frameBytes; };
    // YV12 at 33x17 has 561 luma bytes and two chroma planes of 17 x 9, 867 in all, where w * h *
    // 12 / 8 gives 841. YUY2 rounds 33 pixels up to 17 pairs of four bytes, 68 a row and 1156 in
    // all. RGB pads its 99-byte rows to 100, which makes 1700.
    const Case cases[] = {
        {LAYOUT_YV12, 33, 17, 33 * 17 + 2 * 17 * 9},
        {LAYOUT_YV12, 34, 17, 34 * 17 + 2 * 17 * 9},
        {LAYOUT_YUY2, 33, 17, 17 * 4 * 17},
        {LAYOUT_RGB, 33, 17, 100 * 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.layout) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        TempPath out("temporal");
        TestHost h(out);
        h.layout = c.layout;
        h.width = c.width;
        h.height = c.height;
        h.frames = 3;
        ASSERT_EQ(h.run(), 0);
        const VideoSequenceCompressor& vc = PluginAppProbe::compressor();
        ASSERT_NE(VideoSequenceCompressorProbe::previousFrame(vc), nullptr) << "the buffer stays until the next job";
        // _msize gives the size of the heap block itself, so a buffer that is too large fails the
        // test just as one that is too small.
        EXPECT_EQ(_msize(const_cast<uint8_t*>(VideoSequenceCompressorProbe::previousFrame(vc))), c.frameBytes);
    }
}

// The codec decodes every frame into the previous-frame buffer when only the
// first frame is forced: the test codec writes one whole frame of the
// standard layout there, which the buffer must hold to its last byte.
TEST_F(CodecJob, TemporalDecodingFillsTheWholePreviousFrame) {
    script.flags = VIDCF_TEMPORAL;
    apply();
    struct Case { uint32_t compression; int32_t bits; size_t frameBytes; };
    const Case cases[] = {
        {kCompressionYV12, 12, 33 * 17 + 2 * 17 * 9},
        {kCompressionYUY2, 16, 17 * 4 * 17},
    };
    for (const Case& c : cases) {
        // Driven through the test's own handle without a job, in the order init, setFramesInfo,
        // begin, compressFrame for each frame, finish. The previous-frame buffer is there once
        // begin has run.
        VideoSequenceCompressor vc;
        BITMAPINFOHEADER in = {};
        in.biSize = sizeof in;
        in.biWidth = 33;
        in.biHeight = 17;
        in.biPlanes = 1;
        in.biBitCount = static_cast<WORD>(c.bits);
        in.biCompression = c.compression;
        BITMAPINFOHEADER outFormat = {};
        // The output format comes from the codec itself, so the compressor is set up with a pair
        // of formats the codec agrees to.
        ASSERT_EQ(ICSendMessage(hic, ICM_COMPRESS_GET_FORMAT, reinterpret_cast<DWORD_PTR>(&in),
                                reinterpret_cast<DWORD_PTR>(&outFormat)),
                  ICERR_OK);
        vc.init(hic, &in, &outFormat, 10000, 0);
        vc.setFramesInfo(0, 40000, 10);
        vc.begin();
        ASSERT_NE(VideoSequenceCompressorProbe::previousFrame(vc), nullptr);
        ASSERT_EQ(_msize(const_cast<uint8_t*>(VideoSequenceCompressorProbe::previousFrame(vc))), c.frameBytes);
        // The input is filled with 0x11 and the codec decodes to 0x5A, so a plain copy of the
        // input could not pass the check below.
        std::vector<uint8_t> frame(c.frameBytes, 0x11);
        control.clearLog();
        for (int n = 0; n < 3; ++n) {
            bool key = false;
            uint32_t size = 0;
            vc.compressFrame(frame.data(), &key, &size);
        }
        vc.finish();
        EXPECT_EQ(messages(ICM_DECOMPRESS).size(), 3u) << "every frame decoded again for the next";
        // Read after finish, which leaves the buffer in place; it goes with the compressor, so the
        // check stays inside the loop.
        const uint8_t* prev = VideoSequenceCompressorProbe::previousFrame(vc);
        EXPECT_TRUE(std::all_of(prev, prev + c.frameBytes, [](uint8_t b) { return b == 0x5A; }))
            << "the codec's decoded frame fills the buffer, last chroma samples included";
    }
}

TEST_F(CodecJob, AnExceptionInTheJobEndsTheCompressionAndClosesTheFile) {
    apply();
    TempPath out("throw");
    TestHost h(out);
    h.frames = 10;
    // The job reads audio once after each video frame, so the fourth audio read comes when four
    // frames are already written.
    h.throwingAudioRead = 4;
    DebugTexts d;
    // The exception leaves the host's callback, passes through the job and comes out of Compile as
    // the result 4.
    EXPECT_EQ(h.run(), 4);
    EXPECT_TRUE(d.contains("DoCompile: the export failed: host gave up\n"));
    EXPECT_EQ(messages(ICM_COMPRESS_END).size(), 1u) << "the compression is ended once";
    EXPECT_FALSE(VideoSequenceCompressorProbe::started(PluginAppProbe::compressor()));
    EXPECT_FALSE(PluginAppProbe::exporting()) << "the export is over";
    // Must come before ParsedFile opens the file: the check asks for the file without sharing, and
    // the reader's own handle would make it fail.
    EXPECT_TRUE(fileClosed(out.path())) << "the writer closed its file";
    ParsedFile f(out.path());
    EXPECT_TRUE(f.reader.ok()) << "the file is finalised";
    EXPECT_EQ(f.avi.mainHeader.totalFrames, 4u) << "with the four frames written before the host gave up";
}

// ---- Two-pass jobs -----------------------------------------------------------

TEST_F(CodecJob, TwoPassWithUncompressedVideoSendsNothingToTheCodecChosenBefore) {
    apply();
    // apply has left a usable codec in the catalogue; only the selection changes, so the job must
    // go by the selection when it decides on an analysis pass.
    PluginAppProbe::selection().chooseUncompressed();  // chosen after the codec
    TempPath out("twopassraw");
    TestHost h(out);
    h.twoPass = true;
    h.frames = 4;
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(messages(ICM_COMPRESS).empty()) << "no analysis pass through the old codec";
    EXPECT_TRUE(messages(ICM_COMPRESS_BEGIN).empty());
    // Four frames and the read that ends them. A second pass over the frames would make it ten.
    EXPECT_EQ(h.count(HostEvent::ReadVideo), 5u) << "the frames are read once";
    ParsedFile f(out.path());
    EXPECT_EQ(f.chunks(fcc("00db")).size(), 4u) << "the frames are stored uncompressed";
}

TEST_F(CodecJob, TwoPassOnRgbFailsWithoutReadingAndSaysWhy) {
    apply();
    TempPath out("twopassrgb");
    TestHost h(out);
    h.layout = LAYOUT_RGB;
    h.twoPass = true;
    DebugTexts d;
    EXPECT_EQ(h.run(), 4);
    // The layout is turned down before the first read, before the file is created and before the
    // codec is begun.
    EXPECT_TRUE(h.events.empty()) << "the analysis pass has nothing to analyse for RGB";
    EXPECT_FALSE(out.exists());
    EXPECT_TRUE(d.contains("FirstPass: two-pass compression takes YV12 or YUY2 frames; the analysis pass does not "
                           "run on RGB\n"));
    EXPECT_TRUE(messages(ICM_COMPRESS_BEGIN).empty());
}

TEST_F(CodecJob, TwoPassAnalysesEveryFrameThenExportsFromTheFirst) {
    script.stateSize = 4;
    apply();
    // Each state repeats one value, so a single byte of a logged message tells which pass it
    // belongs to.
    const uint8_t first[4] = {1, 1, 1, 1}, second[4] = {2, 2, 2, 2};
    // Has to follow apply, since chosen needs the selection apply makes.
    chosen().setFirstPassState(first, 4);
    chosen().setSecondPassState(second, 4);
    TempPath out("twopass");
    TestHost h(out);
    h.twoPass = true;
    h.frames = 4;
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(h.analysisFrames, 4u) << "the analysis pass reads every frame";
    EXPECT_EQ(h.count(HostEvent::ReadVideo), 4u + 1 + 4 + 1) << "both passes read to their end";
    // Events 0 to 4 are the analysis reads, four frames and the end; 5 is the export's first frame
    // and 6 its report, so audio first comes at 7.
    size_t firstAudio = 0;
    while (firstAudio < h.events.size() && h.events[firstAudio].kind != HostEvent::ReadAudio) ++firstAudio;
    EXPECT_EQ(firstAudio, 7u) << "five reads of the analysis pass, then the export's first frame and its report: "
                                 "the pass reads no audio and reports nothing";
    for (size_t i = 0; i < 5 && i < h.events.size(); ++i)
        EXPECT_EQ(h.events[i].kind, HostEvent::ReadVideo) << "event " << i << " of the analysis pass";
    EXPECT_EQ(h.events[4].answer, 5) << "the host ends the pass with 5";
    EXPECT_EQ(messages(ICM_COMPRESS).size(), 8u) << "each frame goes to the codec once per pass";
    EXPECT_EQ(messages(ICM_COMPRESS_BEGIN).size(), 2u);
    EXPECT_EQ(messages(ICM_COMPRESS_END).size(), 2u);
    // The states of the two passes were handed to the codec, in order.
    std::vector<uint8_t> states;
    // Messages with a null pointer or fewer than four bytes carry no whole state and are left out.
    for (const testcodec::LogEntry& e : messages(ICM_SETSTATE))
        if (e.byteCount >= 4 && e.lParam1 != 0) states.push_back(e.bytes[0]);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), 1) << "the first pass starts from the first-pass state";
    // Searched for anywhere, because only the first message's place is fixed and others may lie
    // between the two states.
    EXPECT_NE(std::find(states.begin(), states.end(), 2), states.end()) << "the second pass gets its own state";
    ParsedFile f(out.path());
    EXPECT_EQ(f.avi.mainHeader.totalFrames, 4u) << "only the second pass is written";
}

TEST_F(CodecJob, TwoPassStoppedByTheHostGivesTwoAndNoFile) {
    apply();
    TempPath out("stopped");
    TestHost h(out);
    h.twoPass = true;
    // The host's 2 comes back as the job's result. Audio is read only in the export pass, so none
    // is asked for.
    h.analysisEndAnswer = 2;
    EXPECT_EQ(h.run(), 2);
    EXPECT_FALSE(out.exists());
    EXPECT_EQ(h.count(HostEvent::ReadAudio), 0u);
    EXPECT_EQ(messages(ICM_COMPRESS_END).size(), 1u) << "the analysis compression is ended";
}

TEST_F(CodecJob, TwoPassEndingOtherwiseFailsWithFour) {
    apply();
    TempPath out("otherend");
    TestHost h(out);
    h.twoPass = true;
    // 1 is the normal end of an export, but after the analysis pass only 5 leads on to the export.
    h.analysisEndAnswer = 1;
    EXPECT_EQ(h.run(), 4);
    EXPECT_FALSE(out.exists());
}

// The analysis pass reads through the same request: a read answered 0
// without an address ends the pass as failed, before any file.
TEST_F(CodecJob, TwoPassWithAFrameReadWithoutAnAddressFailsBeforeAnyFile) {
    apply();
    // One apply serves both rounds, so the log is cleared at the end of each. With read 1 the
    // codec gets no frame, with read 2 it gets one.
    for (const int64_t read : {1, 2}) {
        SCOPED_TRACE("read " + std::to_string(read));
        TempPath out("passnoaddress");
        TestHost h(out);
        h.twoPass = true;
        h.videoReadWithoutAddress = read;
        DebugTexts d;
        EXPECT_EQ(h.run(), 4);
        EXPECT_TRUE(d.contains("The host answered a frame read with 0 but gave no frame address"));
        EXPECT_FALSE(out.exists());
        EXPECT_EQ(h.count(HostEvent::ReadVideo), static_cast<size_t>(read)) << "the pass stops at that read";
        EXPECT_EQ(messages(ICM_COMPRESS).size(), static_cast<size_t>(read - 1)) << "only real frames reach the codec";
        control.clearLog();
    }
}

TEST_F(CodecJob, TwoPassWithAFailingFrameFailsBeforeAnyFile) {
    // Counted from 0, so the second frame fails after two reads. In a one-pass job the frames
    // before a failure stay in a file; here the file has not been created yet.
    script.failFrame = 1;
    apply();
    TempPath out("passfail");
    TestHost h(out);
    h.twoPass = true;
    DebugTexts d;
    EXPECT_EQ(h.run(), 4);
    EXPECT_TRUE(d.contains("Video compression")) << "the pass sends the compressor's text";
    EXPECT_FALSE(out.exists());
    EXPECT_EQ(h.count(HostEvent::ReadVideo), 2u) << "the pass stops at the failing frame";
}

} // namespace
