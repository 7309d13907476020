// Files as avihost names and reads them, and the system's reasons when it
// cannot.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// A Linux path as the Windows side sees it (the Wine drive of the root);
// other paths, and every path on Windows, as they are.
std::string windowsPath(const std::string& path);

// A Windows path of the Wine drive of the root as the Linux path it stands
// for, for messages; other paths as they are.
std::string userPath(const std::string& path);

// A path (the user's form, or the Windows form) as the wide file calls take
// it whatever its length: the long-path form of windowsPath(path), made
// absolute from the current directory with backslashes only (a reserved
// device name such as NUL as it is). The ANSI calls stop at MAX_PATH (260)
// characters; every file avihost names goes through this form.
std::wstring fileCallPath(const std::string& path);

// An open file's handle, closed when it goes.
class FileHandle {
public:
    explicit FileHandle(HANDLE h = INVALID_HANDLE_VALUE) : h(h) {}
    ~FileHandle() {
        if (valid()) CloseHandle(h);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool valid() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
    HANDLE get() const { return h; }

private:
    HANDLE h;
};

// CreateFileW on fileCallPath(path).
HANDLE createFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
// GetFileAttributesW on fileCallPath(path): INVALID_FILE_ATTRIBUTES for a
// path that names nothing.
DWORD fileAttributes(const std::string& path);

// A file on a disk by what the system knows it by: its volume and its index
// there, the same whatever links or dots lead to it.
struct FileId {
    DWORD volume = 0, indexHigh = 0, indexLow = 0;
    bool operator==(const FileId& o) const {
        return volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow;
    }
};
// False for what is no file on a disk (a pipe, a FIFO, a terminal).
bool fileIdOf(HANDLE file, FileId& id);
// Whether an open file is the one at path (the user's form). Only path is
// opened, and only to be named; the open file is asked through its handle,
// so that a FIFO is never opened by anyone but its reader.
bool isFileAt(HANDLE file, const std::string& path);
// Whether two paths (the user's forms) name one file: the same FileId when
// both exist, the same full path when neither does. Both are opened to be
// named, so neither may be a FIFO another program is to write into.
bool sameFile(const std::string& a, const std::string& b);

// The whole file at path (the user's form, or the Windows form), of up to
// limit bytes; false for a larger one (with ERROR_FILE_TOO_LARGE) or when it
// cannot be read. writeFile replaces the file at path with bytes.
bool readFile(const std::string& path, std::vector<uint8_t>& out, uint64_t limit = UINT64_MAX);
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The system's text for an error code, without its line end.
std::string systemText(DWORD error);

// Why a file could not be created at path (the user's form, or the Windows
// form), as the system says it, or empty when it can be created after all.
// Nothing is left behind: a file that did not exist is not created.
std::string whyNotCreatable(const std::string& path);
