// Ctrl-C as a host treats it. During an export the first one asks the job to
// stop at the next frame, so that the plug-in finishes a valid file; further
// ones are counted, and only the fourth ends the program at once (with the
// file unfinished), as ffmpeg hard-exits after more than three signals. At
// any other moment a Ctrl-C ends the program at once with status 130.
// Wine delivers a Linux SIGINT to a console program as the console's Ctrl-C
// event, also when standard input is not a terminal; `timeout -s INT` sends
// two at once (to the process and to its group). The handler runs on a
// thread of its own.
#pragma once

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
