// The texts sent to the debugger output while an instance lives, caught as
// a host catches them: from the exception OutputDebugStringA raises, so that
// they come from the DLL as it is, seam or not.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class DebuggerTexts {
public:
    DebuggerTexts() {
        current = this;
        handler = AddVectoredExceptionHandler(1, collect);
    }
    ~DebuggerTexts() {
        RemoveVectoredExceptionHandler(handler);
        current = nullptr;
    }
    DebuggerTexts(const DebuggerTexts&) = delete;
    DebuggerTexts& operator=(const DebuggerTexts&) = delete;

    std::vector<std::string> texts;

private:
    static LONG CALLBACK collect(EXCEPTION_POINTERS* info) {
        const EXCEPTION_RECORD* r = info->ExceptionRecord;
        if (current && r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2) {
            const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
            if (text) current->texts.emplace_back(text);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    static inline DebuggerTexts* current = nullptr;
    void* handler = nullptr;
};
