// A plug-in for the tests of what avihost does when the plug-in misbehaves:
// it hands every call to the real plug-in (flout.dll beside it) and does
// what the environment variable RELAY_PLUGIN says, as a plug-in or a codec
// might:
//   fault-export  fault in the export's own thread, at the fourth video
//                 frame, after it has made a thread of its own that has
//                 ended (as codecs do; the case in which Wine itself reports
//                 exit status 0)
//   fault-worker  fault in a thread of its own, at the fourth video frame
//   fault-alone   as fault-export, but without making a thread
//   fault-info    fault in the info request, before any export
//   slow-end      once the host has answered that the video has ended, say
//                 so on standard error and take 3 seconds before the real
//                 plug-in goes on to finish the file
// Unset, it only forwards, so that a test sees an export through it succeed.
#include "plugin/HostRecords.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

using Entry = int32_t(__cdecl*)(int32_t, int32_t, int32_t, int32_t);
using GetIds = int32_t(__cdecl*)(void*);

constexpr int32_t kVideoFramesBeforeFault = 3;

std::string mode() {
    char text[32] = {};
    const DWORD n = GetEnvironmentVariableA("RELAY_PLUGIN", text, sizeof text);
    return n > 0 && n < sizeof text ? std::string(text, n) : std::string();
}

// A write through a null pointer the compiler cannot see is null.
void fault() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

DWORD WINAPI idle(void*) { return 0; }

DWORD WINAPI faultHere(void*) {
    fault();
    return 0;
}

struct RealPlugin {
    HMODULE module = nullptr;
    Entry entry = nullptr;
    GetIds getIds = nullptr;

    RealPlugin() {
        HMODULE self = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&mode), &self);
        char path[MAX_PATH] = {};
        const DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
        std::string dir(path, n);
        dir = dir.substr(0, dir.find_last_of("\\/") + 1);
        module = LoadLibraryA((dir + "flout.dll").c_str());
        if (!module) return;
        entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "floutentry")));
        getIds = reinterpret_cast<GetIds>(reinterpret_cast<void*>(GetProcAddress(module, "floutentry_getids")));
    }
};

RealPlugin& real() {
    static RealPlugin plugin;
    return plugin;
}

// The job as the real plug-in gets it: its callbacks are these, which hand
// each call on to the host's with the host's context.
struct Relay {
    uint8_t job[host::job::kSize];
    void* hostContext;
    host::ReadProc hostRead;
    host::ReportProc hostReport;
    std::string mode;
    int32_t videoFrames = 0;
};

// What slow-end says once the video has ended, for the test to act on.
constexpr char kVideoEnded[] = "relay plug-in: the video has ended; the file is finished in 3 s\n";

int32_t __cdecl relayRead(void* context, int32_t id, void* request) {
    Relay& r = *static_cast<Relay*>(context);
    const uint32_t videoId = le::u32(le::ptr(le::ptr(r.job, host::job::kStreams), 0), host::streamdef::kId);
    const bool video = static_cast<uint32_t>(id) == videoId;
    if (video && r.videoFrames++ == kVideoFramesBeforeFault) {
        if (r.mode == "fault-worker") {
            HANDLE t = CreateThread(nullptr, 0, faultHere, nullptr, 0, nullptr);
            WaitForSingleObject(t, INFINITE);
        } else if (r.mode == "fault-export" || r.mode == "fault-alone") {
            fault();
        }
    }
    const int32_t answer = r.hostRead(r.hostContext, id, request);
    if (video && answer != 0 && r.mode == "slow-end") {
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), kVideoEnded, sizeof kVideoEnded - 1, &written, nullptr);
        Sleep(3000);
    }
    return answer;
}

int32_t __cdecl relayReport(void* context, int32_t id, void* report) {
    Relay& r = *static_cast<Relay*>(context);
    return r.hostReport(r.hostContext, id, report);
}

int32_t compile(const uint8_t* job) {
    Relay r;
    std::memcpy(r.job, job, sizeof r.job);
    r.hostContext = le::ptr(job, host::job::kContext);
    r.hostRead = reinterpret_cast<host::ReadProc>(le::ptr(job, host::job::kReadProc));
    r.hostReport = reinterpret_cast<host::ReportProc>(le::ptr(job, host::job::kReportProc));
    r.mode = mode();
    if (r.mode == "fault-export") {
        HANDLE t = CreateThread(nullptr, 0, idle, nullptr, 0, nullptr);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    le::putPtr(r.job, host::job::kContext, &r);
    le::putPtr(r.job, host::job::kReadProc, reinterpret_cast<const void*>(&relayRead));
    le::putPtr(r.job, host::job::kReportProc, reinterpret_cast<const void*>(&relayReport));
    return real().entry(0, host::FLOUT_COMPILE, static_cast<int32_t>(reinterpret_cast<uintptr_t>(r.job)), 0);
}

} // namespace

extern "C" __declspec(dllexport) int32_t __cdecl floutentry(int32_t unused, int32_t code, int32_t obj,
                                                            int32_t pos) {
    if (!real().entry) return 0;
    if (code == host::FLOUT_GETINFO && mode() == "fault-info") fault();
    if (code == host::FLOUT_COMPILE) return compile(static_cast<const uint8_t*>(host::wordPointer(obj)));
    return real().entry(unused, code, obj, pos);
}

extern "C" __declspec(dllexport) int32_t __cdecl floutentry_getids(void* slot) {
    return real().getIds ? real().getIds(slot) : 0;
}
