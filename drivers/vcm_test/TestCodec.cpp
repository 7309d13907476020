// The scriptable test codec: a VCM driver whose every answer comes from a
// script set by the test (TestCodecControl.h), and which records every
// message it receives. Frames "compress" at once into a small pattern.
#include "TestCodecControl.h"

#include <windows.h>
#include <vfw.h>

#include <cstring>
#include <new>

using namespace testcodec;

namespace {

struct Slot {
    uint32_t id = 0;
    Script script;
    uint8_t state[kMaxState] = {};
    int32_t stateSize = 0;
};

struct Instance {
    int slot;
    uint32_t number;
};

Slot g_slots[kSlotCount];
LogEntry g_log[kLogCapacity];
int g_logCount = 0;
uint32_t g_nextInstance = 1;
CRITICAL_SECTION g_lock;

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
    std::memset(s.state, 0, sizeof s.state);
}

void applyScript(int index, const Script& script) {
    Slot& s = g_slots[index];
    s.script = script;
    int32_t n = script.stateSize;
    if (n > kMaxState) n = kMaxState;
    s.script.stateSize = n;
    s.stateSize = n;
    std::memcpy(s.state, script.state, sizeof s.state);
}

int slotIndex(uint32_t fcc) {
    for (int i = 0; i < kSlotCount; ++i)
        if (upper(fcc) == kSlots[i]) return i;
    return -1;
}

uint32_t reportedFourcc(const Slot& s) { return s.script.fourcc ? s.script.fourcc : s.id; }

uint32_t frameSize(const Slot& s, long frame) {
    if (s.script.frameSizeCount == 0) return 16;
    uint32_t count = s.script.frameSizeCount > kMaxFrameSizes ? kMaxFrameSizes : s.script.frameSizeCount;
    return s.script.frameSizes[static_cast<uint32_t>(frame) % count];
}

uint32_t maxFrameSize(const Slot& s) {
    if (s.script.maxSize) return s.script.maxSize;
    uint32_t m = 16;
    for (uint32_t i = 0; i < s.script.frameSizeCount && i < kMaxFrameSizes; ++i)
        if (s.script.frameSizes[i] > m) m = s.script.frameSizes[i];
    return m;
}

// --- the message log ---------------------------------------------------------

LogEntry* beginEntry(const Instance* inst, UINT msg, LPARAM a, LPARAM b) {
    if (inst && g_slots[inst->slot].script.noLog) return nullptr;
    EnterCriticalSection(&g_lock);
    LogEntry* e = nullptr;
    if (g_logCount < kLogCapacity) {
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
    if (n > sizeof e->bytes) n = sizeof e->bytes;
    std::memcpy(e->bytes, bytes, n);
    e->byteCount = static_cast<uint32_t>(n);
}

// --- formats -----------------------------------------------------------------

uint32_t layoutOf(const BITMAPINFOHEADER* bi) {
    if (!bi) return 0;
    if (bi->biCompression == BI_RGB && bi->biBitCount == 24) return ACCEPT_RGB24;
    if (bi->biCompression == fourcc('Y', 'V', '1', '2') && bi->biBitCount == 12) return ACCEPT_YV12;
    if (bi->biCompression == fourcc('Y', 'U', 'Y', '2') && bi->biBitCount == 16) return ACCEPT_YUY2;
    return 0;
}

bool accepts(const Slot& s, const BITMAPINFOHEADER* in) {
    uint32_t layout = layoutOf(in);
    return layout && (s.script.layouts & layout) && in->biWidth > 0 && in->biHeight != 0;
}

size_t frameBytes(const BITMAPINFOHEADER* bi) {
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
    const LRESULT size = static_cast<LRESULT>(sizeof(BITMAPINFOHEADER) +
                                              (s.script.shortFormat ? 0 : 4 * s.script.paletteEntries));
    if (!out) return (s.script.refuse & REFUSE_GET_FORMAT_SIZE) ? 0 : size;
    if ((s.script.refuse & REFUSE_GET_FORMAT) || !accepts(s, in)) return ICERR_BADFORMAT;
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
        palette[4 * i] = static_cast<uint8_t>(i);
        palette[4 * i + 1] = static_cast<uint8_t>(i * 3);
        palette[4 * i + 2] = static_cast<uint8_t>(i * 7);
        palette[4 * i + 3] = 0;
    }
    return ICERR_OK;
}

// --- messages ----------------------------------------------------------------

LRESULT getInfo(const Slot& s, ICINFO* info, LPARAM size) {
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
    if (s.stateSize < 0) return ICERR_UNSUPPORTED;
    if (!buffer) return s.stateSize;
    LPARAM n = size < s.stateSize ? size : s.stateSize;
    if (n > 0) std::memcpy(buffer, s.state, static_cast<size_t>(n));
    return n;
}

LRESULT setState(Slot& s, const void* bytes, LPARAM size) {
    if (s.stateSize < 0) return ICERR_UNSUPPORTED;
    if (bytes && size > 0 && s.script.refuseStateStartingWith == *static_cast<const uint8_t*>(bytes))
        return ICERR_BADPARAM;
    if (!bytes) {
        std::memcpy(s.state, s.script.state, sizeof s.state);
        return 0;
    }
    LPARAM n = size < s.stateSize ? size : s.stateSize;
    if (n > 0) std::memcpy(s.state, bytes, static_cast<size_t>(n));
    return n;
}

LRESULT configure(Slot& s, LPARAM a, LPARAM b, LogEntry* e) {
    if (a == -1 && b == ICMF_CONFIGURE_QUERY) return s.script.hasConfigure ? ICERR_OK : ICERR_UNSUPPORTED;
    if (e) e->detail[0] = IsWindow(reinterpret_cast<HWND>(a)) ? 1 : 0;
    if (!s.script.hasConfigure) return ICERR_UNSUPPORTED;
    if (s.stateSize > 0) std::memcpy(s.state, s.script.configuredState, sizeof s.state);
    return ICERR_OK;
}

LRESULT compress(const Slot& s, ICCOMPRESS* c, LogEntry* e) {
    if (e) {
        e->detail[0] = c->dwFlags;
        e->detail[1] = c->lpdwFlags ? *c->lpdwFlags : 0;
        e->detail[2] = static_cast<uint32_t>(c->lFrameNum);
        e->detail[3] = c->dwFrameSize;
        e->detail[4] = c->dwQuality;
        e->detail[5] = c->lpbiPrev != nullptr;
        e->detail[6] = c->lpPrev != nullptr;
    }
    LRESULT answer = ICERR_OK;
    if (c->lFrameNum == s.script.failFrame) {
        answer = ICERR_ERROR;
    } else {
        const uint32_t limit = maxFrameSize(s);
        uint32_t size = frameSize(s, c->lFrameNum);
        if (size > limit) size = limit;
        uint8_t* out = static_cast<uint8_t*>(c->lpOutput);
        for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(c->lFrameNum + i);
        if (size >= 8) {
            std::memcpy(out, &c->lFrameNum, 4);
            uint32_t id = s.id;
            std::memcpy(out + 4, &id, 4);
        }
        c->lpbiOutput->biSizeImage = s.script.overstateSize ? limit + 1 : size;
        if (s.script.clearKeyFrame && c->lpdwFlags) *c->lpdwFlags &= ~static_cast<DWORD>(AVIIF_KEYFRAME);
    }
    if (e) {
        e->detail[7] = c->lpdwFlags ? *c->lpdwFlags : 0;
        e->detail[8] = c->lpbiOutput->biSizeImage;
        e->detail[9] = static_cast<uint32_t>(answer);
    }
    return answer;
}

LRESULT decompress(ICDECOMPRESS* d, LogEntry* e) {
    if (e) e->detail[0] = d->dwFlags;
    if (d->lpOutput && d->lpbiOutput) std::memset(d->lpOutput, 0x5A, frameBytes(d->lpbiOutput));
    return ICERR_OK;
}

LRESULT privateMessage(Instance* inst, UINT msg, LPARAM a, LPARAM b) {
    switch (msg) {
    case MSG_RESET:
        for (int i = 0; i < kSlotCount; ++i) defaultScript(i);
        g_logCount = 0;
        return ICERR_OK;
    case MSG_SET_SCRIPT: {
        int index = b ? slotIndex(static_cast<uint32_t>(b)) : inst->slot;
        if (index < 0 || !a) return ICERR_BADPARAM;
        applyScript(index, *reinterpret_cast<const Script*>(a));
        return ICERR_OK;
    }
    case MSG_GET_STATE: {
        const Slot& s = g_slots[inst->slot];
        if (s.stateSize <= 0) return 0;
        if (a) std::memcpy(reinterpret_cast<void*>(a), s.state, static_cast<size_t>(b < s.stateSize ? b : s.stateSize));
        return s.stateSize;
    }
    case MSG_READ_LOG: {
        EnterCriticalSection(&g_lock);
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
    if (!open) return 1;  // opened as a driver only (configuration of the installation)
    if (e) {
        e->detail[0] = open->fccType;
        e->detail[1] = open->fccHandler;
        e->detail[2] = open->dwFlags;
    }
    if (open->fccType != ICTYPE_VIDEO) return 0;
    int index = slotIndex(open->fccHandler);
    if (index < 0) return 0;
    Instance* inst = new (std::nothrow) Instance{index, 0};
    if (!inst) return 0;
    EnterCriticalSection(&g_lock);
    inst->number = g_nextInstance++;
    LeaveCriticalSection(&g_lock);
    if (e) {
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
        noteBytes(e, reinterpret_cast<const void*>(a), a ? static_cast<size_t>(b > 0 ? b : 0) : 0);
        return setState(s, reinterpret_cast<const void*>(a), b);
    case ICM_CONFIGURE: return configure(s, a, b, e);
    case ICM_ABOUT: return ICERR_UNSUPPORTED;
    case ICM_COMPRESS_QUERY:
        noteFormats(e, a, b);
        if (!accepts(s, reinterpret_cast<const BITMAPINFOHEADER*>(a))) return ICERR_BADFORMAT;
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
        return (s.script.refuse & REFUSE_COMPRESS_BEGIN) ? ICERR_BADFORMAT : ICERR_OK;
    case ICM_COMPRESS: return compress(s, reinterpret_cast<ICCOMPRESS*>(a), e);
    case ICM_COMPRESS_END: return ICERR_OK;
    case ICM_COMPRESS_FRAMES_INFO:
        if (e && a) {
            const ICCOMPRESSFRAMES* f = reinterpret_cast<const ICCOMPRESSFRAMES*>(a);
            e->detail[0] = f->dwFlags == static_cast<DWORD>(reinterpret_cast<uintptr_t>(&f->lKeyRate));
            noteBytes(e, f, sizeof *f);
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

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_lock);
        for (int i = 0; i < kSlotCount; ++i) defaultScript(i);
    } else if (reason == DLL_PROCESS_DETACH) {
        DeleteCriticalSection(&g_lock);
    }
    return TRUE;
}

extern "C" LRESULT WINAPI DriverProc(DWORD_PTR id, HDRVR driver, UINT msg, LPARAM a, LPARAM b) {
    Instance* inst = reinterpret_cast<Instance*>(id);
    const bool opened = id > 1;  // 1 stands for an open without ICOPEN
    if (msg >= MSG_BASE && msg < MSG_BASE + 0x100) return opened ? privateMessage(inst, msg, a, b) : 0;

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
        if (opened) delete inst;
        answer = 1;
        break;
    case DRV_QUERYCONFIGURE: answer = 0; break;
    case DRV_CONFIGURE: answer = DRVCNF_OK; break;
    default:
        if (opened)
            answer = instanceMessage(inst, msg, a, b, e);
        else
            answer = msg < DRV_USER ? DefDriverProc(id, driver, msg, a, b) : ICERR_UNSUPPORTED;
        break;
    }
    if (e) e->answer = answer;
    return answer;
}
