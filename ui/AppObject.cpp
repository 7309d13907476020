/*
 * Finds the module that contains this code from the address of moduleInstance itself, and caches
 * the handle.
 */
#include "ui/AppObject.h"

HINSTANCE AppObject::moduleInstance() {
    static HMODULE module = nullptr;
    if (!module) {
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&AppObject::moduleInstance), &module);
    }
    return module;
}
