// Linked into every test program: a fault that nothing handles ends the
// process with a status of its own. Under Wine a process that has made a
// thread and then faults can exit with 0 once the debugger has run, and a
// test judged by its exit status would pass.
#include <windows.h>

#include <cstdio>

namespace {

// EX_SOFTWARE: the program failed inside itself.
constexpr UINT kCrashExitCode = 70;

LONG WINAPI crashExit(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info ? info->ExceptionRecord : nullptr;
    char line[160];
    const int n = std::snprintf(line, sizeof line,
                                "test program crashed: unhandled exception 0x%08lX at address %p (thread %lu)\n",
                                r ? static_cast<unsigned long>(r->ExceptionCode) : 0ul,
                                r ? r->ExceptionAddress : nullptr, static_cast<unsigned long>(GetCurrentThreadId()));
    // Straight to the handles: the C runtime's locks may be held by the
    // thread that faulted.
    DWORD written = 0;
    if (n > 0) {
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
    }
    TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Installed before main, after the C runtime's own filter.
const struct Install {
    Install() { SetUnhandledExceptionFilter(crashExit); }
} install;

} // namespace
