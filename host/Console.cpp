/*
 * Serialises text written to standard error, so lines from different threads do not mix with the
 * progress line. Writers take one lock, and g_progressWidth records what must be blanked or padded
 * before other text appears. The crash writer goes to the raw handle instead and takes no lock.
 */
#include "host/Console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace {

// One lock for everything that reaches standard error.
CRITICAL_SECTION& lock() {
    // Built on the first call; initConsole makes that call so the section exists before later
    // users need it.
    static CRITICAL_SECTION section = [] {
        CRITICAL_SECTION s;
        InitializeCriticalSection(&s);
        return s;
    }();
    return section;
}

class Locked {
public:
    Locked() { EnterCriticalSection(&lock()); }
    ~Locked() { LeaveCriticalSection(&lock()); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

size_t g_progressWidth = 0;  // the characters of the progress line on screen

void writeErr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Blanks the progress line, its cursor back at the line's start.
void clearProgressLocked() {
    // The caller must already hold the lock, since the width and the screen have to change
    // together.
    if (!g_progressWidth) return;
    writeErr("\r" + std::string(g_progressWidth, ' ') + "\r");
    g_progressWidth = 0;
}

} // namespace

void initConsole() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    lock();
}

void errorLine(const std::string& text) {
    // Flushing first keeps earlier results ahead of this line when both streams share a
    // destination.
    std::fflush(stdout);
    Locked guard;
    clearProgressLocked();
    writeErr(text + "\n");
}

void message(const std::string& text) { errorLine("avihost: " + text); }

void warn(const std::string& text) { message("warning: " + text); }

bool isTerminal(unsigned long standardHandle) {
    DWORD mode = 0;
    // GetConsoleMode fails for files and pipes, which therefore count as no terminal.
    return GetConsoleMode(GetStdHandle(standardHandle), &mode) != 0;
}

bool progressShown() {
    static const bool terminal = isTerminal(STD_ERROR_HANDLE);
    return terminal;
}

void showProgress(const std::string& line) {
    if (!progressShown()) return;
    Locked guard;
    std::string text = "\r" + line;
    // After 30 characters, a line of 20 gets 10 blanks, and the width becomes 20.
    if (line.size() < g_progressWidth) text += std::string(g_progressWidth - line.size(), ' ');
    writeErr(text);
    g_progressWidth = line.size();
}

void endProgress(const std::string& text) {
    if (!progressShown()) return;
    Locked guard;
    if (text.empty()) {
        clearProgressLocked();
        return;
    }
    std::string line = "\r" + text;
    if (text.size() < g_progressWidth) line += std::string(g_progressWidth - text.size(), ' ');
    writeErr(line + "\n");
    g_progressWidth = 0;
}

void writeCrashLine(const char* text, size_t length) {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (g_progressWidth) WriteFile(err, "\n", 1, &written, nullptr);
    WriteFile(err, text, static_cast<DWORD>(length), &written, nullptr);
}
