/*
 * Turns console interrupts into a stop flag that the export polls, or into an immediate exit when
 * no export is running.
 */
#include "host/ConsoleStop.h"

#include "host/Console.h"

#include <windows.h>

namespace {

volatile LONG g_exporting = 0;
volatile LONG g_interrupts = 0;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (!InterlockedCompareExchange(&g_exporting, 0, 0)) ExitProcess(kExitInterrupted);
    const LONG n = InterlockedIncrement(&g_interrupts);
    if (n == 1)
        message("stopping at the next frame; the plug-in finishes the file (" +
                std::to_string(kInterruptsToEndAtOnce - 1) + " more Ctrl-C end at once and leave it unfinished)");
    if (n >= kInterruptsToEndAtOnce) {
        message("ended at once by Ctrl-C; the file is left unfinished");
        ExitProcess(kExitInterrupted);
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
