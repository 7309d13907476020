// The scriptable test codec: a VCM driver whose every answer comes from a
// script set by the test (TestCodecControl.h), and which records every
// message it receives. Frames "compress" at once into a small pattern.
#include "TestCodecControl.h"

#include <windows.h>
#include <vfw.h>

#include <cstdlib>
#include <cstring>
#include <new>

using namespace testcodec;

namespace {

// One codec of the driver, shared by every instance opened on its code. script is what the test
// set; state is the live copy that ICM_SETSTATE and ICM_CONFIGURE change. The statistics are kept
// here and not in the instance, so a second pass may run in another instance.
struct Slot {
    uint32_t id = 0;
    Script script;
    uint8_t state[kMaxState] = {};
    int32_t stateSize = 0;
    // What an analysis pass left for the second pass (as a statistics file):
    // the number of calls it answered.
    bool hasStats = false;
    int32_t statsFrames = 0;
};

// The pictures a holding codec has taken and not given out, oldest first.
struct Pipeline {
    // A ring: the oldest picture is at first, the next free place at (first + count) % kMaxHeld.
    // input holds the picture's number in the sequence and hash its contents.
    uint32_t input[kMaxHeld] = {};
    uint32_t hash[kMaxHeld] = {};
    uint32_t first = 0, count = 0;
    uint32_t taken = 0;      // pictures taken in this sequence
    uint32_t lastHash = 0;   // of the picture taken last
    int32_t frameCount = 0;  // lFrameCount of ICM_COMPRESS_FRAMES_INFO; 0: none
    int32_t calls = 0;       // ICM_COMPRESS calls since ICM_COMPRESS_BEGIN
    bool analysis = false;   // an analysis pass (multipass state byte 1)
};

// What DRV_OPEN hands back as the driver id. slot is an index into g_slots.
struct Instance {
    int slot;
    uint32_t number;
    Pipeline pipeline;
};

Slot g_slots[kSlotCount];
LogEntry g_log[kLogCapacity];
int g_logCount = 0;
// Starts at 1, so that 0 in a log entry means no instance.
uint32_t g_nextInstance = 1;
// Taken to claim a log entry, to copy the log out and to draw an instance number. It exists only
// between the DLL's attach and detach.
CRITICAL_SECTION g_lock;

// Changes ASCII letters only: 'tst1' becomes 'TST1'. The first character is the lowest byte.
uint32_t upper(uint32_t fcc) {
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t c = static_cast<uint8_t>(fcc >> (8 * i));
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
        out |= static_cast<uint32_t>(c) << (8 * i);
    }
    return out;
}

void defaultScript(int index) {
    Slot& s = g_slots[index];
    s.id = kSlots[index];
    s.script = Script();
    s.stateSize = 0;
    s.hasStats = false;
    s.statsFrames = 0;
    std::memset(s.state, 0, sizeof s.state);
}

// Makes the script's state the live one and drops any statistics. A size above kMaxState is cut in
// both places; a negative one is kept and makes getState and setState answer ICERR_UNSUPPORTED.
void applyScript(int index, const Script& script) {
    Slot& s = g_slots[index];
    s.script = script;
    s.hasStats = false;
    s.statsFrames = 0;
    int32_t n = script.stateSize;
    if (n > kMaxState) n = kMaxState;
    s.script.stateSize = n;
    s.stateSize = n;
    std::memcpy(s.state, script.state, sizeof s.state);
}

int slotIndex(uint32_t fcc);

// --- a script and a log from files (processes the test does not run) -------

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stops at the first pair that is not hexadecimal and drops an odd last digit: "01ff0" gives two
// bytes, 01 and ff.
int32_t hexBytes(const char* text, size_t length, uint8_t* out, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < length && n < capacity; i += 2) {
        const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out[n++] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return static_cast<int32_t>(n);
}

void applyScript(int index, const Script& script);

// One "TSTn key=value ..." line.
void scriptLine(const char* line, size_t length) {
    if (length < 4) return;
    const uint32_t fcc = static_cast<uint32_t>(static_cast<uint8_t>(line[0])) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(line[1])) << 8) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(line[2])) << 16) |
                         (static_cast<uint32_t>(static_cast<uint8_t>(line[3])) << 24);
    const int index = slotIndex(fcc);
    if (index < 0) return;
    // Starts from the defaults, so keys missing from the line do not keep what an earlier line for
    // the same slot gave them.
    Script script;
    size_t i = 4;
    while (i < length) {
        while (i < length && line[i] == ' ') ++i;
        size_t end = i;
        while (end < length && line[end] != ' ') ++end;
        const char* word = line + i;
        const size_t n = end - i;
        // Words without '=' are skipped. The search is bounded by the word, because the line is
        // not zero-terminated.
        const char* eq = static_cast<const char*>(std::memchr(word, '=', n));
        if (eq) {
            const size_t key = static_cast<size_t>(eq - word);
            const char* value = eq + 1;
            const size_t valueLength = n - key - 1;
            // Zero-filled, with at most 15 characters copied, so atoi always finds an end.
            char number[16] = {};
            std::memcpy(number, value, valueLength < sizeof number - 1 ? valueLength : sizeof number - 1);
            // The key's length is compared as well as its characters, so neither a shortened nor a
            // lengthened name matches.
            if (key == 7 && !std::memcmp(word, "layouts", 7)) script.layouts = static_cast<uint32_t>(atoi(number));
            if (key == 9 && !std::memcmp(word, "configure", 9)) script.hasConfigure = static_cast<uint32_t>(atoi(number));
            if (key == 4 && !std::memcmp(word, "adds", 4)) script.configureAdds = static_cast<uint32_t>(atoi(number));
            if (key == 4 && !std::memcmp(word, "hold", 4)) script.holdFrames = static_cast<uint32_t>(atoi(number));
            if (key == 7 && !std::memcmp(word, "release", 7)) script.release = static_cast<uint32_t>(atoi(number));
            if (key == 9 && !std::memcmp(word, "multipass", 9)) script.multipass = static_cast<uint32_t>(atoi(number));
            // One size with a count of 1 holds for every frame, since frameSize takes the frame
            // number modulo the count.
            if (key == 4 && !std::memcmp(word, "size", 4)) {
                script.frameSizes[0] = static_cast<uint32_t>(atoi(number));
                script.frameSizeCount = 1;
            }
            // The number of bytes decoded becomes the state's size: "state=0102" makes a state of
            // two bytes.
            if (key == 5 && !std::memcmp(word, "state", 5))
                script.stateSize = hexBytes(value, valueLength, script.state, sizeof script.state);
        }
        i = end;
    }
    applyScript(index, script);
}

// Called while the DLL attaches, after the defaults are set. Without the variable, or when the
// file cannot be opened or read, those defaults stand.
void scriptFromFile() {
    char path[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA(kScriptVariable, path, sizeof path);
    // For a buffer that is too small the call returns the size it needs, so a large n means that
    // path was not filled in.
    if (n == 0 || n >= sizeof path) return;
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    static char text[16384];
    DWORD got = 0;
    // At most 16383 bytes are read; a longer file is cut there.
    const BOOL read = ReadFile(f, text, sizeof text - 1, &got, nullptr);
    CloseHandle(f);
    if (!read) return;
    size_t start = 0;
    // Runs one step past the text so that a last line without a line end is handled too. The pair
    // "\r\n" makes an empty line, which scriptLine ignores.
    for (size_t i = 0; i <= got; ++i) {
        if (i == got || text[i] == '\n' || text[i] == '\r') {
            scriptLine(text + start, i - start);
            start = i + 1;
        }
    }
}

// A line appended to the file VCM_TEST_LOG names, when it names one.
void fileLog(const Slot& s, const char* what, const void* bytes, size_t n) {
    // The line is the slot's code, the word and, when bytes is given, up to kMaxState bytes in
    // hex, such as "TST1 SETSTATE 01ff".
    char path[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA(kLogVariable, path, sizeof path);
    if (length == 0 || length >= sizeof path) return;
    char line[16 + 5 + 2 * kMaxState + 2];
    size_t at = 0;
    for (int i = 0; i < 4; ++i) line[at++] = static_cast<char>(s.id >> (8 * i));
    line[at++] = ' ';
    for (const char* c = what; *c; ++c) line[at++] = *c;
    static const char kHex[] = "0123456789abcdef";
    if (bytes) {
        line[at++] = ' ';
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        for (size_t i = 0; i < n && i < static_cast<size_t>(kMaxState); ++i) {
            line[at++] = kHex[b[i] >> 4];
            line[at++] = kHex[b[i] & 15];
        }
    }
    line[at++] = '\n';
    // Opened for appending, shared for writing and closed again for each line, so several
    // processes can write to one file.
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, line, static_cast<DWORD>(at), &written, nullptr);
    CloseHandle(f);
}

// Ignores the case of fcc. Returns -1 for a code that is not one of this driver's.
int slotIndex(uint32_t fcc) {
    for (int i = 0; i < kSlotCount; ++i)
        if (upper(fcc) == kSlots[i]) return i;
    return -1;
}

// A script can make the codec report another code than the one it is opened under.
uint32_t reportedFourcc(const Slot& s) { return s.script.fourcc ? s.script.fourcc : s.id; }

// The sizes repeat in turn: with sizes 10, 20 and 30, frame 4 gets 20. Without any, a frame has 16
// bytes.
uint32_t frameSize(const Slot& s, long frame) {
    if (s.script.frameSizeCount == 0) return 16;
    uint32_t count = s.script.frameSizeCount > kMaxFrameSizes ? kMaxFrameSizes : s.script.frameSizeCount;
    return s.script.frameSizes[static_cast<uint32_t>(frame) % count];
}

// A scripted maxSize wins even when it is below the frame sizes, which is why the compress
// functions cut each frame to this limit. Otherwise it is the largest scripted size, but at least
// 16.
uint32_t maxFrameSize(const Slot& s) {
    if (s.script.maxSize) return s.script.maxSize;
    uint32_t m = 16;
    for (uint32_t i = 0; i < s.script.frameSizeCount && i < kMaxFrameSizes; ++i)
        if (s.script.frameSizes[i] > m) m = s.script.frameSizes[i];
    return m;
}

// --- the message log ---------------------------------------------------------

LogEntry* beginEntry(const Instance* inst, UINT msg, LPARAM a, LPARAM b) {
    // Returns null here and when the log is full, so every user of an entry tests it first.
    if (inst && g_slots[inst->slot].script.noLog) return nullptr;
    EnterCriticalSection(&g_lock);
    LogEntry* e = nullptr;
    if (g_logCount < kLogCapacity) {
        // Only the claim is made under the lock; the details and the answer are filled in later
        // through the returned pointer.
        e = &g_log[g_logCount++];
        std::memset(e, 0, sizeof *e);
        e->slot = inst ? g_slots[inst->slot].id : 0;
        e->instance = inst ? inst->number : 0;
        e->msg = msg;
        e->lParam1 = a;
        e->lParam2 = b;
        e->threadId = GetCurrentThreadId();
    }
    LeaveCriticalSection(&g_lock);
    return e;
}

// Details 0 to 3 describe the input format and 4 to 6 the output format. Detail 4 tells whether
// there was an output format, since the message may come without one.
void noteFormats(LogEntry* e, LPARAM in, LPARAM out) {
    if (!e) return;
    if (const BITMAPINFOHEADER* bi = reinterpret_cast<const BITMAPINFOHEADER*>(in)) {
        e->detail[0] = static_cast<uint32_t>(bi->biWidth);
        e->detail[1] = static_cast<uint32_t>(bi->biHeight);
        e->detail[2] = bi->biBitCount;
        e->detail[3] = bi->biCompression;
    }
    if (const BITMAPINFOHEADER* bo = reinterpret_cast<const BITMAPINFOHEADER*>(out)) {
        e->detail[4] = 1;
        e->detail[5] = bo->biCompression;
        e->detail[6] = bo->biBitCount;
    }
}

void noteBytes(LogEntry* e, const void* bytes, size_t n) {
    if (!e || !bytes) return;
    // Longer data is cut, and byteCount gives what was kept.
    if (n > sizeof e->bytes) n = sizeof e->bytes;
    std::memcpy(e->bytes, bytes, n);
    e->byteCount = static_cast<uint32_t>(n);
}

// --- formats -----------------------------------------------------------------

uint32_t layoutOf(const BITMAPINFOHEADER* bi) {
    // Code and bit depth must both match. 0 means no layout known here, which accepts() turns
    // down.
    if (!bi) return 0;
    if (bi->biCompression == BI_RGB && bi->biBitCount == 24) return ACCEPT_RGB24;
    if (bi->biCompression == fourcc('Y', 'V', '1', '2') && bi->biBitCount == 12) return ACCEPT_YV12;
    if (bi->biCompression == fourcc('Y', 'U', 'Y', '2') && bi->biBitCount == 16) return ACCEPT_YUY2;
    return 0;
}

bool accepts(const Slot& s, const BITMAPINFOHEADER* in) {
    uint32_t layout = layoutOf(in);
    // A negative height, a top-down picture, is accepted; zero is not.
    return layout && (s.script.layouts & layout) && in->biWidth > 0 && in->biHeight != 0;
}

size_t frameBytes(const BITMAPINFOHEADER* bi) {
    // A size given in the header wins over the computed one. Computed, 24-bit RGB of 5x2 takes 16
    // * 2 = 32 bytes, YV12 of 5x3 takes 15 + 2 * 3 * 2 = 27, and a YUY2 row 5 wide takes 12.
    if (bi->biSizeImage) return bi->biSizeImage;
    size_t w = static_cast<size_t>(bi->biWidth);
    size_t h = static_cast<size_t>(bi->biHeight < 0 ? -bi->biHeight : bi->biHeight);
    switch (layoutOf(bi)) {
    case ACCEPT_RGB24: return ((w * 3 + 3) & ~static_cast<size_t>(3)) * h;
    // The standard layouts: chroma planes and pixel pairs rounded up.
    case ACCEPT_YV12: return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    case ACCEPT_YUY2: return (w + 1) / 2 * 4 * h;
    default: return 0;
    }
}

LRESULT getFormat(const Slot& s, const BITMAPINFOHEADER* in, BITMAPINFOHEADER* out) {
    // The header's 40 bytes plus 4 for each palette entry: 1064 with 256 entries. With shortFormat
    // the palette is left out of the size, while biClrUsed still counts its entries.
    const LRESULT size = static_cast<LRESULT>(sizeof(BITMAPINFOHEADER) +
                                              (s.script.shortFormat ? 0 : 4 * s.script.paletteEntries));
    // Without an output buffer the message asks for the size of the format; the input is not
    // looked at.
    if (!out) return (s.script.refuse & REFUSE_GET_FORMAT_SIZE) ? 0 : size;
    if ((s.script.refuse & REFUSE_GET_FORMAT) || !accepts(s, in)) return ICERR_BADFORMAT;
    // Clears as many bytes as the size query answers, so the caller's buffer must have that size.
    std::memset(out, 0, static_cast<size_t>(size));
    out->biSize = sizeof(BITMAPINFOHEADER);
    out->biWidth = in->biWidth;
    out->biHeight = in->biHeight;
    out->biPlanes = 1;
    out->biBitCount = s.script.paletteEntries ? 8 : 24;
    out->biCompression = reportedFourcc(s);
    out->biSizeImage = maxFrameSize(s);
    out->biClrUsed = s.script.paletteEntries;
    uint8_t* palette = reinterpret_cast<uint8_t*>(out + 1);
    for (uint32_t i = 0; i < s.script.paletteEntries && !s.script.shortFormat; ++i) {
        // A fixed pattern that wraps at 256: entry 100 is 100, 44, 188.
        palette[4 * i] = static_cast<uint8_t>(i);
        palette[4 * i + 1] = static_cast<uint8_t>(i * 3);
        palette[4 * i + 2] = static_cast<uint8_t>(i * 7);
        palette[4 * i + 3] = 0;
    }
    return ICERR_OK;
}

// --- messages ----------------------------------------------------------------

LRESULT getInfo(const Slot& s, ICINFO* info, LPARAM size) {
    // 0 tells the caller that nothing was filled in.
    if ((s.script.refuse & REFUSE_GETINFO) || !info || size < static_cast<LPARAM>(sizeof(ICINFO)))
        return 0;
    std::memset(info, 0, sizeof *info);
    info->dwSize = sizeof(ICINFO);
    info->fccType = ICTYPE_VIDEO;
    info->fccHandler = reportedFourcc(s);
    info->dwFlags = s.script.flags;
    info->dwVersion = 1;
    info->dwVersionICM = ICVERSION;
    int number = slotIndex(s.id) + 1;
    if (s.script.name[0])
        setText(info->szName, 16, s.script.name);
    else
        wsprintfW(info->szName, L"Test codec %d", number);
    if (s.script.description[0])
        setText(info->szDescription, 128, s.script.description);
    else
        wsprintfW(info->szDescription, L"Scriptable test codec %d", number);
    return sizeof(ICINFO);
}

LRESULT getState(const Slot& s, void* buffer, LPARAM size) {
    // A negative size stands for a codec without state messages; a size of 0 is a codec with an
    // empty state.
    if (s.stateSize < 0) return ICERR_UNSUPPORTED;
    if (!buffer) return s.stateSize;
    // Copies the smaller of the two sizes and answers how much that was; a null buffer asks for
    // the full size.
    LPARAM n = size < s.stateSize ? size : s.stateSize;
    if (n > 0) std::memcpy(buffer, s.state, static_cast<size_t>(n));
    return n;
}

LRESULT setState(Slot& s, const void* bytes, LPARAM size) {
    if (s.stateSize < 0) return ICERR_UNSUPPORTED;
    // Tested before anything changes, so a refused state leaves the old one in place.
    if (bytes && size > 0 && s.script.refuseStateStartingWith == *static_cast<const uint8_t*>(bytes))
        return ICERR_BADPARAM;
    // Null bytes bring back the state the script began with, undoing earlier sets and
    // configurations.
    if (!bytes) {
        std::memcpy(s.state, s.script.state, sizeof s.state);
        return 0;
    }
    // A shorter state replaces only the leading bytes; the rest keep their values.
    LPARAM n = size < s.stateSize ? size : s.stateSize;
    if (n > 0) std::memcpy(s.state, bytes, static_cast<size_t>(n));
    return n;
}

LRESULT configure(Slot& s, LPARAM a, LPARAM b, LogEntry* e) {
    // Only asks whether there is a dialog, so it neither sends messages nor changes the state.
    if (a == -1 && b == ICMF_CONFIGURE_QUERY) return s.script.hasConfigure ? ICERR_OK : ICERR_UNSUPPORTED;
    // Records whether the parent passed by the host is a live window, even when the script then
    // answers that there is no dialog.
    if (e) e->detail[0] = IsWindow(reinterpret_cast<HWND>(a)) ? 1 : 0;
    if (!s.script.hasConfigure) return ICERR_UNSUPPORTED;
    fileLog(s, "CONFIGURE", nullptr, 0);
    // The window has to answer before this call goes on. With a timeout the wait is bounded, and
    // detail 1 tells whether an answer came.
    if (s.script.configureSendsTo) {
        HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(s.script.configureSendsTo));
        if (s.script.configureSendTimeout) {
            DWORD_PTR result = 0;
            const LRESULT answered =
                SendMessageTimeoutW(window, WM_APP, 0, 0, SMTO_NORMAL, s.script.configureSendTimeout, &result);
            if (e) e->detail[1] = answered ? 1 : 0;
        } else {
            SendMessageW(window, WM_APP, 0, 0);
        }
    }
    if (s.script.configureAdds) {
        // Each byte wraps by itself: adding 1 to 255 gives 0. Without configureAdds the scripted
        // configuredState replaces the whole state.
        for (int32_t i = 0; i < s.stateSize; ++i) s.state[i] = static_cast<uint8_t>(s.state[i] + s.script.configureAdds);
    } else if (s.stateSize > 0) {
        std::memcpy(s.state, s.script.configuredState, sizeof s.state);
    }
    return ICERR_OK;
}

// --- a codec that holds frames back ------------------------------------------

bool holds(const Slot& s) { return s.script.holdFrames != 0 || s.script.release != RELEASE_ON_INPUT; }

// The pass a multipass script is in, from the first byte of its state.
int multipassPass(const Slot& s) {
    // 1 is the analysis pass and 2 the pass that uses its statistics; 0, for any other state, is
    // ordinary single-pass work.
    if (!s.script.multipass || s.stateSize <= 0) return 0;
    return s.state[0] == 1 || s.state[0] == 2 ? s.state[0] : 0;
}

// The begin of a sequence: an empty pipeline, and for a second pass the
// statistics of an analysis pass that counted at least the announced frames.
LRESULT beginSequence(Slot& s, Pipeline& p) {
    // The frame count arrives with ICM_COMPRESS_FRAMES_INFO before the begin, so it has to survive
    // the reset of the pipeline.
    const int32_t frameCount = p.frameCount;
    p = Pipeline();
    p.frameCount = frameCount;
    const int pass = multipassPass(s);
    p.analysis = pass == 1;
    // After an analysis of 10 calls, a second pass that announces 10 frames begins and one that
    // announces 11 fails. An unannounced count of 0 passes with any statistics.
    if (pass == 2 && (!s.hasStats || frameCount > s.statsFrames)) return ICERR_ERROR;
    return ICERR_OK;
}

// An analysis pass leaves its statistics at its end, held pictures included.
void endSequence(Slot& s, const Pipeline& p) {
    if (!p.analysis) return;
    s.hasStats = true;
    // Counts calls, not pictures, so calls made past the announced frames are included.
    s.statsFrames = p.calls;
}

// One call of a holding codec: the frame it gives out into the output
// buffer, its size (0 when none) as the answer's size.
void compressHeld(const Slot& s, Pipeline& p, ICCOMPRESS* c) {
    // With 10 frames announced, the eleventh call is the first one past them. With a count of 0 no
    // call is.
    const bool past = p.frameCount > 0 && p.calls >= p.frameCount;
    // Counted before the early returns, because endSequence reports the calls of an analysis pass,
    // which gives out no frames.
    ++p.calls;
    c->lpbiOutput->biSizeImage = 0;
    // A call that gives nothing reports a key frame, as the measured codec
    // does from a flag it never set.
    if (c->lpdwFlags) *c->lpdwFlags |= AVIIF_KEYFRAME;
    if (p.analysis) return;
    // A new picture is stored before the oldest leaves, so the ring needs room for one more than
    // it holds back.
    uint32_t hold = s.script.holdFrames < kMaxHeld ? s.script.holdFrames : kMaxHeld - 1;
    if (!past || s.script.release == RELEASE_ON_INPUT) {
        const uint32_t h = pictureHash(static_cast<const uint8_t*>(c->lpInput), frameBytes(c->lpbiInput));
        // A codec that does not release on input alone ignores a picture equal to the one it took
        // last. The call still counts, but gives out nothing.
        const bool repeat = s.script.release != RELEASE_ON_INPUT && p.taken > 0 && h == p.lastHash;
        if (repeat) return;
        p.input[(p.first + p.count) % kMaxHeld] = p.taken++;
        p.hash[(p.first + p.count) % kMaxHeld] = h;
        p.lastHash = h;
        ++p.count;
        // With hold at 2, the first two pictures give nothing and the third gives out picture 0.
        if (p.count <= hold) return;
    } else if (s.script.release != RELEASE_PAST_COUNT || p.count == 0) {
        // Past the announced frames only RELEASE_PAST_COUNT goes on, giving out one held picture
        // for each call until none is left.
        return;
    }
    const uint32_t input = p.input[p.first], hash = p.hash[p.first];
    p.first = (p.first + 1) % kMaxHeld;
    --p.count;

    const uint32_t limit = maxFrameSize(s);
    // Sized by the number of the picture given out, not by the call that gives it.
    uint32_t size = frameSize(s, static_cast<long>(input));
    if (size > limit) size = limit;
    uint8_t record[held_record::kBytes];
    const uint32_t call = static_cast<uint32_t>(c->lFrameNum);
    std::memcpy(record + held_record::kInput, &input, 4);
    std::memcpy(record + held_record::kSlot, &s.id, 4);
    std::memcpy(record + held_record::kHash, &hash, 4);
    std::memcpy(record + held_record::kCall, &call, 4);
    uint8_t* out = static_cast<uint8_t*>(c->lpOutput);
    // The record comes first and a pattern fills the rest. A frame smaller than the record holds
    // only its beginning.
    for (uint32_t i = 0; i < size; ++i) out[i] = i < sizeof record ? record[i] : static_cast<uint8_t>(input + i);
    c->lpbiOutput->biSizeImage = size;
    // Reached only when a frame is given out, so empty calls keep the key frame flag.
    if (s.script.clearKeyFrame && c->lpdwFlags) *c->lpdwFlags &= ~static_cast<DWORD>(AVIIF_KEYFRAME);
}

LRESULT compress(const Slot& s, Pipeline& p, ICCOMPRESS* c, LogEntry* e) {
    if (e) {
        e->detail[0] = c->dwFlags;
        e->detail[1] = c->lpdwFlags ? *c->lpdwFlags : 0;
        e->detail[2] = static_cast<uint32_t>(c->lFrameNum);
        e->detail[3] = c->dwFrameSize;
        e->detail[4] = c->dwQuality;
        e->detail[5] = c->lpbiPrev != nullptr;
        e->detail[6] = c->lpPrev != nullptr;
        if (c->lpInput && c->lpbiInput) {
            // The entry keeps a hash of the input instead of the pixels, enough to tell which
            // picture a call brought.
            const uint32_t h = pictureHash(static_cast<const uint8_t*>(c->lpInput), frameBytes(c->lpbiInput));
            noteBytes(e, &h, sizeof h);
        }
    }
    LRESULT answer = ICERR_OK;
    // A failing frame leaves the output buffer, its size and the flags as the caller set them.
    if (c->lFrameNum == s.script.failFrame) {
        answer = ICERR_ERROR;
    } else if (holds(s) || p.analysis) {
        // An analysis pass goes this way even when nothing is held back, because its calls have to
        // be counted.
        compressHeld(s, p, c);
    } else {
        const uint32_t limit = maxFrameSize(s);
        uint32_t size = frameSize(s, c->lFrameNum);
        // The host sizes its buffer from ICM_COMPRESS_GET_SIZE, which answers this same limit.
        if (size > limit) size = limit;
        uint8_t* out = static_cast<uint8_t*>(c->lpOutput);
        for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(c->lFrameNum + i);
        // Frames of 8 bytes or more begin with the frame number and the slot's code, written over
        // the pattern.
        if (size >= 8) {
            std::memcpy(out, &c->lFrameNum, 4);
            uint32_t id = s.id;
            std::memcpy(out + 4, &id, 4);
        }
        // Overstating changes only the reported size, to one more than the limit; the bytes
        // written stay within it.
        c->lpbiOutput->biSizeImage = s.script.overstateSize ? limit + 1 : size;
        if (s.script.clearKeyFrame && c->lpdwFlags) *c->lpdwFlags &= ~static_cast<DWORD>(AVIIF_KEYFRAME);
    }
    if (e) {
        // The flags and size after the call, to set beside the flags on entry in detail 1.
        e->detail[7] = c->lpdwFlags ? *c->lpdwFlags : 0;
        e->detail[8] = c->lpbiOutput->biSizeImage;
        e->detail[9] = static_cast<uint32_t>(answer);
    }
    return answer;
}

LRESULT decompress(ICDECOMPRESS* d, LogEntry* e) {
    if (e) e->detail[0] = d->dwFlags;
    // The input is not decoded: every picture comes out as the same byte, over the size that the
    // output format gives.
    if (d->lpOutput && d->lpbiOutput) std::memset(d->lpOutput, 0x5A, frameBytes(d->lpbiOutput));
    return ICERR_OK;
}

// The test's own messages. DriverProc sends them here before it claims an entry, so they do not
// appear in the log.
LRESULT privateMessage(Instance* inst, UINT msg, LPARAM a, LPARAM b) {
    switch (msg) {
    case MSG_RESET:
        for (int i = 0; i < kSlotCount; ++i) defaultScript(i);
        g_logCount = 0;
        return ICERR_OK;
    case MSG_SET_SCRIPT: {
        // With b at 0 the script goes to the slot this instance was opened on; otherwise b is the
        // code of the slot.
        int index = b ? slotIndex(static_cast<uint32_t>(b)) : inst->slot;
        if (index < 0 || !a) return ICERR_BADPARAM;
        applyScript(index, *reinterpret_cast<const Script*>(a));
        return ICERR_OK;
    }
    case MSG_GET_STATE: {
        const Slot& s = g_slots[inst->slot];
        if (s.stateSize <= 0) return 0;
        // Copies at most b bytes but answers the full size, so a caller can see that its buffer
        // was short.
        if (a) std::memcpy(reinterpret_cast<void*>(a), s.state, static_cast<size_t>(b < s.stateSize ? b : s.stateSize));
        return s.stateSize;
    }
    case MSG_READ_LOG: {
        EnterCriticalSection(&g_lock);
        // Copies the oldest entries, at most b of them, and answers their number. With a null the
        // entries are only counted.
        int n = g_logCount < b ? g_logCount : static_cast<int>(b);
        if (a && n > 0) std::memcpy(reinterpret_cast<void*>(a), g_log, sizeof(LogEntry) * static_cast<size_t>(n));
        LeaveCriticalSection(&g_lock);
        return n;
    }
    case MSG_CLEAR_LOG:
        EnterCriticalSection(&g_lock);
        g_logCount = 0;
        LeaveCriticalSection(&g_lock);
        return ICERR_OK;
    case MSG_WHOAMI:
        return inst->number;
    default:
        return ICERR_UNSUPPORTED;
    }
}

LRESULT openInstance(LPARAM lParam2, LogEntry* e) {
    ICOPEN* open = reinterpret_cast<ICOPEN*>(lParam2);
    // DriverProc takes ids above 1 as Instance pointers, so this answer marks an open that has no
    // instance behind it.
    if (!open) return 1;  // opened as a driver only (configuration of the installation)
    if (e) {
        e->detail[0] = open->fccType;
        e->detail[1] = open->fccHandler;
        e->detail[2] = open->dwFlags;
    }
    if (open->fccType != ICTYPE_VIDEO) return 0;
    int index = slotIndex(open->fccHandler);
    // 0 refuses the open, for another type or a code this driver does not serve.
    if (index < 0) return 0;
    // A failed allocation also has to end as a refused open, so no exception is thrown.
    Instance* inst = new (std::nothrow) Instance{index, 0, Pipeline()};
    if (!inst) return 0;
    EnterCriticalSection(&g_lock);
    inst->number = g_nextInstance++;
    LeaveCriticalSection(&g_lock);
    if (e) {
        // The entry was claimed before there was an instance, so its slot and number are filled in
        // here.
        e->slot = g_slots[index].id;
        e->instance = inst->number;
    }
    open->dwError = ICERR_OK;
    return reinterpret_cast<LRESULT>(inst);
}

LRESULT instanceMessage(Instance* inst, UINT msg, LPARAM a, LPARAM b, LogEntry* e) {
    Slot& s = g_slots[inst->slot];
    switch (msg) {
    case ICM_GETINFO: return getInfo(s, reinterpret_cast<ICINFO*>(a), b);
    case ICM_GETSTATE: return getState(s, reinterpret_cast<void*>(a), b);
    case ICM_SETSTATE:
        // Logged before setState decides, so a refused state is recorded too. A null state or a
        // negative size is logged as no bytes.
        noteBytes(e, reinterpret_cast<const void*>(a), a ? static_cast<size_t>(b > 0 ? b : 0) : 0);
        fileLog(s, "SETSTATE", reinterpret_cast<const void*>(a), a ? static_cast<size_t>(b > 0 ? b : 0) : 0);
        return setState(s, reinterpret_cast<const void*>(a), b);
    case ICM_CONFIGURE: return configure(s, a, b, e);
    case ICM_ABOUT: return ICERR_UNSUPPORTED;
    case ICM_COMPRESS_QUERY:
        noteFormats(e, a, b);
        if (!accepts(s, reinterpret_cast<const BITMAPINFOHEADER*>(a))) return ICERR_BADFORMAT;
        // Without an output format the query is only about the input.
        if (b && reinterpret_cast<const BITMAPINFOHEADER*>(b)->biCompression != reportedFourcc(s))
            return ICERR_BADFORMAT;
        return ICERR_OK;
    case ICM_COMPRESS_GET_FORMAT:
        noteFormats(e, a, b);
        return getFormat(s, reinterpret_cast<const BITMAPINFOHEADER*>(a), reinterpret_cast<BITMAPINFOHEADER*>(b));
    case ICM_COMPRESS_GET_SIZE:
        noteFormats(e, a, b);
        return (s.script.refuse & REFUSE_GET_SIZE) ? 0 : static_cast<LRESULT>(maxFrameSize(s));
    case ICM_COMPRESS_BEGIN:
        noteFormats(e, a, b);
        fileLog(s, "COMPRESS_BEGIN", nullptr, 0);
        if (s.script.beginSendsTo) {
            const HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(s.script.beginSendsTo));
            // The posted message waits in the window's queue, while SendMessageW returns only when
            // the window has answered; detail 7 keeps that answer.
            PostMessageW(window, WM_APP + 1, 0, 0);
            const LRESULT heard = SendMessageW(window, WM_APP, 0, 0);
            if (e) e->detail[7] = static_cast<uint32_t>(heard);
        }
        // Refused after the messages are sent, and before the pipeline is reset.
        if (s.script.refuse & REFUSE_COMPRESS_BEGIN) return ICERR_BADFORMAT;
        return beginSequence(s, inst->pipeline);
    case ICM_COMPRESS: return compress(s, inst->pipeline, reinterpret_cast<ICCOMPRESS*>(a), e);
    case ICM_COMPRESS_END:
        endSequence(s, inst->pipeline);
        return ICERR_OK;
    case ICM_COMPRESS_FRAMES_INFO:
        if (a) {
            const ICCOMPRESSFRAMES* f = reinterpret_cast<const ICCOMPRESSFRAMES*>(a);
            // Only stored here; the next beginSequence uses it.
            inst->pipeline.frameCount = f->lFrameCount;
            if (e) {
                // Detail 0 tells whether dwFlags holds the low 32 bits of the address of lKeyRate
                // in this same structure.
                e->detail[0] = f->dwFlags == static_cast<DWORD>(reinterpret_cast<uintptr_t>(&f->lKeyRate));
                noteBytes(e, f, sizeof *f);
            }
        }
        return ICERR_OK;
    case ICM_DECOMPRESS_QUERY:
        noteFormats(e, a, b);
        return ICERR_OK;
    case ICM_DECOMPRESS_BEGIN:
        noteFormats(e, a, b);
        return (s.script.refuse & REFUSE_DECOMPRESS_BEGIN) ? ICERR_BADFORMAT : ICERR_OK;
    case ICM_DECOMPRESS: return decompress(reinterpret_cast<ICDECOMPRESS*>(a), e);
    case ICM_DECOMPRESS_END: return ICERR_OK;
    default: return ICERR_UNSUPPORTED;
    }
}

} // namespace

// --- messages after the DLL's detach ----------------------------------------

namespace {

// Once set, DriverProc answers 0 to everything and touches neither the log nor its lock, which is
// gone by then.
bool g_detached = false;

void noteAfterDetach(const Instance* inst, bool opened, UINT msg) {
    // A temporary slot that carries only the code, which is all fileLog reads. "----" stands for a
    // message without an instance.
    Slot s;
    s.id = opened ? g_slots[inst->slot].id : fourcc('-', '-', '-', '-');
    char what[32];
    wsprintfA(what, "%s %x", kAfterDetach, msg);
    fileLog(s, what, nullptr, 0);
}

} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_lock);
        for (int i = 0; i < kSlotCount; ++i) defaultScript(i);
        // Comes last, since its lines replace the default scripts of the slots they name.
        scriptFromFile();
    } else if (reason == DLL_PROCESS_DETACH) {
        // Set before the lock is deleted, so a later message turns back before it could enter it.
        g_detached = true;
        DeleteCriticalSection(&g_lock);
    }
    return TRUE;
}

extern "C" LRESULT WINAPI DriverProc(DWORD_PTR id, HDRVR driver, UINT msg, LPARAM a, LPARAM b) {
    Instance* inst = reinterpret_cast<Instance*>(id);
    const bool opened = id > 1;  // 1 stands for an open without ICOPEN
    if (g_detached) {
        noteAfterDetach(inst, opened, msg);
        return 0;
    }
    // A range of 256 message numbers. They need an open instance; without one the answer is 0.
    if (msg >= MSG_BASE && msg < MSG_BASE + 0x100) return opened ? privateMessage(inst, msg, a, b) : 0;

    // Claimed before the message is handled, so entries stand in the order of arrival even when
    // handling one message brings in another.
    LogEntry* e = beginEntry(opened ? inst : nullptr, msg, a, b);
    LRESULT answer;
    switch (msg) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_ENABLE:
    case DRV_DISABLE:
    case DRV_INSTALL:
    case DRV_REMOVE:
        answer = 1;
        break;
    case DRV_OPEN: answer = openInstance(b, e); break;
    case DRV_CLOSE:
        // The entry copied the slot's code and the instance number, so it stays readable after the
        // instance is gone.
        if (opened) delete inst;
        answer = 1;
        break;
    case DRV_QUERYCONFIGURE: answer = 0; break;
    case DRV_CONFIGURE: answer = DRVCNF_OK; break;
    default:
        // Codec messages need an instance. Without one, the numbers below DRV_USER get the
        // system's default handling and the others are unsupported.
        if (opened)
            answer = instanceMessage(inst, msg, a, b, e);
        else
            answer = msg < DRV_USER ? DefDriverProc(id, driver, msg, a, b) : ICERR_UNSUPPORTED;
        break;
    }
    if (e) e->answer = answer;
    return answer;
}
