// Error objects thrown by the writer and the compressor. Each carries one
// message text, built with bounded printf-style formatting into 256 bytes.
#pragma once

#include <cstdint>

class MyError {
public:
    MyError(const char* format, ...);
    MyError(const MyError& other);
    MyError& operator=(const MyError& other);
    ~MyError();

    // The text, or null when no buffer could be obtained.
    const char* message() const { return text; }
    // The text for readers that want no null: an absent message reads as "".
    const char* messageOrEmpty() const { return text ? text : ""; }

protected:
    MyError() = default;
    void setMessage(const char* format, ...);

private:
    char* text = nullptr;
};

class MyWin32Error : public MyError {
public:
    // format and the arguments after the error code describe a prefix that
    // itself becomes a format with one %s for the system's text.
    MyWin32Error(const char* format, uint32_t errorCode, ...);
};

class MyMemoryError : public MyError {
public:
    MyMemoryError();
};

// Removes one final "\r\n", or else one final "\n", from a system text.
void stripFinalLineEnd(char* text);
