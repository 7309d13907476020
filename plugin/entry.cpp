// The two exports. floutentry only decodes the function code and forwards to
// the one PluginApp; nothing thrown below may cross into the host.
#include "plugin/PluginApp.h"

#include <cstdint>

extern "C" __declspec(dllexport) int32_t __cdecl floutentry(int32_t, int32_t code, int32_t obj,
                                                            int32_t pos) {
    PluginApp& app = theApp();
    try {
        switch (code) {
        case host::FLOUT_GETINFO: return app.GetInfo(host::wordPointer(obj));
        case host::FLOUT_SHUTDOWN: return app.Shutdown();
        case host::FLOUT_COMPILE: return app.Compile(host::wordPointer(obj));
        case host::FLOUT_QUERY: return app.Query(obj, host::wordPointer(pos));
        case host::FLOUT_SETSTATE: return app.SetState(obj, host::wordPointer(pos));
        case host::FLOUT_VIDEOCODECS: return app.VideoCodecs(obj, pos);
        case host::FLOUT_AUDIOFORMATS: return app.AudioFormats(obj, pos);
        default: return 0;
        }
    } catch (...) {
        return code == host::FLOUT_COMPILE ? 4 : 0;
    }
}

extern "C" __declspec(dllexport) int32_t __cdecl floutentry_getids(void* slot) {
    if (slot) le::putPtr(slot, 0, pluginIds);
    return 1;
}

// The C runtime ends the library's objects after this detach; the reserved
// argument tells the process's end from a FreeLibrary.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH) PluginApp::noteDetach(reserved != nullptr);
    return TRUE;
}
