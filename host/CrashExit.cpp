#include "host/CrashExit.h"

#include "host/Console.h"

#include <windows.h>

#include <cstring>

namespace {

// The note of the export under way, kept where the filter reads it without
// allocating.
char g_note[1100];

// What the filter writes with, none of it the C runtime's: the thread that
// faulted may hold its locks.
struct Line {
    char text[sizeof g_note + 160];
    size_t length = 0;

    void add(const char* s) {
        const size_t n = std::strlen(s);
        if (length + n < sizeof text) {
            std::memcpy(text + length, s, n);
            length += n;
        }
    }
    void addHex(uint32_t v) {
        char digits[11] = "0x";
        for (int i = 0; i < 8; ++i) digits[2 + i] = "0123456789ABCDEF"[(v >> (28 - 4 * i)) & 0xF];
        digits[10] = '\0';
        add(digits);
    }
};

const char* exceptionName(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_IN_PAGE_ERROR: return "page not readable";
    default: return nullptr;
    }
}

LONG WINAPI onCrash(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info ? info->ExceptionRecord : nullptr;
    Line line;
    // The words Wine itself uses, so that what looks for its crash reports
    // finds this one.
    line.add("avihost: crashed: Unhandled exception ");
    line.addHex(r ? r->ExceptionCode : 0);
    if (const char* name = r ? exceptionName(r->ExceptionCode) : nullptr) {
        line.add(" (");
        line.add(name);
        line.add(")");
    }
    line.add(" at address ");
    line.addHex(r ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->ExceptionAddress)) : 0);
    line.add(g_note);
    line.add("\n");
    writeCrashLine(line.text, line.length);
    TerminateProcess(GetCurrentProcess(), kExitCrashed);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

void installCrashExit() { SetUnhandledExceptionFilter(onCrash); }

CrashNote::CrashNote(const std::string& output) {
    const std::string note = "; " + output + " may be incomplete";
    const size_t n = note.size() < sizeof g_note ? note.size() : sizeof g_note - 1;
    std::memcpy(g_note, note.data(), n);
    g_note[n] = '\0';
}

CrashNote::~CrashNote() { g_note[0] = '\0'; }
