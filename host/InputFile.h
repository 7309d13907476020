// A source file read from the front to the back, as a pipe allows: a file, a
// FIFO, a pipe or standard input ("-"). Reads go through a buffer of its
// own; a read as large as the buffer goes straight into the caller's memory.
// Seeking is offered only where the file allows it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Whether a source name stands for standard input: "-", and the names of it
// that the wine server would open as a file of its own.
bool isStandardInput(const std::string& name);

class InputFile {
public:
    // name is the path as the user gave it ("-" for standard input); the
    // file is opened by its long-path form (fileCallPath), whatever its
    // length. Null with error set ("cannot open NAME: the system's reason").
    static std::unique_ptr<InputFile> open(const std::string& name, std::string& error);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The name as the user gave it, for messages.
    const std::string& name() const { return displayName; }
    // Whether the file can be read again from an earlier place (a file on
    // a disk; not a pipe, a FIFO or a terminal).
    bool seekable() const { return canSeek; }
    // The file's size in bytes, or -1 when it has none (a pipe).
    int64_t size() const;
    // Bytes taken from the file so far.
    uint64_t position() const { return consumed; }

    // Up to n bytes; fewer only at the end of the file or after a read error.
    size_t read(void* out, size_t n);
    // Whether a byte is left to read (reads ahead into the buffer).
    bool more();
    // One line without its LF, up to limit characters; false at the end of
    // the file or for a longer line.
    bool readLine(std::string& line, size_t limit);
    // Passes over n bytes; false when the file ends first.
    bool skip(uint64_t n);
    // To byte offset at of the file; only for a seekable file.
    bool seek(uint64_t at);

    // Whether this is the file at path (the user's form); never for a pipe,
    // a FIFO or a terminal.
    bool isFileAt(const std::string& path) const;

    // The read error met, in words, or empty.
    const std::string& readError() const { return lastError; }

private:
    InputFile() = default;
    bool fill();
    size_t readHandle(uint8_t* out, size_t n);
    // Whether to read again a FIFO that has not had its first byte yet.
    bool waitForWriter();

    HANDLE handle = INVALID_HANDLE_VALUE;
    bool ownsHandle = false;
    bool canSeek = false;
    bool ended = false;
    bool awaitingWriter = false;  // a FIFO before its first byte
    unsigned long waitedMs = 0;
    std::string displayName;
    std::string lastError;
    std::vector<uint8_t> buffer;
    size_t begin = 0, end = 0;  // the unread bytes of buffer
    uint64_t consumed = 0;
};
