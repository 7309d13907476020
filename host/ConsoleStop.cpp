#include "host/ConsoleStop.h"

#include "host/Console.h"
#include "host/Files.h"

#include <windows.h>

#include <cstring>

namespace {

volatile LONG g_exporting = 0;
volatile LONG g_interrupts = 0;

// The signals the runner hands on as a Ctrl-C, with the status a program
// that signals end exits with.
struct HandedOnSignal {
    const char* name;
    int exitStatus;
};
constexpr HandedOnSignal kCtrlC = {"Ctrl-C", kExitInterrupted};
constexpr HandedOnSignal kHandedOn[] = {{"SIGINT", kExitInterrupted}, {"SIGTERM", 128 + 15}, {"SIGHUP", 128 + 1}};

// Set once, by the handler's thread, before the first stop is counted; read
// by the export after it has seen the count.
volatile LONG g_causeKnown = 0;
HandedOnSignal g_cause = kCtrlC;

// The signal the runner wrote down before it handed it on; a SIGINT, and a
// Ctrl-C without the runner, is a Ctrl-C.
HandedOnSignal causeOfThisEvent() {
    char file[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("WINE_RUN_SIGNAL_FILE", file, sizeof file);
    if (n == 0 || n >= sizeof file) return kCtrlC;
    HANDLE h = CreateFileA(windowsPath(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kCtrlC;
    char text[16] = {};
    DWORD got = 0;
    const BOOL read = ReadFile(h, text, sizeof text - 1, &got, nullptr);
    CloseHandle(h);
    if (!read) return kCtrlC;
    text[got] = 0;
    for (const HandedOnSignal& s : kHandedOn)
        if (std::strncmp(text, s.name, std::strlen(s.name)) == 0 && s.exitStatus != kExitInterrupted) return s;
    return kCtrlC;
}

const HandedOnSignal& cause() {
    if (!InterlockedCompareExchange(&g_causeKnown, 1, 1)) {
        g_cause = causeOfThisEvent();
        InterlockedExchange(&g_causeKnown, 1);
    }
    return g_cause;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    const HandedOnSignal& why = cause();
    if (!InterlockedCompareExchange(&g_exporting, 0, 0)) ExitProcess(static_cast<UINT>(why.exitStatus));
    const LONG n = InterlockedIncrement(&g_interrupts);
    const std::string name = why.name;
    if (n == 1)
        message("stopping at the next frame" + (why.exitStatus == kExitInterrupted ? "" : " on " + name) +
                "; the plug-in finishes the file (" + std::to_string(kInterruptsToEndAtOnce - 1) + " more " + name +
                " end at once and leave it unfinished)");
    if (n >= kInterruptsToEndAtOnce) {
        message("ended at once by " + name + "; the file is left unfinished");
        ExitProcess(static_cast<UINT>(why.exitStatus));
    }
    return TRUE;
}

} // namespace

void installConsoleStop() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

ExportStopWindow::ExportStopWindow() {
    // Cleared before the window opens; in the other order a Ctrl-C between the two steps would be
    // lost.
    InterlockedExchange(&g_interrupts, 0);
    InterlockedExchange(&g_exporting, 1);
}

// The count stays, so stopRequested still answers for this export until the next window opens.
ExportStopWindow::~ExportStopWindow() { InterlockedExchange(&g_exporting, 0); }

bool stopRequested() { return InterlockedCompareExchange(&g_interrupts, 0, 0) != 0; }

std::string stopCause() { return stopRequested() ? cause().name : kCtrlC.name; }

int stopExitStatus() { return stopRequested() ? cause().exitStatus : kExitInterrupted; }
