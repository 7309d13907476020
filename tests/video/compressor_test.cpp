// VideoSequenceCompressor against the scriptable test codec through the real
// VCM: what is sent to the codec, in which order, and what comes back.
#include "ScriptedCodecs.h"
#include "VideoSequenceCompressorProbe.h"

#include "common/LittleEndian.h"
#include "common/MessageWindow.h"
#include "errors/MyError.h"
#include "video/VideoSequenceCompressor.h"

#include <malloc.h>

#include <cstdio>

#include <string>

using namespace video_test;
using testcodec::ACCEPT_RGB24;
using testcodec::ACCEPT_YUY2;
using testcodec::ACCEPT_YV12;
using testcodec::kSlot1;
using testcodec::kSlot2;

namespace {

// These two layouts are named to prepare by their FourCC as the compression value, together with
// 12 and 16 bits per pixel; RGB24 goes as BI_RGB with 24.
constexpr uint32_t kYV12 = testcodec::fourcc('Y', 'V', '1', '2');
constexpr uint32_t kYUY2 = testcodec::fourcc('Y', 'U', 'Y', '2');

// Shared setup for the tests below. A test scripts the slot, opens an instance with open(),
// prepares, runs frames and then reads log(). Clearing the control's log between those steps
// decides which messages the assertions see, so moving a clearLog changes every index and count
// that follows it.
class Compressor : public ScriptedCodecs {
protected:
    // finish() has to come before the ICClose loop, because it still sends the end messages and
    // the saved state through the handle it was given. It is harmless after a test that finished
    // by itself, since a second finish sends nothing.
    void TearDown() override {
        compressor.finish();
        for (HIC h : handles) ICClose(h);
        ScriptedCodecs::TearDown();
    }
    // Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function that
    // returns void. The fixture owns the handle and closes it in TearDown; the compressor only
    // borrows it.
    HIC open(uint32_t slot = kSlot1) {
        HIC h = ICOpen(ICTYPE_VIDEO, slot, ICMODE_COMPRESS);
        EXPECT_NE(h, nullptr);
        handles.push_back(h);
        return h;
    }
    // The default 64 x 48 at 24 bits matches the buffer run() passes, so a test that prepares
    // another size must not call run() afterwards. No installed name is handed on, so h must be a
    // real handle here.
    bool prepare(HIC h, int32_t width = 64, int32_t height = 48, int32_t rate = 25, int32_t scale = 1,
                 const std::vector<uint8_t>* state = nullptr, uint32_t compression = BI_RGB, int32_t bits = 24) {
        return compressor.prepare(kSlot1, h, width, height, rate, scale, compression, bits,
                                  state ? state->data() : nullptr, state ? static_cast<int32_t>(state->size()) : 0);
    }
    // Compresses n frames; returns the key flags and sizes that came back.
    void run(int n, std::vector<bool>* keys = nullptr, std::vector<uint32_t>* sizes = nullptr) {
        // One RGB24 frame: 64 x 3 = 192 bytes per row, already a multiple of 4, so 48 rows need no
        // padding and the buffer is 9,216 bytes.
        std::vector<uint8_t> frame(64 * 48 * 3, 0x33);
        for (int i = 0; i < n; ++i) {
            bool key = false;
            uint32_t size = 0;
            const void* data = compressor.compressFrame(frame.data(), &key, &size);
            // A failure here leaves run() only; the calling test goes on with fewer keys and sizes
            // than it asked for.
            ASSERT_NE(data, nullptr);
            if (keys) keys->push_back(key);
            if (sizes) sizes->push_back(size);
        }
    }
    std::vector<LogEntry> log() const { return control.logOf(kSlot1); }

    VideoSequenceCompressor compressor;
    std::vector<HIC> handles;
};

// Accepts all three input layouts by default, so that a test gets a refused prepare only where it
// narrows the layouts or scripts a refusal.
Script codec(uint32_t flags = 0, uint32_t layouts = ACCEPT_RGB24 | ACCEPT_YV12 | ACCEPT_YUY2) {
    Script s = accepting(layouts);
    s.flags = flags;
    return s;
}

TEST_F(Compressor, PrepareTalksToTheCodecInTheOrderCodecsExpect) {
    script(kSlot1, withState(codec(VIDCF_QUALITY), 8, 0x10));
    HIC h = open();
    // Drops what opening the handle logged, so that index 0 below is the first message prepare
    // itself sends.
    control.clearLog();
    // Starts from another value than the 0x10 scripted into the codec, so the comparisons below
    // can tell the stored state from the one the codec had before.
    const std::vector<uint8_t> chosen = stateBytes(8, 0xA0);
    ASSERT_TRUE(prepare(h, 320, 240, 25, 1, &chosen));

    const std::vector<LogEntry> l = log();
    // The full list, not a subset: one message more or less shifts every l[n] below, which is why
    // the comparison is fatal. The two format requests and the two ICM_GETSTATE are each a pair of
    // asking for the size and then for the content.
    const std::vector<UINT> expected = {ICM_SETSTATE,    ICM_COMPRESS_QUERY,       ICM_COMPRESS_GET_FORMAT,
                                        ICM_COMPRESS_GET_FORMAT, ICM_GETINFO,       ICM_COMPRESS_GET_SIZE,
                                        ICM_GETSTATE,    ICM_GETSTATE,             ICM_SETSTATE,
                                        ICM_COMPRESS_FRAMES_INFO, ICM_COMPRESS_BEGIN};
    ASSERT_EQ(messages(l), expected);

    EXPECT_EQ(std::vector<uint8_t>(l[0].bytes, l[0].bytes + l[0].byteCount), chosen)
        << "the pass's stored state is set before the codec is asked anything";
    EXPECT_EQ(l[1].detail[0], 320u);
    EXPECT_EQ(l[1].detail[1], 240u);
    EXPECT_EQ(l[1].detail[2], 24u);
    EXPECT_EQ(l[1].detail[3], static_cast<uint32_t>(BI_RGB));
    EXPECT_EQ(l[1].lParam2, 0) << "the query proposes no output format";
    EXPECT_EQ(l[2].lParam2, 0) << "the first format request asks for the size only";
    EXPECT_NE(l[3].lParam2, 0);
    EXPECT_EQ(l[6].lParam1, 0) << "state size asked with a null buffer";
    EXPECT_EQ(l[7].lParam2, 8);
    EXPECT_EQ(std::vector<uint8_t>(l[8].bytes, l[8].bytes + l[8].byteCount), chosen)
        << "init writes back at once the state it read";

    const LogEntry& frames = l[9];
    // 64 bytes is the size of ICCOMPRESSFRAMES with 4-byte pointers, so this length and the
    // offsets below hold for a 32-bit build only.
    ASSERT_EQ(frames.byteCount, 64u);
    EXPECT_EQ(frames.lParam2, 64) << "ICCOMPRESSFRAMES with its size";
    EXPECT_EQ(frames.detail[0], 1u) << "dwFlags holds the address of the record's lKeyRate";
    const uint8_t* f = frames.bytes;
    EXPECT_EQ(le::u32(f, 4), 0u) << "lpbiOutput";
    EXPECT_EQ(le::u32(f, 12), 0u) << "lpbiInput";
    EXPECT_EQ(le::i32(f, 20), 0) << "lStartFrame";
    EXPECT_EQ(le::i32(f, 24), 0x0FFFFFFF) << "lFrameCount";
    EXPECT_EQ(le::i32(f, 28), 10000) << "lQuality of a codec with VIDCF_QUALITY";
    EXPECT_EQ(le::i32(f, 32), 1000000) << "lDataRate";
    EXPECT_EQ(le::i32(f, 36), 1) << "lKeyRate: every frame a key frame";
    EXPECT_EQ(le::u32(f, 40), 1000000u) << "dwRate";
    // Rate over scale gives the frame rate: 1,000,000 / 40,000 = 25.
    EXPECT_EQ(le::u32(f, 44), 40000u) << "dwScale: microseconds per frame at 25 fps";
    // The last four fields, the overhead per frame, the reserved word and the two callback
    // pointers, have to be zero, so that no leftover memory reaches the codec as a function
    // address.
    for (size_t off = 48; off < 64; off += 4) EXPECT_EQ(le::u32(f, off), 0u) << "offset " << off;

    const DWORD self = GetCurrentThreadId();
    // Stops one short of the end because the last message, ICM_COMPRESS_BEGIN, is the one expected
    // from another thread.
    for (size_t i = 0; i + 1 < l.size(); ++i) EXPECT_EQ(l[i].threadId, self) << "message " << i;
    EXPECT_NE(l.back().threadId, self) << "ICM_COMPRESS_BEGIN arrives on a thread of its own";
    EXPECT_TRUE(VideoSequenceCompressorProbe::started(compressor));
}

TEST_F(Compressor, PrepareRunsMultipleTimesWithoutLeakingThreads) {
    script(kSlot1, codec());
    HIC h = open();
    DWORD before = 0, after = 0;
    // Counted after the codec was opened, so the handles that opening takes are not charged to the
    // loop. One handle leaked per round would add 50, well above the 2 the check tolerates for
    // unrelated changes in the process.
    GetProcessHandleCount(GetCurrentProcess(), &before);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(prepare(h));
        ASSERT_TRUE(compressor.finish());
    }
    GetProcessHandleCount(GetCurrentProcess(), &after);
    EXPECT_LE(after, before + 2) << "the begin thread's handle is closed each time";
}

// A window of the calling thread, as a host has one: it answers WM_APP with
// kHeard.
constexpr LRESULT kHeard = 0x2424;
struct CallerWindow : MessageWindow {
    CallerWindow() : MessageWindow([] { return kHeard; }) {}
};

// Ends the process with a message when the scope is not left in time, so
// that a call that waits forever fails the test instead of hanging it.
class Deadline {
public:
    // The watcher is started in the body, after the initializers, because it reads left, ms and
    // text as soon as it runs. The event is manual-reset and starts unsignalled.
    Deadline(DWORD milliseconds, const char* what)
        : left(CreateEventW(nullptr, TRUE, FALSE, nullptr)), ms(milliseconds), text(what) {
        thread = CreateThread(nullptr, 0, &Deadline::watch, this, 0, nullptr);
    }
    ~Deadline() {
        // Signal, wait, then close: the watcher waits on left and reads this object through a
        // pointer, so both must outlive it. If CreateThread failed there is no thread to wait for,
        // and the scope simply has no time limit.
        SetEvent(left);
        if (thread) WaitForSingleObject(thread, INFINITE);
        if (thread) CloseHandle(thread);
        CloseHandle(left);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    static DWORD WINAPI watch(LPVOID p) {
        const Deadline* d = static_cast<const Deadline*>(p);
        // Any result other than a timeout, normally the signal from the destructor, lets the
        // thread end quietly.
        if (WaitForSingleObject(d->left, d->ms) == WAIT_TIMEOUT) {
            std::fprintf(stderr, "FAILED: %s (no return within %lu ms)\n", d->text, static_cast<unsigned long>(d->ms));
            // TerminateProcess runs no destructors or exit handlers, so the text has to be flushed
            // first or it could be lost. Throwing or returning would not help, because the thread
            // that hangs is a different one.
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }
    HANDLE left;
    HANDLE thread = nullptr;
    DWORD ms;
    const char* text;
};

// A codec that reports to its host's window from its begin waits until that
// window's thread, the caller's, takes the message; the begin still runs on
// a thread of its own. What the codec posts is left for the host's own
// message loop.
TEST_F(Compressor, BeginHandlesWhatTheCodecSendsToTheCallersWindow) {
    // Created on the test's own thread, the one that calls prepare. Windows delivers a message
    // sent from another thread only while the receiving thread handles messages, so prepare has to
    // do that while it waits for the begin.
    CallerWindow window;
    ASSERT_NE(window.handle(), nullptr);
    Script s = codec();
    s.beginSendsTo = window.value();
    script(kSlot1, s);
    HIC h = open();
    control.clearLog();
    {
        // The inner scope limits the deadline to prepare: its destructor stops the watcher before
        // the assertions below run.
        Deadline deadline(20000, "prepare: the codec's begin waits for a message to the caller's window");
        ASSERT_TRUE(prepare(h));
    }
    // Has to be checked before PeekMessageW below, because that call delivers waiting sent
    // messages as well and could hide a begin that did not.
    EXPECT_EQ(window.calls, 1) << "the message reached the window during the begin";
    const std::vector<LogEntry> begins = only(log(), ICM_COMPRESS_BEGIN);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].detail[7], static_cast<uint32_t>(kHeard)) << "and its answer the codec";
    EXPECT_NE(begins[0].threadId, GetCurrentThreadId()) << "ICM_COMPRESS_BEGIN arrives on a thread of its own";
    EXPECT_TRUE(VideoSequenceCompressorProbe::started(compressor));
    MSG posted = {};
    // The filter takes exactly WM_APP + 1, so other messages in the queue can neither satisfy the
    // check nor be removed by it.
    EXPECT_TRUE(PeekMessageW(&posted, window.handle(), WM_APP + 1, WM_APP + 1, PM_REMOVE))
        << "the posted message is still in the queue";
}

TEST_F(Compressor, InputLayoutsReachTheCodecAsTheJobDeliversThem) {
    script(kSlot1, codec());
    HIC h = open();
    struct { uint32_t compression; int32_t bits; } cases[] = {{BI_RGB, 24}, {kYV12, 12}, {kYUY2, 16}};
    for (const auto& c : cases) {
        control.clearLog();
        ASSERT_TRUE(prepare(h, 64, 48, 25, 1, nullptr, c.compression, c.bits));
        const std::vector<LogEntry> begin = only(log(), ICM_COMPRESS_BEGIN);
        ASSERT_EQ(begin.size(), 1u);
        EXPECT_EQ(begin[0].detail[2], static_cast<uint32_t>(c.bits));
        EXPECT_EQ(begin[0].detail[3], c.compression);
        EXPECT_EQ(begin[0].detail[5], kSlot1) << "the output format is the codec's own";
        // Ends this layout's job, so the next turn prepares the same handle afresh with another
        // input format.
        ASSERT_TRUE(compressor.finish());
    }
}

TEST_F(Compressor, EveryFrameIsAForcedKeyFrameAndTemporalCodecsNeverDecompress) {
    script(kSlot1, codec(VIDCF_TEMPORAL | VIDCF_QUALITY));
    HIC h = open();
    control.clearLog();
    ASSERT_TRUE(prepare(h));
    // Fatal, because the buffer shows that the compressor took the temporal path; without it, the
    // missing ICM_DECOMPRESS messages further down would prove nothing.
    ASSERT_NE(VideoSequenceCompressorProbe::previousFrame(compressor), nullptr) << "a temporal codec gets a previous-frame buffer";
    std::vector<bool> keys;
    run(5, &keys);
    ASSERT_TRUE(compressor.finish());

    const std::vector<LogEntry> l = log();
    const std::vector<LogEntry> frames = only(l, ICM_COMPRESS);
    ASSERT_EQ(frames.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[i].detail[0], static_cast<uint32_t>(ICCOMPRESS_KEYFRAME)) << "frame " << i;
        EXPECT_EQ(frames[i].detail[1], static_cast<uint32_t>(AVIIF_KEYFRAME)) << "index flags offered";
        EXPECT_EQ(frames[i].detail[2], i) << "lFrameNum";
        EXPECT_EQ(frames[i].detail[3], i == 0 ? 0xFFFFFFu : 0u)
            << "the first frame's size limit is 0xFFFFFF, later ones 0 without VIDCF_CRUNCH";
        EXPECT_EQ(frames[i].detail[4], 10000u) << "quality";
        EXPECT_EQ(frames[i].detail[5], 0u) << "no previous format for a key frame";
        EXPECT_EQ(frames[i].detail[6], 0u) << "no previous data for a key frame";
        EXPECT_TRUE(keys[i]);
    }
    EXPECT_EQ(only(l, ICM_DECOMPRESS).size(), 0u) << "nothing is ever predicted from a key-frame-only sequence";
    const int begin = indexOf(l, ICM_COMPRESS_BEGIN);
    const int dbegin = indexOf(l, ICM_DECOMPRESS_BEGIN);
    ASSERT_GE(dbegin, 0) << "the decompressor is still started for a temporal codec";
    EXPECT_GT(dbegin, begin);
    const int dend = indexOf(l, ICM_DECOMPRESS_END);
    const int end = indexOf(l, ICM_COMPRESS_END);
    ASSERT_GE(dend, 0);
    EXPECT_LT(dend, end) << "the decompressor ends before the compressor";
    // Despite their names, both records are begin messages. For the compressor detail[3] is the
    // input compression, for the decompressor detail[3] is the input and detail[5] the output, so
    // the pair must mirror each other.
    const LogEntry query = only(l, ICM_COMPRESS_BEGIN)[0];
    const LogEntry dquery = only(l, ICM_DECOMPRESS_BEGIN)[0];
    EXPECT_EQ(dquery.detail[3], kSlot1) << "the decompressor reads the codec's output format";
    EXPECT_EQ(dquery.detail[5], query.detail[3]) << "and writes the input format";
}

TEST_F(Compressor, QualityIsZeroWithoutVidcfQuality) {
    script(kSlot1, codec(0));
    HIC h = open();
    control.clearLog();
    ASSERT_TRUE(prepare(h));
    // Two frames, so that the quality is checked for the first frame and for a later one.
    run(2);
    const std::vector<LogEntry> l = log();
    const std::vector<LogEntry> info = only(l, ICM_COMPRESS_FRAMES_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(le::i32(info[0].bytes, 28), 0) << "lQuality";
    for (const LogEntry& e : only(l, ICM_COMPRESS)) EXPECT_EQ(e.detail[4], 0u) << "ICCompress dwQuality";
    EXPECT_EQ(VideoSequenceCompressorProbe::quality(compressor), 0);
}

TEST_F(Compressor, CrunchTargetAndSlackAtTwentyFiveFramesPerSecond) {
    Script s = codec(VIDCF_CRUNCH);
    // Chosen to drive the slack both ways: slightly over the target, slightly under, far under,
    // far over, then two tiny frames that cannot make up the debt.
    const uint32_t sizes[] = {50001, 29999, 8, 400000, 8, 8};
    std::memcpy(s.frameSizes, sizes, sizeof sizes);
    s.frameSizeCount = 6;
    // Must stay above the largest scripted frame, 400,000 bytes, because a frame larger than the
    // announced worst case makes compressFrame throw.
    s.maxSize = 500000;
    script(kSlot1, s);
    HIC h = open();
    control.clearLog();
    ASSERT_TRUE(prepare(h, 64, 48, 25, 1));
    EXPECT_EQ(VideoSequenceCompressorProbe::frameSizeTarget(compressor), 40000) << "1,000,000 bytes per second over 25 frames";
    std::vector<uint32_t> got;
    run(6, nullptr, &got);
    EXPECT_EQ(got, std::vector<uint32_t>(sizes, sizes + 6)) << "sizes are the codec's biSizeImage";

    const std::vector<LogEntry> frames = only(log(), ICM_COMPRESS);
    ASSERT_EQ(frames.size(), 6u);
    // After the first frame the limit is the target plus a quarter of the slack. The slack before
    // frames 1 to 5 is -10,001, 0, 39,992, -320,008 and -280,016. For frame 4 that gives 40,000 -
    // 80,002, which is below zero, so 20,000 is used; frame 5 gives 40,000 - 70,004 and ends the
    // same way.
    const uint32_t limits[] = {
        0xFFFFFF,  // first frame, target or not
        37499,     // 10,001 over: slack -10001, shifted right by 2 with sign: -2501
        40000,     // 10,001 under: slack back to 0
        49998,     // 39,992 under: a quarter of the shortfall on top
        20000,     // 360,000 over: the limit would go negative, half the target is the floor
        20000,     // still far behind
    };
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(frames[i].detail[3], limits[i]) << "frame " << i;
    // One term per frame, target minus actual size, with the last frame counted too: -240,024 in
    // total.
    EXPECT_EQ(VideoSequenceCompressorProbe::sizeSlack(compressor), 0 - 10001 + 10001 + 39992 - 360000 + 39992 + 39992);
}

TEST_F(Compressor, OtherRatesGiveTheirOwnTarget) {
    script(kSlot1, codec(VIDCF_CRUNCH));
    HIC h = open();
    ASSERT_TRUE(prepare(h, 64, 48, 30000, 1001));
    // 1,001,000,000 / 30,000 is 33,366.67, and MulDiv rounds to the nearest integer where plain
    // division would cut to 33,366. At 1,000,000 bytes per second one microsecond is worth one
    // byte, so the same number serves as the target.
    EXPECT_EQ(VideoSequenceCompressorProbe::frameSizeTarget(compressor), 33367) << "MulDiv(1000000, 1001, 30000) = 33367 us, 33,367 bytes";
}

struct TemporalCase {
    uint32_t flags;
    bool previous;
};

class PreviousFrame : public Compressor, public ::testing::WithParamInterface<TemporalCase> {};

// Crosses each flag combination with five layouts. The odd sizes matter because halved chroma
// sizes round up and only the RGB rows are padded to 4 bytes: YV12 at 33 x 17 takes 561 + 2 x 153
// = 867 bytes, YUY2 at the same size 68 x 17 = 1,156.
TEST_P(PreviousFrame, ExistsExactlyForTemporalCodecsWithoutFastTemporalCompression) {
    script(kSlot1, codec(GetParam().flags));
    HIC h = open();
    // Whole frames of the standard layouts, odd sizes included.
    struct { uint32_t compression; int32_t bits; int32_t width, height; size_t bytes; } layouts[] = {
        {BI_RGB, 24, 10, 7, 32 * 7},        // 10 x 3 = 30 bytes, padded to 32, 7 rows
        {kYV12, 12, 10, 7, 10 * 7 + 2 * 5 * 4},  // chroma planes of 5 x 4
        {kYUY2, 16, 10, 7, 10 * 7 * 2},
        {kYV12, 12, 33, 17, 33 * 17 + 2 * 17 * 9},
        {kYUY2, 16, 33, 17, 17 * 4 * 17},  // 17 pixel pairs per row
    };
    for (const auto& l : layouts) {
        ASSERT_TRUE(prepare(h, l.width, l.height, 25, 1, nullptr, l.compression, l.bits));
        EXPECT_EQ(VideoSequenceCompressorProbe::previousFrame(compressor) != nullptr, GetParam().previous);
        // The guard is needed because the codecs without a buffer give null here, and _msize must
        // not be called with that.
        if (VideoSequenceCompressorProbe::previousFrame(compressor)) {
            // _msize returns the size of a heap block from malloc and needs the address where the
            // block starts. The check therefore ties the buffer to that allocator; an aligned
            // allocation or an offset pointer would break it.
            EXPECT_EQ(_msize(const_cast<uint8_t*>(VideoSequenceCompressorProbe::previousFrame(compressor))), l.bytes) << "one whole frame of the input layout";
        }
        ASSERT_TRUE(compressor.finish());
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, PreviousFrame,
                         ::testing::Values(TemporalCase{0, false}, TemporalCase{VIDCF_TEMPORAL, true},
                                           TemporalCase{VIDCF_TEMPORAL | VIDCF_FASTTEMPORALC, false},
                                           TemporalCase{VIDCF_FASTTEMPORALC, false},
                                           TemporalCase{VIDCF_TEMPORAL | VIDCF_QUALITY | VIDCF_CRUNCH, true}));

struct Refusal {
    const char* what;
    uint32_t refuse;
    uint32_t layouts;
    uint32_t flags;
    uint32_t shortFormat;
    bool compressEnd;  // whether a begun compression had to be ended
};

class Refused : public Compressor, public ::testing::WithParamInterface<Refusal> {};

// A refusal at any step must undo what was begun before it. The log is not cleared between prepare
// and finish, so the counts are running totals, and an unchanged total after finish shows that
// finish sent no further end message.
TEST_P(Refused, PrepareReturnsFalseAndLeavesNothingBegun) {
    const Refusal r = GetParam();
    Script s = codec(r.flags, r.layouts);
    s.refuse = r.refuse;
    s.shortFormat = r.shortFormat;
    // The short-format case needs entries to overrun with: 16 palette entries take 64 bytes after
    // the 40-byte header, more than the size the codec announces.
    s.paletteEntries = r.shortFormat ? 16 : 0;
    script(kSlot1, s);
    HIC h = open();
    control.clearLog();
    EXPECT_FALSE(prepare(h)) << r.what;
    EXPECT_FALSE(VideoSequenceCompressorProbe::started(compressor));
    EXPECT_EQ(only(log(), ICM_COMPRESS_END).size(), r.compressEnd ? 1u : 0u) << r.what;
    ASSERT_TRUE(compressor.finish());
    EXPECT_EQ(only(log(), ICM_COMPRESS_END).size(), r.compressEnd ? 1u : 0u) << "finish has nothing to end";
    EXPECT_EQ(only(log(), ICM_DECOMPRESS_END).size(), 0u);
}

// The rows follow the order in which prepare asks the codec, so each one stops a step later. Only
// the last expects ICM_COMPRESS_END, as compression had already begun when the decompressor
// refused; it needs VIDCF_TEMPORAL, because without that flag no decompressor is started.
INSTANTIATE_TEST_SUITE_P(
    Codecs, Refused,
    ::testing::Values(
        Refusal{"layout not accepted", 0, ACCEPT_YUY2, 0, 0, false},
        Refusal{"no output format size", testcodec::REFUSE_GET_FORMAT_SIZE, ACCEPT_RGB24, 0, 0, false},
        Refusal{"output format refused", testcodec::REFUSE_GET_FORMAT, ACCEPT_RGB24, 0, 0, false},
        Refusal{"palette past the announced format size", 0, ACCEPT_RGB24, 0, 1, false},
        Refusal{"no codec information", testcodec::REFUSE_GETINFO, ACCEPT_RGB24, 0, 0, false},
        Refusal{"no worst-case frame size", testcodec::REFUSE_GET_SIZE, ACCEPT_RGB24, 0, 0, false},
        Refusal{"compression begin refused", testcodec::REFUSE_COMPRESS_BEGIN, ACCEPT_RGB24, 0, 0, false},
        Refusal{"decompression begin refused", testcodec::REFUSE_DECOMPRESS_BEGIN, ACCEPT_RGB24, VIDCF_TEMPORAL, 0,
                true}));

TEST_F(Compressor, FinishTwiceSendsTheEndMessagesOnceAndRestoresTheSavedState) {
    script(kSlot1, withState(codec(VIDCF_TEMPORAL), 6, 0x01));
    HIC h = open();
    const std::vector<uint8_t> chosen = stateBytes(6, 0xC0);
    ASSERT_TRUE(prepare(h, 64, 48, 25, 1, &chosen));
    run(3);
    // The codec's state moves on during the job (a two-pass codec's
    // statistics, say); the control's own handle sets it.
    const std::vector<uint8_t> moved(6, 0xEE);
    ICSendMessage(control.handle(), ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(moved.data()), 6);
    // Makes sure the state really moved, so that finding the chosen bytes again further down can
    // only be the work of finish.
    ASSERT_EQ(control.state(), moved);
    control.clearLog();

    ASSERT_TRUE(compressor.finish());
    ASSERT_TRUE(compressor.finish());
    const std::vector<LogEntry> l = log();
    // The list covers both finish calls: a repeated end message or a second write of the state
    // would make it longer. The state goes last, after both codec sides have ended.
    EXPECT_EQ(messages(l), (std::vector<UINT>{ICM_DECOMPRESS_END, ICM_COMPRESS_END, ICM_SETSTATE}));
    EXPECT_EQ(control.state(), chosen) << "finish writes back the state init read";
    EXPECT_FALSE(VideoSequenceCompressorProbe::started(compressor));
}

TEST_F(Compressor, ACodecWithoutStateGetsNoSetStateFromFinish) {
    script(kSlot1, codec());
    HIC h = open();
    ASSERT_TRUE(prepare(h));
    EXPECT_EQ(VideoSequenceCompressorProbe::savedState(compressor), nullptr);
    control.clearLog();
    // With nothing saved by init there is nothing to write back, so the end message stands alone.
    ASSERT_TRUE(compressor.finish());
    EXPECT_EQ(messages(log()), std::vector<UINT>{ICM_COMPRESS_END});
}

TEST_F(Compressor, AnEmptyStoredStateIsStillSentWithZeroBytes) {
    script(kSlot1, codec());
    HIC h = open();
    control.clearLog();
    const uint8_t dummy = 0;
    // A pointer that is not null with a size of 0 means a state that is empty, as opposed to none.
    // The fixture's prepare is bypassed because data() of an empty vector may be null, which would
    // turn this into the case without a state.
    ASSERT_TRUE(compressor.prepare(kSlot1, h, 64, 48, 25, 1, BI_RGB, 24, &dummy, 0));
    const std::vector<LogEntry> l = log();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0].msg, static_cast<UINT>(ICM_SETSTATE));
    EXPECT_EQ(l[0].lParam2, 0);
}

TEST_F(Compressor, AHandlePrepareOpensIsClosedByFinish) {
    script(kSlot1, codec());
    control.clearLog();
    // kSlot1 is passed twice: first as the FourCC the codec reports, last as the name it is
    // installed under. With a null handle the last one is what prepare opens.
    ASSERT_TRUE(compressor.prepare(kSlot1, nullptr, 64, 48, 25, 1, BI_RGB, 24, nullptr, 0, CodecPass::SinglePass,
                                   VideoSequenceCompressor::kUnknownFrameCount, kSlot1));
    std::vector<LogEntry> opens = only(log(), DRV_OPEN);
    ASSERT_EQ(opens.size(), 1u) << "no handle given: prepare opens one by its installed name";
    EXPECT_EQ(opens[0].detail[2], static_cast<uint32_t>(ICMODE_COMPRESS));
    EXPECT_NE(VideoSequenceCompressorProbe::ownedCodec(compressor), nullptr);
    run(2);
    EXPECT_EQ(only(log(), DRV_CLOSE).size(), 0u);
    ASSERT_TRUE(compressor.finish());
    const std::vector<LogEntry> closes = only(log(), DRV_CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    // Comparing the instances, not just the counts, shows that the handle closed is the one
    // prepare opened.
    EXPECT_EQ(closes[0].instance, opens[0].instance) << "the handle of the same job";
    EXPECT_EQ(VideoSequenceCompressorProbe::ownedCodec(compressor), nullptr);
    // Clearing the owned handle in the first finish keeps the second from closing it again.
    ASSERT_TRUE(compressor.finish());
    EXPECT_EQ(only(log(), DRV_CLOSE).size(), 1u);
}

TEST_F(Compressor, AHandlePrepareOpenedIsClosedAtOnceWhenPrepareFails) {
    // The codec takes YUY2 only while the call below offers RGB24, so the open succeeds and a
    // later step fails; that is the path on which the handle could be left open.
    script(kSlot1, codec(0, ACCEPT_YUY2));
    control.clearLog();
    EXPECT_FALSE(compressor.prepare(kSlot1, nullptr, 64, 48, 25, 1, BI_RGB, 24, nullptr, 0, CodecPass::SinglePass,
                                    VideoSequenceCompressor::kUnknownFrameCount, kSlot1));
    EXPECT_EQ(only(log(), DRV_OPEN).size(), 1u);
    EXPECT_EQ(only(log(), DRV_CLOSE).size(), 1u) << "a failed prepare keeps no handle";
    EXPECT_EQ(VideoSequenceCompressorProbe::ownedCodec(compressor), nullptr);
    // Here the open itself fails, so prepare has to return false with no codec to talk to.
    EXPECT_FALSE(compressor.prepare(testcodec::fourcc('N', 'O', 'N', 'E'), nullptr, 64, 48, 25, 1, BI_RGB, 24,
                                    nullptr, 0, CodecPass::SinglePass, VideoSequenceCompressor::kUnknownFrameCount,
                                    testcodec::fourcc('N', 'O', 'N', 'E')))
        << "no codec installed under that name";
}

TEST_F(Compressor, AFailingFrameRaisesVideoCompressionAfterCountingTheFrame) {
    Script s = codec();
    // Frames count from 0, so run(2) below gets through frames 0 and 1 and the next call hits the
    // failure.
    s.failFrame = 2;
    s.maxSize = 777;
    script(kSlot1, s);
    HIC h = open();
    ASSERT_TRUE(prepare(h));
    run(2);
    std::vector<uint8_t> frame(64 * 48 * 3);
    bool key = false;
    uint32_t size = 0;
    try {
        compressor.compressFrame(frame.data(), &key, &size);
        // Reached only if compressFrame returns normally; without it a missing exception would
        // pass unnoticed.
        FAIL() << "frame 2 fails in the codec";
    } catch (const MyError& e) {
        EXPECT_STREQ(e.messageOrEmpty(), "Video compression");
    }
    EXPECT_EQ(VideoSequenceCompressorProbe::frameNumber(compressor), 3) << "the frame number advances whatever the answer";
    // The codec reports each frame's size in biSizeImage, the same field that announces the worst
    // case. It must be restored on the failing path too, or the next reader of the output format
    // would see the size of one frame.
    EXPECT_EQ(compressor.getOutputFormat()->biSizeImage, 777u) << "the announced size is put back";
    control.clearLog();
    // A failed frame does not end the compression, so finish still owes the codec its end message.
    ASSERT_TRUE(compressor.finish());
    EXPECT_EQ(only(log(), ICM_COMPRESS_END).size(), 1u);
}

TEST_F(Compressor, ASizeBeyondTheWorstCaseIsAFailureNotARead) {
    Script s = codec();
    s.overstateSize = 1;
    script(kSlot1, s);
    HIC h = open();
    ASSERT_TRUE(prepare(h));
    std::vector<uint8_t> frame(64 * 48 * 3);
    bool key = false;
    uint32_t size = 0;
    // The reported size tells the caller how much to read from the output buffer, so a size past
    // the announced maximum has to throw rather than be returned.
    EXPECT_THROW(compressor.compressFrame(frame.data(), &key, &size), MyError);
}

TEST_F(Compressor, TheKeyFlagFollowsWhatTheCodecReports) {
    Script s = codec();
    s.clearKeyFrame = 1;
    script(kSlot1, s);
    HIC h = open();
    ASSERT_TRUE(prepare(h));
    std::vector<bool> keys;
    run(3, &keys);
    EXPECT_EQ(keys, std::vector<bool>(3, false)) << "the codec cleared AVIIF_KEYFRAME of forced key frames";
    ASSERT_TRUE(compressor.finish());

    // The new script applies to the instance already open: the same handle is prepared again, and
    // only the codec's answer differs between the two halves.
    script(kSlot1, codec());
    keys.clear();
    ASSERT_TRUE(prepare(h));
    run(3, &keys);
    EXPECT_EQ(keys, std::vector<bool>(3, true)) << "untouched index flags keep the forced key frame";
}

TEST_F(Compressor, APaletteInTheOutputFormatIsKeptWithTheHeader) {
    Script s = codec();
    s.paletteEntries = 16;
    script(kSlot1, s);
    HIC h = open();
    ASSERT_TRUE(prepare(h));
    // 40 bytes of header plus 16 entries of 4 bytes, 104 in all. The fatal check also guards the
    // loop below, which reads up to offset 102.
    ASSERT_EQ(compressor.getOutputFormatSize(), 40 + 4 * 16);
    const uint8_t* f = reinterpret_cast<const uint8_t*>(compressor.getOutputFormat());
    EXPECT_EQ(le::u32(f, 32), 16u) << "biClrUsed";
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(f[40 + 4 * i], static_cast<uint8_t>(i));
        EXPECT_EQ(f[41 + 4 * i], static_cast<uint8_t>(3 * i));
        EXPECT_EQ(f[42 + 4 * i], static_cast<uint8_t>(7 * i));
    }
}

TEST_F(Compressor, EachPassStartsAgainFromFrameZero) {
    script(kSlot1, codec());
    HIC h = open();
    ASSERT_TRUE(prepare(h));
    run(3);
    ASSERT_TRUE(compressor.finish());
    // Clears the first pass away, so frames[0] below is the first frame of the second pass.
    control.clearLog();
    ASSERT_TRUE(prepare(h));
    run(2);
    const std::vector<LogEntry> frames = only(log(), ICM_COMPRESS);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].detail[2], 0u);
    EXPECT_EQ(frames[0].detail[3], 0xFFFFFFu) << "the second pass's first frame has the first-frame limit again";
}

TEST_F(Compressor, CompressFrameBeforeAnyBeginIsAnError) {
    std::vector<uint8_t> frame(16);
    bool key = false;
    uint32_t size = 0;
    EXPECT_THROW(compressor.compressFrame(frame.data(), &key, &size), MyError);
}

// --- the sequence with other key-frame intervals (init used directly) --------

class Sequence : public Compressor {
protected:
    // Calls init, setFramesInfo and begin directly, in that order, because prepare fixes the key
    // interval at 1 and would never reach prediction. The log is cleared after the begin, so the
    // tests see frame messages only.
    void start(int32_t keyInterval) {
        script(kSlot1, codec(VIDCF_TEMPORAL));
        HIC h = open();
        BITMAPINFOHEADER in = {};
        in.biSize = 40;
        in.biWidth = 64;
        in.biHeight = 48;
        in.biPlanes = 1;
        in.biBitCount = 24;
        BITMAPINFOHEADER out = {};
        // out has room for the header alone, so the scripted codec must not have a palette here.
        ASSERT_EQ(ICSendMessage(h, ICM_COMPRESS_GET_FORMAT, reinterpret_cast<DWORD_PTR>(&in),
                                reinterpret_cast<DWORD_PTR>(&out)),
                  ICERR_OK);
        compressor.init(h, &in, &out, 5000, keyInterval);
        compressor.setFramesInfo(0, 40000, 100);
        compressor.begin();
        control.clearLog();
    }
};

TEST_F(Sequence, IntervalZeroForcesOnlyTheFirstFrameAndPredictsTheRest) {
    start(0);
    std::vector<bool> keys;
    run(4, &keys);
    const std::vector<LogEntry> l = log();
    const std::vector<LogEntry> frames = only(l, ICM_COMPRESS);
    const std::vector<LogEntry> decoded = only(l, ICM_DECOMPRESS);
    ASSERT_EQ(frames.size(), 4u);
    // Even the last frame is decoded, since the compressor cannot know that no further one
    // follows. With one decode per frame, decoded[i] belongs to frames[i] in the loop below.
    ASSERT_EQ(decoded.size(), 4u) << "with interval 0 every frame is decoded again for the next";
    EXPECT_EQ(frames[0].detail[0], static_cast<uint32_t>(ICCOMPRESS_KEYFRAME));
    EXPECT_EQ(decoded[0].detail[0], 0u) << "a key frame decodes without ICDECOMPRESS_NOTKEYFRAME";
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(frames[i].detail[0], 0u) << "frame " << i << " is not forced";
        EXPECT_EQ(frames[i].detail[5], 1u) << "the previous format goes with a predicted frame";
        EXPECT_EQ(frames[i].detail[6], 1u) << "and the previous frame's pixels";
        EXPECT_EQ(decoded[i].detail[0], static_cast<uint32_t>(ICDECOMPRESS_NOTKEYFRAME));
        EXPECT_FALSE(keys[i]);
    }
    EXPECT_TRUE(keys[0]);
    EXPECT_EQ(frames[1].detail[3], 0u) << "no data rate, no target: limit 0 after the first frame";
}

TEST_F(Sequence, TheFrameBeforeAForcedKeyFrameIsNotDecodedAgain) {
    start(3);
    run(8);
    const std::vector<LogEntry> l = log();
    std::vector<uint32_t> forced, decodedAfter;
    for (size_t i = 0; i < l.size(); ++i) {
        if (l[i].msg != ICM_COMPRESS) continue;
        if (l[i].detail[0] & ICCOMPRESS_KEYFRAME) forced.push_back(l[i].detail[2]);
        // The decode of a frame comes directly after its compression, so looking at the next entry
        // is enough to pair them. With interval 3, frame n is skipped when n + 1 is a multiple of
        // 3: n = 2 gives 3 and is skipped, n = 7 gives 8 and is decoded.
        if (i + 1 < l.size() && l[i + 1].msg == ICM_DECOMPRESS) decodedAfter.push_back(l[i].detail[2]);
    }
    EXPECT_EQ(forced, (std::vector<uint32_t>{0, 3, 6}));
    EXPECT_EQ(decodedAfter, (std::vector<uint32_t>{0, 1, 3, 4, 6, 7}))
        << "frames 2 and 5 are followed by a forced key frame; nothing is predicted from them";
}

} // namespace
