// codec-check DLL FOURCC: whether a DLL's driver answers as a video
// compressor, asked through the VCM as a host asks a codec, before
// scripts/install-codec.sh registers it. The driver is installed as a
// function for this process only (nothing goes into the registry), opened
// for compression and asked for its information, which a video codec gives
// with the type "vidc". One line on standard output: "video compressor:
// NAME (DESCRIPTION)" and status 0, or why not and status 1. The script
// takes the first form alone as a yes, so that a driver that crashes when
// asked (an audio driver handed a video codec's messages) is a no as well.
#include <windows.h>
#include <vfw.h>

#include <cstdio>
#include <string>

namespace {

std::string narrow(const WCHAR* text) {
    char out[256] = {};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out - 1, nullptr, nullptr);
    return out;
}

int no(const std::string& why) {
    std::printf("%s\n", why.c_str());
    return 1;
}

// The loaded DLL, freed at the end.
struct Library {
    HMODULE handle;
    explicit Library(const char* path) : handle(LoadLibraryA(path)) {}
    ~Library() {
        if (handle) FreeLibrary(handle);
    }
};

// The driver installed as a function of this process, taken out at the end.
struct FunctionCodec {
    DWORD fourcc;
    bool installed;
    FunctionCodec(DWORD code, FARPROC proc)
        : fourcc(code), installed(ICInstall(ICTYPE_VIDEO, code, reinterpret_cast<LPARAM>(proc), nullptr,
                                            ICINSTALL_FUNCTION) != FALSE) {}
    ~FunctionCodec() {
        if (installed) ICRemove(ICTYPE_VIDEO, fourcc, 0);
    }
};

struct OpenCodec {
    HIC hic;
    explicit OpenCodec(DWORD fourcc) : hic(ICOpen(ICTYPE_VIDEO, fourcc, ICMODE_COMPRESS)) {}
    ~OpenCodec() {
        if (hic) ICClose(hic);
    }
};

int check(const char* path, const char* fourccText) {
    const DWORD fourcc = mmioFOURCC(fourccText[0], fourccText[1], fourccText[2], fourccText[3]);
    const Library library(path);
    if (!library.handle) return no("does not load as a Windows DLL (error " + std::to_string(GetLastError()) + ")");
    const FARPROC proc = GetProcAddress(library.handle, "DriverProc");
    if (!proc) return no("exports no DriverProc, so it is no video codec driver");
    const FunctionCodec installed(fourcc, proc);
    if (!installed.installed) return no("could not be installed for the check");
    const OpenCodec codec(fourcc);
    if (!codec.hic) return no("is no video compressor: its driver does not open for video compression");
    ICINFO info = {};
    info.dwSize = sizeof info;
    if (ICGetInfo(codec.hic, &info, sizeof info) == 0)
        return no("is no video compressor: its driver gives no video codec's information when asked for it "
                  "(as an audio driver does)");
    if (info.fccType != ICTYPE_VIDEO && info.fccType != mmioFOURCC('V', 'I', 'D', 'C'))
        return no("is no video compressor: its driver says it is of type '" +
                  std::string(reinterpret_cast<const char*>(&info.fccType), 4) + "', not 'vidc'");
    std::printf("video compressor: %s (%s)\n", narrow(info.szName).c_str(), narrow(info.szDescription).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[2]).size() != 4) {
        std::fprintf(stderr, "usage: codec-check DLL FOURCC\n");
        return 2;
    }
    return check(argv[1], argv[2]);
}
