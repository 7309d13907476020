// The two exports. floutentry only decodes the function code and forwards to
// the one PluginApp; nothing thrown below may cross into the host.
#include "plugin/PluginApp.h"

#include <cstdint>

extern "C" __declspec(dllexport) int32_t __cdecl floutentry(int32_t, int32_t code, int32_t obj,
                                                            int32_t pos) {
    PluginApp& app = theApp();
    auto asPointer = [](int32_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); };
    try {
        switch (code) {
        case host::FLOUT_GETINFO: return app.GetInfo(asPointer(obj));
        case host::FLOUT_SHUTDOWN: return app.Shutdown();
        case host::FLOUT_COMPILE: return obj ? app.Compile(asPointer(obj)) : 3;
        case host::FLOUT_QUERY: return app.Query(obj, asPointer(pos));
        case host::FLOUT_SETSTATE: return app.SetState(obj, asPointer(pos));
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
