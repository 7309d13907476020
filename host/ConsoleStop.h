// Ctrl-C as a host treats it: during an export it asks the job to stop at
// the next frame, so that the plug-in finishes a valid file; at any other
// moment, and at a second Ctrl-C, the program ends at once with status 130.
// Wine delivers a Linux SIGINT to a console program as the console's Ctrl-C
// event, also when standard input is not a terminal; the handler runs on a
// thread of its own.
#pragma once

constexpr int kExitInterrupted = 130;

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

// Whether a Ctrl-C asked the export to stop.
bool stopRequested();
