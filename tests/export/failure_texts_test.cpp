// Every way an export fails, through the whole DLL as a host loads it: the
// job ends with its result code, and the plug-in's debugger output says in
// one line of its own what failed. The texts are caught as a host catches
// them, from the exception OutputDebugStringA raises.
#include "audio/AcmWalk.h"
#include "audio/SettingsBlob.h"
#include "drivers/acm_test/TestAcmControl.h"
#include "tests/plugin/DebuggerTexts.h"
#include "video/PluginHost.h"
#include "video/ScriptedCodecs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace video_test;
using testcodec::ACCEPT_RGB24;
using testcodec::ACCEPT_YUY2;
using testcodec::kSlot1;

namespace {

// The trace every job sends before it knows anything is wrong.
bool isTrace(const std::string& t) {
    return t == "compile: parsing defs\n" || t.rfind("compile: stream", 0) == 0 || t.rfind("DoCompile: vd=", 0) == 0;
}

// One line: nothing but a final line feed breaks it.
bool singleLine(const std::string& t) {
    const size_t n = t.find_first_of("\r\n");
    return !t.empty() && (n == std::string::npos || (t[n] == '\n' && n + 1 == t.size()));
}

// Whether text is pattern, where "..." matches any run of characters.
bool matches(const std::string& text, const std::string& pattern) {
    const std::string gap = "...";
    size_t at = 0, from = 0;
    for (bool first = true;; first = false) {
        const size_t next = pattern.find(gap, from);
        const std::string piece = pattern.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (next == std::string::npos) {
            // The last piece closes the text.
            return text.size() >= at + piece.size() && text.compare(text.size() - piece.size(), piece.size(), piece) == 0 &&
                   (!first || text.size() == piece.size());
        }
        const size_t found = first ? (text.compare(0, piece.size(), piece) == 0 ? 0 : std::string::npos)
                                   : text.find(piece, at);
        if (found == std::string::npos) return false;
        at = found + piece.size();
        from = next + gap.size();
    }
}

// A format of a driver as the catalogue walk finds it for PCM at this rate.
bool findFormat(const std::string& driver, uint32_t tag, uint32_t rate, HACMDRIVERID* id,
                std::vector<uint8_t>* bytes) {
    for (const acmwalk::Accepted& a : acmwalk::accepted(static_cast<int>(rate), 2))
        if (a.driverName == driver && a.formatTag == tag && acmwalk::rateOf(a.bytes) == rate) {
            *id = a.driverId;
            *bytes = a.bytes;
            return true;
        }
    return false;
}

struct Case {
    const char* what;
    // The codec's script, the blob handed over, and the job's own fields.
    std::function<void(Script&, testacm::Script&, std::vector<uint8_t>& blob, ExportJob&)> setUp;
    int32_t result;
    // The failure text; "..." stands for any run of characters (a driver's
    // name, an error code).
    std::string text;
};

class FailureTexts : public ScriptedCodecs, public ::testing::WithParamInterface<Case> {};

TEST_P(FailureTexts, EachFailureSaysWhatFailedInOneLine) {
    const Case& c = GetParam();
    testacm::Control acm;
    ASSERT_TRUE(acm.loaded()) << "the test ACM driver is installed in the prefix";
    Script codec = accepting(ACCEPT_RGB24 | ACCEPT_YUY2);
    testacm::Script audio;
    std::vector<uint8_t> blob = selectionBlob(kSlot1);
    TempPath file("failure");
    ExportJob job;
    job.path = file.path();
    job.layout = 4;
    c.setUp(codec, audio, blob, job);
    script(kSlot1, codec);
    ASSERT_TRUE(acm.set(audio));

    PluginDll dll;
    ASSERT_TRUE(dll.ok()) << "cannot load " << FLOUT_DLL;
    dll.getInfo();
    dll.setState(blob);
    DebuggerTexts d;
    EXPECT_EQ(job.run(dll), c.result);

    std::vector<std::string> said;
    for (const std::string& t : d.texts)
        if (!isTrace(t)) said.push_back(t);
    for (const std::string& t : d.texts) EXPECT_TRUE(singleLine(t)) << "a text of more than one line: " << t;
    size_t found = 0;
    for (const std::string& t : said) found += matches(t, c.text);
    std::string all;
    for (const std::string& t : said) all += "\n  " + t;
    EXPECT_EQ(found, 1u) << "wanted once: " << c.text << "\nthe plug-in said:" << all;
    if (c.result == 3) {
        EXPECT_FALSE(file.exists()) << "a refused job creates no file";
    }
}

// A blob that chooses a format of a driver, with uncompressed video.
std::vector<uint8_t> audioBlob(const char* driver, uint32_t tag, uint32_t rate) {
    HACMDRIVERID id = nullptr;
    std::vector<uint8_t> format;
    if (!findFormat(driver, tag, rate, &id, &format)) return {};
    return audiotest::settingsBlob(audiotest::idWord(id), format);
}

// A codec of 4-byte states that refuses a state beginning with 0xEE, and a
// blob whose states (one pass, first pass, second pass) begin with 1, 2 and
// 3, but with 0xEE for the one at `refused`.
void refusingState(Script& s, std::vector<uint8_t>& blob, int refused) {
    s.stateSize = 4;
    s.refuseStateStartingWith = 0xEE;
    std::vector<uint8_t> states[3] = {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}};
    states[refused][0] = 0xEE;
    blob = selectionBlob(kSlot1, states[0], states[1], states[2]);
}

const Case kCases[] = {
    // Video.
    {"a codec that refuses the host's layout",
     [](Script& s, testacm::Script&, std::vector<uint8_t>&, ExportJob&) { s.layouts = ACCEPT_RGB24; }, 4,
     "VideoSequenceCompressor::prepare - codec TST1 does not accept YUY2 frames of 64x48\n"},
    {"a codec that gives no output format",
     [](Script& s, testacm::Script&, std::vector<uint8_t>&, ExportJob&) { s.refuse = testcodec::REFUSE_GET_FORMAT; },
     4, "VideoSequenceCompressor::prepare - codec TST1 gave no usable output format for YUY2 frames of 64x48\n"},
    {"a codec that cannot begin",
     [](Script& s, testacm::Script&, std::vector<uint8_t>&, ExportJob&) {
         s.refuse = testcodec::REFUSE_COMPRESS_BEGIN;
     },
     4, "VideoSequenceCompressor::prepare - codec TST1: Unable to start video compression\n"},
    {"a codec that fails a frame",
     [](Script& s, testacm::Script&, std::vector<uint8_t>&, ExportJob&) { s.failFrame = 3; }, 4,
     "Video compression"},
    {"two-pass on RGB frames",
     [](Script&, testacm::Script&, std::vector<uint8_t>&, ExportJob& j) {
         j.layout = 1;
         j.twoPass = true;
     },
     4, "FirstPass: two-pass compression takes YV12 or YUY2 frames; the analysis pass does not run on RGB\n"},
    {"an analysis pass the host ends otherwise",
     [](Script&, testacm::Script&, std::vector<uint8_t>&, ExportJob& j) {
         j.twoPass = true;
         j.analysisEnd = 1;
     },
     4, "FirstPass: the host ended the analysis pass with 1, not 5 (complete) or 2 (stop)\n"},
    {"a two-pass codec that refuses the layout",
     [](Script& s, testacm::Script&, std::vector<uint8_t>&, ExportJob& j) {
         s.layouts = ACCEPT_RGB24;
         j.twoPass = true;
     },
     4, "VideoSequenceCompressor::prepare - codec TST1 does not accept YUY2 frames of 64x48\n"},
    // A state the codec answers with an error: the pass would run on settings
    // nobody chose. Each pass's state begins with its own byte; the codec
    // refuses the one that begins with 0xEE.
    {"a codec that refuses the one-pass state",
     [](Script& s, testacm::Script&, std::vector<uint8_t>& blob, ExportJob&) {
         refusingState(s, blob, 0);
     },
     4, "VideoSequenceCompressor::prepare - codec TST1 refused the state for a one-pass job (ICM_SETSTATE answered "
        "-6)\n"},
    {"a codec that refuses the first pass's state",
     [](Script& s, testacm::Script&, std::vector<uint8_t>& blob, ExportJob& j) {
         refusingState(s, blob, 1);
         j.twoPass = true;
     },
     4, "VideoSequenceCompressor::prepare - codec TST1 refused the state for the first pass (ICM_SETSTATE answered "
        "-6)\n"},
    {"a codec that refuses the second pass's state",
     [](Script& s, testacm::Script&, std::vector<uint8_t>& blob, ExportJob& j) {
         refusingState(s, blob, 2);
         j.twoPass = true;
     },
     4, "VideoSequenceCompressor::prepare - codec TST1 refused the state for the second pass (ICM_SETSTATE answered "
        "-6)\n"},
    {"a layout outside the table",
     [](Script&, testacm::Script&, std::vector<uint8_t>&, ExportJob& j) { j.layout = 3; }, 3,
     "DoCompile: video layout 3 is not 1 (RGB), 2 (YV12) or 4 (YUY2)\n"},
    {"a video rate of 0",
     [](Script&, testacm::Script&, std::vector<uint8_t>&, ExportJob& j) { j.rate = 0; }, 3,
     "DoCompile: video rate 0/1 is not positive\n"},
    {"a frame time that rounds to 0 microseconds",
     [](Script&, testacm::Script&, std::vector<uint8_t>&, ExportJob& j) { j.rate = 3000000; }, 3,
     "DoCompile: video rate 3000000/1 gives a frame time of 0 microseconds, outside 1 to 2147483647\n"},
    {"a frame time beyond 32 signed bits",
     [](Script&, testacm::Script&, std::vector<uint8_t>&, ExportJob& j) {
         j.rate = 1;
         j.scale = 3000;
     },
     3, "DoCompile: video rate 1/3000 gives a frame time of 3000000000 microseconds, outside 1 to 2147483647\n"},
    {"65,536 audio channels",
     [](Script&, testacm::Script&, std::vector<uint8_t>&, ExportJob& j) {
         j.audio = true;
         j.channels = 65536;
     },
     3, "DoCompile: audio channel count 65536 is outside 1 to 65535\n"},
    {"a file that cannot be created",
     [](Script&, testacm::Script&, std::vector<uint8_t>&, ExportJob& j) {
         j.path = "Z:\\no-such-folder-for-the-export\\out.avi";
     },
     4, "AVIOutputFile::_init - error opening file"},
    // Audio.
    {"48 kHz PCM into a codec that converts 44.1 kHz only",
     [](Script&, testacm::Script&, std::vector<uint8_t>& blob, ExportJob& j) {
         blob = audioBlob("Microsoft IMA ADPCM CODEC", WAVE_FORMAT_IMA_ADPCM, 44100);
         j.audio = true;
         j.samplesPerSec = 48000;
     },
     4, "AudioCompressor::OpenStream - ACM driver \"...\" cannot convert 48000 Hz 16-bit 2-channel PCM to format tag "
        "0x0011 at 44100 Hz, 2 channels (acmStreamOpen returned ...)\n"},
    {"a driver that refuses the stream",
     [](Script&, testacm::Script& a, std::vector<uint8_t>& blob, ExportJob& j) {
         blob = audioBlob(testacm::kLongName, testacm::kTagPattern, 44100);
         a.failStreamOpen = 1;
         j.audio = true;
     },
     4, "AudioCompressor::OpenStream - ACM driver \"Test ACM\" cannot convert 44100 Hz 16-bit 2-channel PCM to format "
        "tag 0xFFFF at 44100 Hz, 2 channels (acmStreamOpen returned 512)\n"},
    {"a driver that cannot be opened",
     [](Script&, testacm::Script& a, std::vector<uint8_t>& blob, ExportJob& j) {
         blob = audioBlob(testacm::kLongName, testacm::kTagPattern, 44100);
         a.failDriverOpen = 1;
         j.audio = true;
     },
     4, "AudioCompressor::OpenStream - ACM driver ... could not be opened (acmDriverOpen returned ...)\n"},
    {"a conversion that fails",
     [](Script&, testacm::Script& a, std::vector<uint8_t>& blob, ExportJob& j) {
         blob = audioBlob(testacm::kLongName, testacm::kTagPattern, 44100);
         a.failConversion = 1;
         j.audio = true;
     },
     4, "Audio conversion failed: acmStreamConvert returned ..."},
};

// The case's words as its name: "a video rate of 0" becomes a_video_rate_of_0.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Export, FailureTexts, ::testing::ValuesIn(kCases), caseName);

} // namespace
