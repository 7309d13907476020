/*
 * Translates paths between their Linux and Windows forms, tells whether two names lead to one
 * file, reads and writes whole files, and puts system error codes into words. Identity rests on
 * the volume and file index read through a handle, and on the full path text only when neither
 * file exists. Outside Wine the two path translations return their input unchanged.
 */
#include "host/Files.h"

#include <cstdio>
#include <cstring>

namespace {

// Wine's ntdll exports wine_get_version and Windows' own does not, which makes it the usual test.
bool underWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileA open a folder too, so folders can be
// compared like files.
bool fileIdOfPath(const std::string& windows, FileId& id) {
    // No access asked for: the file is only named, whoever has it open.
    HANDLE h = CreateFileA(windows.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool known = fileIdOf(h, id);
    CloseHandle(h);
    return known;
}

std::string fullPathOf(const std::string& windows) {
    std::vector<char> full(32768);
    const DWORD n = GetFullPathNameA(windows.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // When the buffer is too small, the call returns the size it needs instead of the length
    // written, so only n below the size is a result. Otherwise the path is used as given.
    return n > 0 && n < full.size() ? std::string(full.data(), n) : windows;
}

} // namespace

std::string windowsPath(const std::string& path) {
    // Relative paths stay as they are: "/tmp/a.avi" becomes "Z:\tmp\a.avi", but "a.avi" does not
    // change.
    if (path.empty() || path[0] != '/' || !underWine()) return path;
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

std::string userPath(const std::string& path) {
    if (!underWine() || path.size() < 3 || (path[0] != 'Z' && path[0] != 'z') || path[1] != ':' || path[2] != '\\')
        return path;
    // Dropping the two characters of the drive leaves the leading backslash, which becomes the
    // root: "Z:\tmp\a.avi" gives "/tmp/a.avi".
    std::string out = path.substr(2);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

bool fileIdOf(HANDLE file, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return false;
    id = FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

bool isFileAt(HANDLE file, const std::string& path) {
    FileId open, named;
    return fileIdOf(file, open) && fileIdOfPath(windowsPath(path), named) && open == named;
}

bool sameFile(const std::string& a, const std::string& b) {
    const std::string windowsA = windowsPath(a), windowsB = windowsPath(b);
    FileId idA, idB;
    const bool hasA = fileIdOfPath(windowsA, idA), hasB = fileIdOfPath(windowsB, idB);
    // If just one of them can be identified, they cannot be the same file, and the texts are not
    // compared.
    if (hasA || hasB) return hasA && hasB && idA == idB;
    return fullPathOf(windowsA) == fullPathOf(windowsB);
}

bool readFile(const std::string& path, std::vector<uint8_t>& out, uint64_t limit) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        if (out.size() + n > limit) {
            std::fclose(f);
            // Set after fclose, which could overwrite the error code. On this path out keeps the
            // part read so far.
            SetLastError(ERROR_FILE_TOO_LARGE);
            return false;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // also flushes, so a full disk may show only here.
    return std::fclose(f) == 0 && ok;
}

std::string systemText(DWORD error) {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
    std::string s(text, n);
    // Texts with an insert name the file ("%1"), which the message names
    // already.
    for (const char* insert : {" for %1", " %1", "%1"})
        for (size_t at; (at = s.find(insert)) != std::string::npos;) s.erase(at, std::strlen(insert));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(error) : s;
}

std::string whyNotCreatable(const std::string& path) {
    // An existing file is opened as the writer opens it, for writing, and
    // left as it is; a missing one is created for the question only and goes
    // when its handle closes.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return "it is a folder";
    // FILE_FLAG_DELETE_ON_CLOSE needs the DELETE right, and CREATE_NEW fails if a file has
    // appeared since the attributes were read, so the probe cannot delete someone else's file.
    HANDLE h = exists ? CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
                      : CreateFileA(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return systemText(GetLastError());
    CloseHandle(h);
    return std::string();
}
