/*
 * Loads the plug-in DLL, resolves its two exports and frees it on destruction. The call methods
 * use the entry pointers unchecked, so load must have returned true first.
 */
#include "host/PluginLibrary.h"

#include "host/Files.h"

PluginLibrary::~PluginLibrary() {
    if (module) FreeLibrary(module);
}

bool PluginLibrary::load(const std::string& given) {
    const std::string path = userPath(given);
    if (fileAttributes(given) == INVALID_FILE_ATTRIBUTES) {
        lastError = "plug-in not found: " + path;
        return false;
    }
    module = LoadLibraryW(fileCallPath(given).c_str());
    if (!module) {
        // Read at once, before another system call can replace the error code.
        const DWORD e = GetLastError();
        lastError = "cannot load plug-in " + path + ": " + systemText(e) + " (error " + std::to_string(e) + ")";
        return false;
    }
    entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "floutentry")));
    getids = reinterpret_cast<GetIds>(reinterpret_cast<void*>(GetProcAddress(module, "floutentry_getids")));
    if (!entry || !getids) {
        lastError = std::string("plug-in ") + path + " lacks the export " +
                    (!entry ? "floutentry" : "floutentry_getids");
        FreeLibrary(module);
        // Cleared so that the destructor does not free the module a second time.
        module = nullptr;
        return false;
    }
    return true;
}
