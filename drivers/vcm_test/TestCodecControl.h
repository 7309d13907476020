// Control interface of the scriptable test codec (vcm_test.dll).
//
// The driver is installed in the test prefix under several Drivers32 values
// ("slots": vidc.TST1 ... vidc.TST4). Each slot behaves as its own codec; by
// default every slot accepts no input layout at all, has no state and no
// configuration dialog, so that a catalogue built in the prefix lists none of
// them as usable. A test scripts a slot for its own process through private
// messages sent on a handle it opened itself: the driver DLL is loaded once
// per process, so the plug-in, loaded into the same process, sees the script.
//
// Every message the driver receives (except the private ones) is recorded
// with its arguments, the instance it went to and the calling thread.
#pragma once

#include <windows.h>
#include <vfw.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace testcodec {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

constexpr uint32_t kSlot1 = fourcc('T', 'S', 'T', '1');
constexpr uint32_t kSlot2 = fourcc('T', 'S', 'T', '2');
constexpr uint32_t kSlot3 = fourcc('T', 'S', 'T', '3');
constexpr uint32_t kSlot4 = fourcc('T', 'S', 'T', '4');
constexpr int kSlotCount = 4;
constexpr uint32_t kSlots[kSlotCount] = {kSlot1, kSlot2, kSlot3, kSlot4};

// Input layouts, the same bits as the plug-in's layout mask.
enum : uint32_t { ACCEPT_RGB24 = 1, ACCEPT_YV12 = 2, ACCEPT_YUY2 = 4 };

// Refusals: the message answers an error instead of doing its work.
enum : uint32_t {
    REFUSE_GET_FORMAT_SIZE = 1u << 0,  // ICM_COMPRESS_GET_FORMAT without buffer answers 0
    REFUSE_GET_FORMAT = 1u << 1,       // ICM_COMPRESS_GET_FORMAT with buffer answers ICERR_BADFORMAT
    REFUSE_COMPRESS_BEGIN = 1u << 2,
    REFUSE_DECOMPRESS_BEGIN = 1u << 3,
    REFUSE_GET_SIZE = 1u << 4,         // ICM_COMPRESS_GET_SIZE answers 0
    REFUSE_GETINFO = 1u << 5,          // ICM_GETINFO answers 0
};

constexpr int kMaxState = 256;
constexpr int kMaxFrameSizes = 32;

struct Script {
    uint32_t fourcc = 0;           // reported by ICM_GETINFO; 0: the slot's own
    wchar_t name[16] = {};         // empty: "Test codec N"
    wchar_t description[128] = {}; // empty: "Scriptable test codec N"
    uint32_t flags = 0;            // ICINFO dwFlags (VIDCF_*)
    uint32_t layouts = 0;          // ACCEPT_* bits; 0 accepts nothing
    uint32_t refuse = 0;           // REFUSE_* bits
    uint32_t paletteEntries = 0;   // biClrUsed of the output format (8-bit output when not 0)
    int32_t failFrame = -1;        // lFrameNum on which ICM_COMPRESS answers ICERR_ERROR
    uint32_t clearKeyFrame = 0;    // clear AVIIF_KEYFRAME in the index flags of every frame
    uint32_t overstateSize = 0;    // report a frame one byte larger than ICM_COMPRESS_GET_SIZE
    uint32_t shortFormat = 0;      // announce a 40-byte output format whose biClrUsed says
                                   // paletteEntries (the palette would not fit)
    int32_t stateSize = 0;         // 0: no state (ICM_GETSTATE answers 0); -1: ICERR_UNSUPPORTED
    uint8_t state[kMaxState] = {};
    uint32_t hasConfigure = 0;     // answers ICM_CONFIGURE (query and dialog) with ICERR_OK
    uint8_t configuredState[kMaxState] = {};  // the state after ICM_CONFIGURE
    uint32_t frameSizes[kMaxFrameSizes] = {}; // compressed size of frame n: frameSizes[n % count]
    uint32_t frameSizeCount = 0;   // 0: every frame is 16 bytes
    uint32_t maxSize = 0;          // ICM_COMPRESS_GET_SIZE answer; 0: the largest frame size
    uint32_t noLog = 0;            // record nothing for this slot (benchmarks)
    uint32_t configureAdds = 0;    // ICM_CONFIGURE adds this to every byte of the state
                                   // (instead of taking configuredState), so that a test sees
                                   // which state the configuration started from
    int32_t refuseStateStartingWith = -1;  // 0..255: ICM_SETSTATE of a state whose first byte
                                           // is this answers ICERR_BADPARAM and keeps the state
    uint32_t configureSendsTo = 0; // a window: ICM_CONFIGURE sends it WM_APP before it takes the
                                   // configured state, as a codec's dialog loop hands the host's
                                   // windows their messages (in which the host may call again)

    // Frames held back, as an encoder with a lookahead and B-frames holds
    // them. With holdFrames or release set, every call takes its picture
    // into a pipeline and answers 0 bytes (flagged AVIIF_KEYFRAME) until
    // more than holdFrames pictures are in it; from then on each call gives
    // out the oldest picture, in input order. Each frame given out is a
    // HeldRecord.
    uint32_t holdFrames = 0;       // D, at most kMaxHeld - 1
    uint32_t release = 0;          // RELEASE_*: what gives the held pictures out at the end
    uint32_t multipass = 0;        // 1: the state's first byte is the pass: 1 the analysis pass
                                   // (every call 0 bytes, its calls counted as the statistics),
                                   // 2 the second pass (ICM_COMPRESS_BEGIN answers ICERR_ERROR
                                   // without statistics or when lFrameCount exceeds their count)

    // The begin of a sequence that reports to its host's window.
    uint32_t beginSendsTo = 0;     // a window: ICM_COMPRESS_BEGIN posts it WM_APP + 1, then sends it
                                   // WM_APP and waits for the answer, which its log entry keeps in
                                   // detail word 7

    // A window of another thread answers only when that thread takes its
    // messages: with configureSendsTo, the send waits at most this many
    // milliseconds (0: no bound), and detail[1] of the ICM_CONFIGURE entry
    // tells whether the window answered (1) or the wait ran out (0).
    uint32_t configureSendTimeout = 0;
};

// What lets the held pictures out.
enum : uint32_t {
    // Further input: every call takes its picture, so repeats of the last
    // picture push the held ones out. The announced frame count is ignored.
    RELEASE_ON_INPUT = 0,
    // Only calls past the frame count of ICM_COMPRESS_FRAMES_INFO: they take
    // no picture and give out the oldest held one (0 bytes once none is
    // left). Before that, a picture equal to the one taken last is folded
    // into it (0 bytes, nothing taken, nothing given), so repeats release
    // nothing; a count of 0 is none.
    RELEASE_PAST_COUNT = 1,
    // Never: as RELEASE_PAST_COUNT, but calls past the count give nothing.
    RELEASE_NEVER = 2,
};

constexpr uint32_t kMaxHeld = 4096;

// The bytes a holding codec writes at the start of each frame it gives out
// (as many of them as the frame's size holds).
namespace held_record {
constexpr size_t kInput = 0;     // number of the picture taken, from 0, in input order
constexpr size_t kSlot = 4;      // the slot's FourCC
constexpr size_t kHash = 8;      // FNV-1a of the picture's bytes as the codec was given them
constexpr size_t kCall = 12;     // lFrameNum of the call that gave it out
constexpr size_t kBytes = 16;
} // namespace held_record

// FNV-1a over a picture, as the codec records it.
inline uint32_t pictureHash(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// A process the test does not run itself (avihost) is scripted by a file:
// the environment variable VCM_TEST_SCRIPT names it, one line per slot,
//   TST1 layouts=7 state=0102... configure=1 adds=1
// (layouts the ACCEPT_* bits, state the slot's state in hex, configure its
// dialog, adds configureAdds; hold, release, multipass and size set
// holdFrames, release, multipass and one frame size for every frame). VCM_TEST_LOG names a file to which the driver
// appends one line per ICM_SETSTATE ("TST1 SETSTATE 0102..."), ICM_CONFIGURE
// ("TST1 CONFIGURE") and ICM_COMPRESS_BEGIN ("TST1 COMPRESS_BEGIN").
constexpr char kScriptVariable[] = "VCM_TEST_SCRIPT";
constexpr char kLogVariable[] = "VCM_TEST_LOG";

// A message that reaches the driver after its DLL was detached (a process
// ending with instances open, whose loader detaches the driver before the
// program that opened them) is not answered: it appends the line
// "TST1 AFTER-DETACH <message, hex>" to the file VCM_TEST_LOG names ("----"
// for a message outside an open instance) and answers 0.
constexpr char kAfterDetach[] = "AFTER-DETACH";

// What was seen of one message. The detail words depend on the message:
//   DRV_OPEN:                 0 ICOPEN fccType, 1 fccHandler, 2 dwFlags (0 without ICOPEN)
//   ICM_COMPRESS:             0 dwFlags, 1 index flags on entry, 2 lFrameNum, 3 dwFrameSize,
//                             4 dwQuality, 5 lpbiPrev != 0, 6 lpPrev != 0, 7 index flags on
//                             exit, 8 biSizeImage reported, 9 answer; bytes: the
//                             pictureHash of the input picture (4 bytes)
//   ICM_DECOMPRESS:           0 dwFlags
//   format messages (QUERY, GET_FORMAT, GET_SIZE, COMPRESS_BEGIN, DECOMPRESS_BEGIN/QUERY):
//                             0 input biWidth, 1 biHeight, 2 biBitCount, 3 biCompression,
//                             4 output present, 5 output biCompression, 6 output biBitCount
//                             (COMPRESS_BEGIN with beginSendsTo: 7 the window's answer)
//   ICM_COMPRESS_FRAMES_INFO: 0 dwFlags == address of the record's lKeyRate; bytes: the record
//   ICM_SETSTATE:             bytes: the first bytes of the state (byteCount of them)
//   ICM_CONFIGURE:            0 IsWindow(lParam1), 1 configureSendsTo answered (see there)
struct LogEntry {
    uint32_t slot;
    uint32_t instance;   // 0 for messages outside an open instance (DRV_LOAD, ...)
    UINT msg;
    LPARAM lParam1;
    LPARAM lParam2;
    DWORD threadId;
    LRESULT answer;
    uint32_t detail[10];
    uint32_t byteCount;
    uint8_t bytes[64];
};

// Private messages, far above the standard ICM_USER range.
enum : UINT {
    MSG_BASE = ICM_USER + 0x0E00,
    MSG_RESET = MSG_BASE,      // every slot back to its default script and state, log cleared
    MSG_SET_SCRIPT,            // lParam1 const Script*, lParam2 slot (0: this handle's slot)
    MSG_GET_STATE,             // lParam1 buffer, lParam2 size (slot of this handle): copies the
                               // slot's current state, answers its size
    MSG_READ_LOG,              // lParam1 LogEntry*, lParam2 capacity: answers the entry count
    MSG_CLEAR_LOG,
    MSG_WHOAMI,                // answers this handle's instance number
};

constexpr int kLogCapacity = 16384;

// A handle of the test's own on one slot, kept open for the test's lifetime
// (the driver DLL stays loaded while any handle is open).
class Control {
public:
    explicit Control(uint32_t slot = kSlot1)
        : hic(ICOpen(ICTYPE_VIDEO, slot, ICMODE_QUERY)) {}
    ~Control() {
        if (hic) ICClose(hic);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool ok() const { return hic != nullptr; }
    HIC handle() const { return hic; }
    uint32_t instance() const { return static_cast<uint32_t>(send(MSG_WHOAMI, 0, 0)); }

    void reset() const { send(MSG_RESET, 0, 0); }
    void script(uint32_t slot, const Script& s) const {
        send(MSG_SET_SCRIPT, reinterpret_cast<LPARAM>(&s), static_cast<LPARAM>(slot));
    }
    std::vector<uint8_t> state() const {
        uint8_t buffer[kMaxState];
        LRESULT n = send(MSG_GET_STATE, reinterpret_cast<LPARAM>(buffer), sizeof buffer);
        if (n <= 0) return {};
        return std::vector<uint8_t>(buffer, buffer + n);
    }
    void clearLog() const { send(MSG_CLEAR_LOG, 0, 0); }
    std::vector<LogEntry> log() const {
        std::vector<LogEntry> out(kLogCapacity);
        LRESULT n = send(MSG_READ_LOG, reinterpret_cast<LPARAM>(out.data()), kLogCapacity);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // The log without this control's own instance, only messages of one slot.
    std::vector<LogEntry> logOf(uint32_t slot) const {
        uint32_t self = instance();
        std::vector<LogEntry> out;
        for (const LogEntry& e : log())
            if (e.slot == slot && e.instance != self) out.push_back(e);
        return out;
    }

private:
    LRESULT send(UINT msg, LPARAM a, LPARAM b) const {
        return hic ? ICSendMessage(hic, msg, static_cast<DWORD_PTR>(a), static_cast<DWORD_PTR>(b)) : 0;
    }
    HIC hic;
};

inline void setText(wchar_t* dst, size_t capacity, const wchar_t* src) {
    size_t n = 0;
    while (n + 1 < capacity && src[n]) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = 0;
}

} // namespace testcodec
