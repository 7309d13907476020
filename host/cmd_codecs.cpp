// codecs: the plug-in's video listing, with what the Video Compression
// Manager itself says of each usable codec: its FourCC, names, the input
// layouts it accepts at 640 x 480 and whether it has a configuration dialog.
// The host matches the plug-in's rows to installed codecs by name, as the
// listing carries nothing else.
#include "host/Command.h"
#include "host/Session.h"
#include "host/source.h"

#include <windows.h>
#include <vfw.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The VCM entry points, loaded at run time: avihost itself needs the VCM only
// for this command.
struct Vcm {
    using InfoFn = BOOL(WINAPI*)(DWORD, DWORD, ICINFO*);
    using OpenFn = HIC(WINAPI*)(DWORD, DWORD, UINT);
    using GetInfoFn = LRESULT(WINAPI*)(HIC, ICINFO*, DWORD);
    using SendFn = LRESULT(WINAPI*)(HIC, UINT, DWORD_PTR, DWORD_PTR);
    using CloseFn = LRESULT(WINAPI*)(HIC);

    HMODULE module = LoadLibraryA("msvfw32.dll");
    InfoFn info = reinterpret_cast<InfoFn>(proc("ICInfo"));
    OpenFn open = reinterpret_cast<OpenFn>(proc("ICOpen"));
    GetInfoFn getInfo = reinterpret_cast<GetInfoFn>(proc("ICGetInfo"));
    SendFn send = reinterpret_cast<SendFn>(proc("ICSendMessage"));
    CloseFn close = reinterpret_cast<CloseFn>(proc("ICClose"));

    ~Vcm() {
        if (module) FreeLibrary(module);
    }
    bool ok() const { return info && open && getInfo && send && close; }

private:
    void* proc(const char* name) const {
        return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
    }
};

struct CodecFacts {
    std::string fourcc, name, description, driver;
    uint32_t layouts = 0;
    bool configurable = false;
    long stateSize = 0;
};

std::string ansi(const WCHAR* text) {
    char out[512];
    int n = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, out, sizeof out, nullptr, nullptr);
    return n > 0 ? std::string(out) : std::string();
}

bool accepts(const Vcm& vcm, HIC hic, WORD bits, DWORD compression) {
    BITMAPINFOHEADER bi = {};
    bi.biSize = sizeof bi;
    bi.biWidth = 640;
    bi.biHeight = 480;
    bi.biPlanes = 1;
    bi.biBitCount = bits;
    bi.biCompression = compression;
    return vcm.send(hic, ICM_COMPRESS_QUERY, reinterpret_cast<DWORD_PTR>(&bi), 0) == ICERR_OK;
}

// Every video codec that opens for compression, in the VCM's order.
std::vector<CodecFacts> installedCodecs(const Vcm& vcm) {
    std::vector<CodecFacts> out;
    ICINFO info = {};
    for (DWORD i = 0; vcm.info(ICTYPE_VIDEO, i, &info); ++i) {
        HIC hic = vcm.open(info.fccType, info.fccHandler, ICMODE_COMPRESS);
        if (!hic) continue;
        vcm.getInfo(hic, &info, sizeof info);
        CodecFacts f;
        f.fourcc = fourccText(info.fccHandler);
        f.name = ansi(info.szName);
        f.description = ansi(info.szDescription);
        f.driver = ansi(info.szDriver);
        if (accepts(vcm, hic, 24, BI_RGB)) f.layouts |= 1;
        if (accepts(vcm, hic, 12, mmioFOURCC('Y', 'V', '1', '2'))) f.layouts |= 2;
        if (accepts(vcm, hic, 16, mmioFOURCC('Y', 'U', 'Y', '2'))) f.layouts |= 4;
        f.configurable = vcm.send(hic, ICM_CONFIGURE, static_cast<DWORD_PTR>(-1), ICMF_CONFIGURE_QUERY) == ICERR_OK;
        f.stateSize = static_cast<long>(vcm.send(hic, ICM_GETSTATE, 0, 0));
        vcm.close(hic);
        out.push_back(f);
        std::memset(&info, 0, sizeof info);
    }
    return out;
}

// The table's layouts in capitals, as the formats name them.
std::string layoutText(uint32_t layouts) {
    std::string s = layoutListText(layouts);
    if (!layouts) return s;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void printFacts(const char* row, const CodecFacts& f) {
    std::printf("  %4s  %-4s  %-15s  %-14s  %-9s  %5ld  %s [%s]\n", row, f.fourcc.c_str(), f.name.c_str(),
                layoutText(f.layouts).c_str(), f.configurable ? "yes" : "no", f.stateSize > 0 ? f.stateSize : 0L,
                f.description.c_str(), f.driver.c_str());
}

void printHeading() {
    std::printf("  %4s  %-4s  %-15s  %-14s  %-9s  %5s  %s\n", "row", "fcc", "name", "layouts", "configure", "state",
                "description [driver]");
}

int runCodecs(CommandContext& c) {
    bool all = false;
    for (const std::string& a : c.args) {
        if (a == "--all")
            all = true;
        else
            return fail("codecs: unknown argument " + a);
    }
    Session s;
    if (!s.open(c.dllPath)) return fail(s.error());
    const Listing listing = s.videoListing();
    printVideoListing(listing);

    Vcm vcm;
    if (!vcm.ok()) return fail("the Video Compression Manager (msvfw32.dll) is not available");
    const std::vector<CodecFacts> installed = installedCodecs(vcm);

    std::printf("\nusable codecs as the VCM describes them (layouts at 640x480):\n");
    printHeading();
    // The last row is "Uncompressed Video".
    for (size_t row = 0; row + 1 < listing.rows.size(); ++row) {
        const std::string rowText = std::to_string(row);
        bool found = false;
        for (const CodecFacts& f : installed) {
            if (f.name != listing.rows[row]) continue;
            printFacts(rowText.c_str(), f);
            found = true;
        }
        if (!found) std::printf("  %4s  (no installed codec of that name)\n", rowText.c_str());
    }
    if (listing.rows.size() <= 1) std::printf("  (none)\n");

    if (all) {
        std::printf("\nevery installed video codec that opens for compression:\n");
        printHeading();
        for (const CodecFacts& f : installed) printFacts("-", f);
    }
    return 0;
}

CommandRegistrar codecs({"codecs",
                         "prints the video listing with each usable codec's FourCC, names, layouts and "
                         "configuration",
                         "[--all]   (--all: also every installed codec, usable or not)", runCodecs});

} // namespace
