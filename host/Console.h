// Where avihost's lines go, as command-line media tools send them: results
// to standard output, errors, warnings and the progress line to standard
// error, every line ending in LF. The progress line is drawn only when
// standard error is a terminal, and is cleared before any other message, so
// that a message from another thread (the Ctrl-C handler) never runs into it.
#pragma once

#include <cstddef>
#include <string>

// Both streams in binary mode, so that a line ends in LF alone.
void initConsole();

// A line on standard error, the progress line cleared first.
void errorLine(const std::string& text);
// "avihost: TEXT" on standard error; "avihost: warning: TEXT".
void message(const std::string& text);
void warn(const std::string& text);

// Whether a standard handle (STD_INPUT_HANDLE, ...) is a terminal: a
// console, not a character device such as /dev/null.
bool isTerminal(unsigned long standardHandle);

// Whether standard error is a terminal, where the progress line is drawn.
bool progressShown();
// Draws the progress line in place of the last one, padding over what was
// longer before. Callers limit how often.
void showProgress(const std::string& line);
// Ends the progress line: the last text stays as a line of its own (or is
// cleared when text is empty).
void endProgress(const std::string& text);

// A line from the crash filter, straight to standard error's handle and
// without the lock (the thread that faulted may hold it), on a line of its
// own below a progress line.
void writeCrashLine(const char* text, size_t length);
