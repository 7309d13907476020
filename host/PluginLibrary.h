// The plug-in as the host sees it: a DLL loaded by path with two exports.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

class PluginLibrary {
public:
    using Entry = int32_t(__cdecl*)(int32_t, int32_t, int32_t, int32_t);
    using GetIds = int32_t(__cdecl*)(void*);

    PluginLibrary() = default;
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the DLL and resolves both exports; on failure error() says why.
    bool load(const std::string& path);
    const std::string& error() const { return lastError; }

    int32_t call(int32_t code, int32_t obj, int32_t pos) const { return entry(0, code, obj, pos); }
    int32_t call(int32_t code, const void* obj, const void* pos) const {
        return entry(0, code, ptrWord(obj), ptrWord(pos));
    }
    int32_t getIds(void* slot) const { return getids(slot); }

    static int32_t ptrWord(const void* p) {
        return static_cast<int32_t>(reinterpret_cast<uintptr_t>(p));
    }

private:
    HMODULE module = nullptr;
    Entry entry = nullptr;
    GetIds getids = nullptr;
    std::string lastError;
};
