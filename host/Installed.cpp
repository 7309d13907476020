/*
 * Asks each video compressor and audio driver of the system about itself and copies the answers
 * into plain structures, so no handle outlives the calls. The video side is one loop that opens a
 * compressor, queries it and closes it. The audio side nests two callbacks: the driver enumeration
 * calls onDriver, which opens a driver and enumerates its formats through onFormat, and the
 * instance parameter carries the place for the results. audioFormatText works on bytes alone and
 * needs no driver.
 */
#include "host/Installed.h"

#include "host/source.h"

#include "common/LittleEndian.h"

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>
#include <vfw.h>

#include <cstdio>
#include <cstring>

namespace {

// The length -1 makes the conversion include the terminating zero, so out can be read as a C
// string. A failed conversion, such as text needing more than 512 bytes, gives an empty string.
std::string ansi(const WCHAR* text) {
    char out[512];
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, out, sizeof out, nullptr, nullptr);
    return n > 0 ? std::string(out) : std::string();
}

bool accepts(HIC hic, WORD bits, DWORD compression) {
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = 640;
    bi.biHeight = 480;
    bi.biPlanes = 1;
    bi.biBitCount = bits;
    bi.biCompression = compression;
    // With no output format given, the query asks whether the compressor can turn this input into
    // any format of its own.
    return ICSendMessage(hic, ICM_COMPRESS_QUERY, reinterpret_cast<DWORD_PTR>(&bi), 0) == ICERR_OK;
}

// The largest format structure of any driver, zeroed, so that the bytes
// past a format's own are not left over from another.
constexpr size_t kFormatBuffer = 1024;
constexpr size_t kWaveFormatBytes = 18;
// The 16-bit count of extra bytes ends the packed 18-byte structure: a count of 12 makes a format
// of 30 bytes.
constexpr size_t kExtraSizeAt = 16;

struct FormatWalk {
    HACMDRIVER driver = nullptr;
    InstalledAudioDriver* out = nullptr;
};

BOOL CALLBACK onFormat(HACMDRIVERID, LPACMFORMATDETAILSA details, DWORD_PTR instance, DWORD) {
    FormatWalk& walk = *reinterpret_cast<FormatWalk*>(instance);
    ACMFORMATTAGDETAILSA tag = {};
    tag.cbStruct = sizeof tag;
    tag.dwFormatTag = details->dwFormatTag;
    acmFormatTagDetailsA(walk.driver, &tag, ACM_FORMATTAGDETAILSF_FORMATTAG);
    const uint8_t* wfx = reinterpret_cast<const uint8_t*>(details->pwfx);
    const size_t length = kWaveFormatBytes + le::u16(wfx, kExtraSizeAt);
    InstalledAudioFormat f;
    f.label = std::string(tag.szFormatTag) + " - " + details->szFormat;
    char triple[64];
    // 16-bit stereo PCM at 44100 Hz gives "176400 2 44100".
    std::snprintf(triple, sizeof triple, "%i %i %i", static_cast<int>(le::u32(wfx, 8)),
                  static_cast<int>(le::u16(wfx, 2)), static_cast<int>(le::u32(wfx, 4)));
    f.triple = triple;
    // The length rests on a count the driver wrote, so the copy is capped at the size of the
    // buffer.
    f.bytes.assign(wfx, wfx + (length <= details->cbwfx ? length : details->cbwfx));
    walk.out->formats.push_back(f);
    // The next format arrives in the same buffer. A driver that writes only the 16 bytes of a PCM
    // format would otherwise leave the previous format's extra count in place, and the length
    // would come out too long.
    std::memset(details->pwfx, 0, details->cbwfx);
    return TRUE;
}

BOOL CALLBACK onDriver(HACMDRIVERID id, DWORD_PTR instance, DWORD) {
    auto& drivers = *reinterpret_cast<std::vector<InstalledAudioDriver>*>(instance);
    ACMDRIVERDETAILSA details = {};
    details.cbStruct = sizeof details;
    acmDriverDetailsA(id, &details, 0);
    HACMDRIVER driver = nullptr;
    if (acmDriverOpen(&driver, id, 0) != 0) return TRUE;
    InstalledAudioDriver d;
    d.driverId = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id));
    d.name = details.szLongName;
    std::vector<uint8_t> buffer(kFormatBuffer, 0);
    ACMFORMATDETAILSA format = {};
    format.cbStruct = sizeof format;
    format.pwfx = reinterpret_cast<LPWAVEFORMATEX>(buffer.data());
    format.cbwfx = static_cast<DWORD>(buffer.size());
    FormatWalk walk{driver, &d};
    // The zeroed format and flags of 0 set no filter, so formats of every tag are enumerated. The
    // walk can live on the stack because the callbacks run before this call returns.
    acmFormatEnumA(driver, &format, onFormat, reinterpret_cast<DWORD_PTR>(&walk), 0);
    acmDriverClose(driver, 0);
    drivers.push_back(d);
    return TRUE;
}

} // namespace

std::vector<InstalledCodec> installedCodecs() {
    std::vector<InstalledCodec> out;
    ICINFO info = {};
    for (DWORD i = 0; ICInfo(ICTYPE_VIDEO, i, &info); ++i) {
        HIC hic = ICOpen(info.fccType, info.fccHandler, ICMODE_COMPRESS);
        if (!hic) continue;
        ICGetInfo(hic, &info, sizeof info);
        InstalledCodec f;
        f.fourcc = info.fccHandler;
        f.name = ansi(info.szName);
        f.description = ansi(info.szDescription);
        f.driver = ansi(info.szDriver);
        // One bit per layout: a compressor that takes RGB and YUY2 but not YV12 ends with 5.
        if (accepts(hic, 24, BI_RGB)) f.layouts |= 1;
        if (accepts(hic, 12, mmioFOURCC('Y', 'V', '1', '2'))) f.layouts |= 2;
        if (accepts(hic, 16, mmioFOURCC('Y', 'U', 'Y', '2'))) f.layouts |= 4;
        // The query flag only asks whether there is a configuration dialog; none is shown.
        f.configurable = ICSendMessage(hic, ICM_CONFIGURE, static_cast<DWORD_PTR>(-1), ICMF_CONFIGURE_QUERY) == ICERR_OK;
        // Without a buffer, the request returns the size of the state instead of the state.
        f.stateSize = static_cast<long>(ICSendMessage(hic, ICM_GETSTATE, 0, 0));
        ICClose(hic);
        out.push_back(f);
        std::memset(&info, 0, sizeof info);
    }
    return out;
}

std::vector<InstalledAudioDriver> installedAudioDrivers() {
    std::vector<InstalledAudioDriver> drivers;
    acmDriverEnum(onDriver, reinterpret_cast<DWORD_PTR>(&drivers), ACM_DRIVERENUMF_NOLOCAL);
    return drivers;
}

std::string audioFormatText(const std::vector<uint8_t>& f) {
    if (f.size() < kWaveFormatBytes) return std::to_string(f.size()) + " bytes, too few for an audio format";
    const uint16_t tag = le::u16(f.data(), 0);
    const char* name = tag == 1 ? "PCM" : tag == 2 ? "Microsoft ADPCM" : tag == 6 ? "A-law" : tag == 7 ? "u-law"
                     : tag == 0x11 ? "IMA ADPCM" : tag == 0x31 ? "GSM 6.10" : tag == 0x55 ? "MPEG Layer-3" : nullptr;
    char text[160];
    std::snprintf(text, sizeof text, "format tag 0x%04X%s%s%s, %u Hz, %u channels, %u bytes/s", tag,
                  name ? " (" : "", name ? name : "", name ? ")" : "", static_cast<unsigned>(le::u32(f.data(), 4)),
                  static_cast<unsigned>(le::u16(f.data(), 2)), static_cast<unsigned>(le::u32(f.data(), 8)));
    return text;
}
