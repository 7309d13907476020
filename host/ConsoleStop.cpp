#include "host/ConsoleStop.h"

#include <windows.h>

#include <cstdio>

namespace {

volatile LONG g_exporting = 0;
volatile LONG g_stopRequested = 0;

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (InterlockedCompareExchange(&g_exporting, 0, 0) &&
        InterlockedExchange(&g_stopRequested, 1) == 0) {
        std::fprintf(stderr, "\navihost: stopping at the next frame (Ctrl-C again ends at once)\n");
        return TRUE;
    }
    ExitProcess(kExitInterrupted);
}

} // namespace

void installConsoleStop() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

ExportStopWindow::ExportStopWindow() {
    InterlockedExchange(&g_stopRequested, 0);
    InterlockedExchange(&g_exporting, 1);
}

ExportStopWindow::~ExportStopWindow() { InterlockedExchange(&g_exporting, 0); }

bool stopRequested() { return InterlockedCompareExchange(&g_stopRequested, 0, 0) != 0; }
