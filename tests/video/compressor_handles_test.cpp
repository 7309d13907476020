// The codec handle a VideoSequenceCompressor uses: the job's own, forgotten
// when the job ends (its owner closes it then, and the VCM may hand the value
// to another codec), or one prepare opens itself by the name the codec is
// installed under, never by the FourCC the codec reports.
#include "ScriptedCodecs.h"
#include "VideoSequenceCompressorProbe.h"

#include "video/VideoSequenceCompressor.h"

#include <string>

using namespace video_test;
using testcodec::ACCEPT_RGB24;
using testcodec::ACCEPT_YUY2;
using testcodec::kSlot1;
using testcodec::kSlot2;

namespace {

class CompressorHandles : public ScriptedCodecs {
protected:
    void TearDown() override {
        compressor.finish();
        if (own) ICClose(own);
        ScriptedCodecs::TearDown();
    }
    bool prepare(HIC hic, uint32_t reported, uint32_t installed = 0) {
        return compressor.prepare(reported, hic, 64, 48, 25, 1, BI_RGB, 24, nullptr, 0, CodecPass::SinglePass,
                                  VideoSequenceCompressor::kUnknownFrameCount, installed);
    }
    void compressOne() {
        std::vector<uint8_t> frame(64 * 48 * 3, 0x33);
        bool key = false;
        uint32_t size = 0;
        ASSERT_NE(compressor.compressFrame(frame.data(), &key, &size), nullptr);
    }
    // Instances of the slot opened, and messages to them, since the log was
    // cleared.
    std::vector<LogEntry> log(uint32_t slot) const { return control.logOf(slot); }

    VideoSequenceCompressor compressor;
    HIC own = nullptr;
};

// A codec installed as TST2 that reports TST1, the FourCC of the codec
// installed before it: opened by the FourCC it reports, the job's frames went
// to that other codec.
TEST_F(CompressorHandles, PrepareOpensTheCodecByItsInstalledName) {
    script(kSlot1, accepting(ACCEPT_RGB24, L"First"));
    script(kSlot2, accepting(ACCEPT_RGB24, L"Second", kSlot1));
    control.clearLog();
    ASSERT_TRUE(prepare(nullptr, kSlot1, kSlot2));
    compressOne();
    ASSERT_TRUE(compressor.finish());
    EXPECT_TRUE(log(kSlot1).empty()) << "the codec whose FourCC the other reports is not opened";
    const std::vector<LogEntry> second = log(kSlot2);
    EXPECT_EQ(only(second, DRV_OPEN).size(), 1u);
    EXPECT_EQ(only(second, ICM_COMPRESS).size(), 1u);
    EXPECT_EQ(only(second, DRV_CLOSE).size(), 1u) << "finish closes the handle prepare opened";

    control.clearLog();
    EXPECT_FALSE(prepare(nullptr, kSlot1)) << "without a handle or an installed name there is nothing to open";
    EXPECT_TRUE(log(kSlot1).empty());
}

// The job's handle is forgotten when its compression ends, however it ends:
// nothing the compressor does later can reach the value.
TEST_F(CompressorHandles, TheJobsHandleIsForgottenWhenTheJobEnds) {
    script(kSlot1, accepting(ACCEPT_RGB24));
    own = ICOpen(ICTYPE_VIDEO, kSlot1, ICMODE_COMPRESS);
    ASSERT_NE(own, nullptr);
    struct Ending {
        const char* what;
        bool begins;
    } endings[] = {{"a job that finished", true}, {"a prepare the codec refused", false}};
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        script(kSlot1, accepting(e.begins ? ACCEPT_RGB24 : ACCEPT_YUY2));
        ASSERT_EQ(prepare(own, kSlot1), e.begins);
        if (e.begins) {
            EXPECT_EQ(VideoSequenceCompressorProbe::codec(compressor), own);
            compressOne();
            ASSERT_TRUE(compressor.finish());
        }
        EXPECT_EQ(VideoSequenceCompressorProbe::codec(compressor), nullptr);
    }
}

} // namespace
