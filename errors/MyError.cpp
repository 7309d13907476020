#include "errors/MyError.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMessageBytes = 256;
constexpr DWORD  kSystemTextChars = 128;

char* formatInto256(const char* format, va_list args) {
    char* buffer = static_cast<char*>(std::malloc(kMessageBytes));
    if (!buffer) return nullptr;
    buffer[kMessageBytes - 1] = 0;
    std::vsnprintf(buffer, kMessageBytes, format, args);
    return buffer;
}

// The system's description of a Win32 code, with one final line end removed.
// When there is none, or it does not fit, the code in hexadecimal stands in.
void systemText(uint32_t code, char (&out)[kSystemTextChars]) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0x400, out, kSystemTextChars, nullptr);
    if (n == 0 || n >= kSystemTextChars) {
        std::snprintf(out, sizeof out, "error 0x%08lX", static_cast<unsigned long>(code));
        return;
    }
    out[n] = 0;
    stripFinalLineEnd(out);
}

} // namespace

void stripFinalLineEnd(char* text) {
    size_t len = std::strlen(text);
    if (len > 1 && text[len - 2] == '\r')
        text[len - 2] = 0;
    else if (len > 0 && text[len - 1] == '\n')
        text[len - 1] = 0;
}

MyError::MyError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    text = formatInto256(format, args);
    va_end(args);
}

MyError::MyError(const MyError& other) {
    if (other.text) {
        size_t n = std::strlen(other.text) + 1;
        text = static_cast<char*>(std::malloc(n));
        if (text) std::memcpy(text, other.text, n);
    }
}

MyError& MyError::operator=(const MyError& other) {
    if (this != &other) {
        MyError copy(other);
        std::free(text);
        text = copy.text;
        copy.text = nullptr;
    }
    return *this;
}

MyError::~MyError() { std::free(text); }

void MyError::setMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* built = formatInto256(format, args);
    va_end(args);
    if (built) {
        std::free(text);
        text = built;
    }
}

MyWin32Error::MyWin32Error(const char* format, uint32_t errorCode, ...) {
    char system[kSystemTextChars];
    systemText(errorCode, system);

    // First expansion: the caller's prefix, where "%%" survives as "%" and so
    // leaves a format with one conversion for the system text.
    char prefix[kMessageBytes];
    prefix[kMessageBytes - 1] = 0;
    va_list args;
    va_start(args, errorCode);
    std::vsnprintf(prefix, sizeof prefix, format, args);
    va_end(args);

    setMessage(prefix, system);
}

MyMemoryError::MyMemoryError() { setMessage("Out of memory"); }
