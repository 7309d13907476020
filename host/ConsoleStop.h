// Ctrl-C as a host treats it. During an export the first one asks the job to
// stop at the next frame, so that the plug-in finishes a valid file; further
// ones are counted, and only the fourth ends the program at once (with the
// file unfinished), as ffmpeg hard-exits after more than three signals. At
// any other moment a Ctrl-C ends the program at once.
// Wine delivers a Linux SIGINT to a console program as the console's Ctrl-C
// event, also when standard input is not a terminal; `timeout -s INT` sends
// two at once (to the process and to its group). The handler runs on a
// thread of its own.
// SIGTERM and SIGHUP end a Wine program before any handler of its own runs,
// so the project's runner (build/wine-run) takes them and hands them on as a
// Ctrl-C, with the signal's name in the file that WINE_RUN_SIGNAL_FILE
// names: the stop is then the same, its lines name the signal, and the exit
// status is 128 and the signal's number (143, 129) in place of 130.
#pragma once

#include <string>

constexpr int kExitInterrupted = 130;
// The Ctrl-C during an export that ends the program at once.
constexpr long kInterruptsToEndAtOnce = 4;

// Installs the handler for the life of the program.
void installConsoleStop();

// While an object lives, a Ctrl-C asks the export to stop instead.
class ExportStopWindow {
public:
    ExportStopWindow();
    ~ExportStopWindow();
    ExportStopWindow(const ExportStopWindow&) = delete;
    ExportStopWindow& operator=(const ExportStopWindow&) = delete;
};

// Whether a Ctrl-C asked the export to stop (also one that came after the
// last frame, while the file was being finished).
bool stopRequested();

// What stopped the export, for its lines: "Ctrl-C", or the signal the runner
// handed on as one ("SIGTERM", "SIGHUP").
std::string stopCause();
// The exit status of a stopped export: 130 after Ctrl-C, 143 after SIGTERM,
// 129 after SIGHUP.
int stopExitStatus();
