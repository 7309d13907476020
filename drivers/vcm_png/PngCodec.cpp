// MPNG: a lossless VCM video codec that stores every frame as a PNG image.
// Compresses 24-bit RGB DIBs, every frame a key frame, with every core on
// one frame (PngEncoder); decompresses its own frames (and 8-bit RGB/RGBA
// PNGs of other writers) back to 24-bit RGB. Its settings (level, match
// search, row filter, threads) travel as its state (PngSettings.h) and are
// chosen in its dialog (ICM_CONFIGURE).
#include "PngDecoder.h"
#include "PngEncoder.h"
#include "PngFormat.h"
#include "PngSettings.h"
#include "SettingsDialog.h"

#include <windows.h>
#include <vfw.h>

#include <cstring>
#include <new>

namespace {

// Both spellings are accepted in input headers, but the codec itself writes only the upper-case
// one.
constexpr DWORD kFourcc = mmioFOURCC('M', 'P', 'N', 'G');
constexpr DWORD kFourccLower = mmioFOURCC('m', 'p', 'n', 'g');

// One per open with an ICOPEN: openInstance creates it, its address serves as the driver id, and
// DRV_CLOSE deletes it. The encoder and decoder take over the settings in their begin calls, so a
// change made between frames waits for the next begin.
struct Instance {
    mpng::Settings settings;
    PngEncoder encoder;
    PngDecoder decoder;
};

// Either sign of the height is fine, as a negative one means a top-down DIB. The width limit keeps
// the 3 bytes per pixel of a row within a signed 32-bit value.
bool isRgb24(const BITMAPINFOHEADER* bi) {
    return bi && bi->biCompression == BI_RGB && bi->biBitCount == 24 && bi->biPlanes == 1 && bi->biWidth > 0 &&
           bi->biHeight != 0 && bi->biWidth <= 0x7FFF0000 / 4;
}

bool isMpng(const BITMAPINFOHEADER* bi) {
    return bi && (bi->biCompression == kFourcc || bi->biCompression == kFourccLower) && bi->biWidth > 0 &&
           bi->biHeight != 0;
}

uint32_t rows(const BITMAPINFOHEADER* bi) {
    const uint32_t h = static_cast<uint32_t>(bi->biHeight);
    return bi->biHeight < 0 ? 0u - h : h;
}

// Rows are padded to a multiple of 4 bytes: a width of 101 needs 303 bytes and takes 304.
DWORD dibBytes(const BITMAPINFOHEADER* bi) {
    return static_cast<DWORD>(((static_cast<uint64_t>(bi->biWidth) * 3 + 3) & ~3ull) * rows(bi));
}

// Heights are compared without their sign, so a top-down and a bottom-up frame of equal dimensions
// match.
bool sameSize(const BITMAPINFOHEADER* a, const BITMAPINFOHEADER* b) {
    return a->biWidth == b->biWidth && rows(a) == rows(b);
}

// --- state ---------------------------------------------------------------

LRESULT getState(const Instance& inst, void* buffer, LPARAM size) {
    // A null buffer asks for the size needed. A larger buffer than that is accepted, and the
    // return value tells how many bytes were used.
    if (!buffer) return mpng::kStateBytes;
    if (size < static_cast<LPARAM>(mpng::kStateBytes)) return ICERR_BADSIZE;
    mpng::writeState(inst.settings, static_cast<uint8_t*>(buffer));
    return mpng::kStateBytes;
}

// A state this codec did not write, or a damaged one, is refused (0) and the
// settings stay as they are; a null state brings back the defaults.
LRESULT setState(Instance& inst, const void* bytes, LPARAM size) {
    if (!bytes) {
        inst.settings = mpng::Settings();
        return 0;
    }
    // A negative size would turn into a huge one in the cast to size_t below.
    if (size < 0) return 0;
    return static_cast<LRESULT>(
        mpng::readState(static_cast<const uint8_t*>(bytes), static_cast<size_t>(size), inst.settings));
}

LRESULT configure(Instance& inst, LPARAM window, LPARAM flags) {
    // Video for Windows asks whether a dialog exists by passing -1 as the window, so this must
    // answer without opening one.
    if (window == -1 || (flags & ICMF_CONFIGURE_QUERY)) return ICERR_OK;
    bool shown = false;
    mpng::runSettingsDialog(reinterpret_cast<HWND>(window), inst.settings, &shown);
    // The result says whether the dialog appeared, not what the user chose in it; its own return
    // value is not used.
    return shown ? ICERR_OK : ICERR_ERROR;
}

// --- messages ------------------------------------------------------------

LRESULT getInfo(ICINFO* info, LPARAM size) {
    if (!info || size < static_cast<LPARAM>(sizeof(ICINFO))) return 0;
    std::memset(info, 0, sizeof *info);
    info->dwSize = sizeof(ICINFO);
    info->fccType = ICTYPE_VIDEO;
    info->fccHandler = kFourcc;
    // No flags means that none of the optional abilities, such as a quality setting or frames
    // depending on earlier ones, are announced.
    info->dwFlags = 0;
    info->dwVersion = 0x00010000;
    info->dwVersionICM = ICVERSION;
    lstrcpynW(info->szName, L"MPNG", 16);
    lstrcpynW(info->szDescription, L"PNG lossless video codec", 128);
    return sizeof(ICINFO);
}

// Every compression message takes only frames whose worst case the size
// answer can announce and the encoder can hold, whether or not the caller
// asked for the size first.
LRESULT compressQuery(const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) {
    if (!isRgb24(in) || !PngEncoder::fits(static_cast<uint32_t>(in->biWidth), rows(in))) return ICERR_BADFORMAT;
    if (out && (!isMpng(out) || !sameSize(in, out))) return ICERR_BADFORMAT;
    return ICERR_OK;
}

LRESULT compressGetSize(const BITMAPINFOHEADER* in) {
    if (compressQuery(in, nullptr) != ICERR_OK) return 0;
    return static_cast<LRESULT>(PngEncoder::worstCase(static_cast<uint32_t>(in->biWidth), rows(in)));
}

// Both directions announce a bottom-up 24-bit frame of the input's size,
// with no palette; only the compression and the image size differ.
void putFormat(BITMAPINFOHEADER* out, const BITMAPINFOHEADER* in, DWORD compression) {
    // The output is cleared before the input is read, so the two must not be the same structure.
    std::memset(out, 0, sizeof *out);
    out->biSize = sizeof(BITMAPINFOHEADER);
    out->biWidth = in->biWidth;
    out->biHeight = static_cast<LONG>(rows(in));
    out->biPlanes = 1;
    out->biBitCount = 24;
    out->biCompression = compression;
}

LRESULT compressGetFormat(const BITMAPINFOHEADER* in, BITMAPINFOHEADER* out) {
    if (!out) return sizeof(BITMAPINFOHEADER);
    if (compressQuery(in, nullptr) != ICERR_OK) return ICERR_BADFORMAT;
    putFormat(out, in, kFourcc);
    out->biSizeImage = static_cast<DWORD>(compressGetSize(in));
    return ICERR_OK;
}

// Also called by compress, with a null output header, when no encoder of the right size is ready.
LRESULT compressBegin(Instance& inst, const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) {
    if (compressQuery(in, out) != ICERR_OK) return ICERR_BADFORMAT;
    PngEncoder::Options o;
    o.level = inst.settings.level;
    o.filter = inst.settings.filter;
    o.strategy = inst.settings.strategy;
    o.lanes = mpng::threadCount(inst.settings);
    return inst.encoder.begin(static_cast<uint32_t>(in->biWidth), rows(in), o) ? ICERR_OK : ICERR_MEMORY;
}

LRESULT compress(Instance& inst, ICCOMPRESS* c) {
    if (!c || !c->lpbiInput || !c->lpbiOutput || !c->lpInput || !c->lpOutput) return ICERR_BADPARAM;
    const BITMAPINFOHEADER* in = c->lpbiInput;
    if (compressQuery(in, nullptr) != ICERR_OK) return ICERR_BADFORMAT;
    // Callers that skip the begin message still get their frame.
    if (!inst.encoder.begun() || inst.encoder.width() != static_cast<uint32_t>(in->biWidth) ||
        inst.encoder.height() != rows(in)) {
        LRESULT r = compressBegin(inst, in, nullptr);
        if (r != ICERR_OK) return r;
    }
    // The capacity is derived from the input header, since ICCOMPRESS is not asked for a buffer
    // size. The caller must provide at least the bytes that compressGetSize reports.
    size_t capacity = static_cast<size_t>(compressGetSize(in));
    size_t written = 0;
    // A positive height means the rows are stored bottom-up; the encoder is told so for each
    // frame, so the orientation can change without a new begin.
    if (!inst.encoder.encode(static_cast<const uint8_t*>(c->lpInput), in->biHeight > 0,
                             static_cast<uint8_t*>(c->lpOutput), capacity, &written))
        return ICERR_INTERNAL;
    // The output header carries the real length of the frame back to the caller, replacing the
    // worst case from compressGetFormat.
    c->lpbiOutput->biSizeImage = static_cast<DWORD>(written);
    if (c->lpdwFlags) *c->lpdwFlags = AVIIF_KEYFRAME;
    return ICERR_OK;
}

LRESULT decompressQuery(const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) {
    if (!isMpng(in)) return ICERR_BADFORMAT;
    if (out && (!isRgb24(out) || !sameSize(in, out))) return ICERR_BADFORMAT;
    return ICERR_OK;
}

LRESULT decompressGetFormat(const BITMAPINFOHEADER* in, BITMAPINFOHEADER* out) {
    if (!out) return sizeof(BITMAPINFOHEADER);
    if (!isMpng(in)) return ICERR_BADFORMAT;
    putFormat(out, in, BI_RGB);
    // Measured on the output header, which putFormat has just filled with the width and a positive
    // height.
    out->biSizeImage = dibBytes(out);
    return ICERR_OK;
}

LRESULT decompressBegin(Instance& inst, const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) {
    if (decompressQuery(in, out) != ICERR_OK) return ICERR_BADFORMAT;
    return inst.decoder.begin(static_cast<uint32_t>(in->biWidth), rows(in), mpng::threadCount(inst.settings))
               ? ICERR_OK
               : ICERR_MEMORY;
}

// The output header is required here, unlike in decompressQuery, because it decides the
// orientation of the rows written.
LRESULT decompress(Instance& inst, const ICDECOMPRESS* d) {
    if (!d || !d->lpbiInput || !d->lpbiOutput || !d->lpInput || !d->lpOutput) return ICERR_BADPARAM;
    const BITMAPINFOHEADER* in = d->lpbiInput;
    if (decompressQuery(in, d->lpbiOutput) != ICERR_OK) return ICERR_BADFORMAT;
    // The decoder writes frames of the size it was begun for; the output
    // buffer has the size of this call's headers.
    if (!inst.decoder.begun() || inst.decoder.width() != static_cast<uint32_t>(in->biWidth) ||
        inst.decoder.height() != rows(in)) {
        LRESULT r = decompressBegin(inst, in, d->lpbiOutput);
        if (r != ICERR_OK) return r;
    }
    // biSizeImage of the input header is the length of the PNG data, so the caller must set it for
    // each frame.
    return inst.decoder.decode(static_cast<const uint8_t*>(d->lpInput), in->biSizeImage,
                               static_cast<uint8_t*>(d->lpOutput), d->lpbiOutput->biHeight > 0)
               ? ICERR_OK
               : ICERR_ERROR;
}

// The meaning of a and b depends on the message: mostly input and output header, otherwise a
// buffer with its size or a request structure. Unlisted messages are reported as unsupported.
LRESULT instanceMessage(Instance& inst, UINT msg, LPARAM a, LPARAM b) {
    auto bi = [](LPARAM p) { return reinterpret_cast<BITMAPINFOHEADER*>(p); };
    switch (msg) {
    case ICM_GETINFO: return getInfo(reinterpret_cast<ICINFO*>(a), b);
    case ICM_GETSTATE: return getState(inst, reinterpret_cast<void*>(a), b);
    case ICM_SETSTATE: return setState(inst, reinterpret_cast<const void*>(a), b);
    case ICM_CONFIGURE: return configure(inst, a, b);
    case ICM_ABOUT: return ICERR_UNSUPPORTED;
    case ICM_COMPRESS_QUERY: return compressQuery(bi(a), bi(b));
    case ICM_COMPRESS_GET_FORMAT: return compressGetFormat(bi(a), bi(b));
    case ICM_COMPRESS_GET_SIZE: return compressGetSize(bi(a));
    case ICM_COMPRESS_BEGIN: return compressBegin(inst, bi(a), bi(b));
    case ICM_COMPRESS: return compress(inst, reinterpret_cast<ICCOMPRESS*>(a));
    case ICM_COMPRESS_END: inst.encoder.end(); return ICERR_OK;
    // Accepted without reading the frame information, as the encoder needs nothing from it.
    case ICM_COMPRESS_FRAMES_INFO: return ICERR_OK;
    case ICM_DECOMPRESS_QUERY: return decompressQuery(bi(a), bi(b));
    case ICM_DECOMPRESS_GET_FORMAT: return decompressGetFormat(bi(a), bi(b));
    case ICM_DECOMPRESS_BEGIN: return decompressBegin(inst, bi(a), bi(b));
    case ICM_DECOMPRESS: return decompress(inst, reinterpret_cast<const ICDECOMPRESS*>(a));
    case ICM_DECOMPRESS_END: inst.decoder.end(); return ICERR_OK;
    default: return ICERR_UNSUPPORTED;
    }
}

// The return value becomes the id of all later messages: 0 refuses the open, 1 marks an open
// without an instance, and anything else is the address of the Instance.
LRESULT openInstance(LPARAM lParam2) {
    ICOPEN* open = reinterpret_cast<ICOPEN*>(lParam2);
    if (!open) return 1;  // opened as a driver only, for its installation
    if (open->fccType != ICTYPE_VIDEO && open->fccType != mmioFOURCC('V', 'I', 'D', 'C')) return 0;
    Instance* inst = new (std::nothrow) Instance;
    if (!inst) return 0;
    open->dwError = ICERR_OK;
    return reinterpret_cast<LRESULT>(inst);
}

} // namespace

extern "C" LRESULT WINAPI DriverProc(DWORD_PTR id, HDRVR driver, UINT msg, LPARAM a, LPARAM b) {
    // Must be tested before the id is used as a pointer, both when closing and when passing on
    // codec messages.
    const bool opened = id > 1;  // 1 stands for an open without ICOPEN
    switch (msg) {
    case DRV_LOAD:
    case DRV_FREE:
    case DRV_ENABLE:
    case DRV_DISABLE:
    case DRV_INSTALL:
    case DRV_REMOVE:
        return 1;
    case DRV_OPEN: return openInstance(b);
    case DRV_CLOSE:
        if (opened) delete reinterpret_cast<Instance*>(id);
        return 1;
    case DRV_QUERYCONFIGURE: return 0;
    case DRV_CONFIGURE: return DRVCNF_OK;
    default:
        if (opened) return instanceMessage(*reinterpret_cast<Instance*>(id), msg, a, b);
        // Without an instance codec messages cannot be served, so those from DRV_USER up are
        // refused and the system ones get their default handling.
        return msg < DRV_USER ? DefDriverProc(id, driver, msg, a, b) : ICERR_UNSUPPORTED;
    }
}
