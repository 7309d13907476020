// The application object base of the library: it knows the module instance,
// which the modal dialogs need to find their templates.
#pragma once

#include <windows.h>

class AppObject {
public:
    AppObject() = default;
    virtual ~AppObject() = default;
    AppObject(const AppObject&) = delete;
    AppObject& operator=(const AppObject&) = delete;

    // The module (DLL or program) this code is linked into.
    static HINSTANCE moduleInstance();
};
