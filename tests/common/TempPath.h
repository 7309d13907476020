// A file name in the temporary folder for one test's output, unique within
// the run; the file goes when the object does.
#pragma once

#include <windows.h>

#include <string>

class TempPath {
public:
    explicit TempPath(const char* stem) {
        static unsigned counter = 0;
        char dir[MAX_PATH];
        GetTempPathA(MAX_PATH, dir);
        value = std::string(dir) + stem + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(counter++) + ".avi";
        DeleteFileA(value.c_str());
    }
    ~TempPath() { DeleteFileA(value.c_str()); }
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;

    const std::string& path() const { return value; }
    bool exists() const { return GetFileAttributesA(value.c_str()) != INVALID_FILE_ATTRIBUTES; }

private:
    std::string value;
};
