#include "host/Files.h"

#include "avi/LongPath.h"

#include <algorithm>
#include <cstring>

namespace {

// Wine's ntdll exports wine_get_version and Windows' own does not, which makes it the usual test.
bool underWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool fileIdOfPath(const std::string& path, FileId& id) {
    // No access asked for: the file is only named, whoever has it open.
    const FileHandle h(createFile(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS));
    return h.valid() && fileIdOf(h.get(), id);
}

// A path in the ANSI code page as the wide calls take it.
std::wstring widened(const std::string& s) {
    const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 1) return std::wstring();
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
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

std::wstring fileCallPath(const std::string& path) {
    const std::string windows = windowsPath(path);
    const std::wstring form = longPathForm(windows.c_str());
    // A reserved device name (NUL, CON) becomes \\.\NUL, which the system
    // does not answer as it answers the name itself: such a name keeps the
    // form it was given in, which no length limit concerns; so does a path
    // the system cannot make absolute, for the call to give its reason.
    const bool device = form.compare(0, 4, L"\\\\.\\") == 0 && windows.compare(0, 4, "\\\\.\\") != 0;
    return form.empty() || device ? widened(windows) : form;
}

HANDLE createFile(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return CreateFileW(fileCallPath(path).c_str(), access, share, nullptr, disposition, flags, nullptr);
}

DWORD fileAttributes(const std::string& path) { return GetFileAttributesW(fileCallPath(path).c_str()); }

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
    return fileIdOf(file, open) && fileIdOfPath(path, named) && open == named;
}

bool sameFile(const std::string& a, const std::string& b) {
    FileId idA, idB;
    const bool hasA = fileIdOfPath(a, idA), hasB = fileIdOfPath(b, idB);
    if (hasA || hasB) return hasA && hasB && idA == idB;
    return fileCallPath(a) == fileCallPath(b);
}

bool readFile(const std::string& path, std::vector<uint8_t>& out, uint64_t limit) {
    const FileHandle f(createFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN));
    if (!f.valid()) return false;
    out.clear();
    uint8_t buffer[65536];
    for (;;) {
        DWORD n = 0;
        // A pipe whose writer has gone ends there.
        if (!ReadFile(f.get(), buffer, sizeof buffer, &n, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE;
        if (n == 0) return true;
        if (out.size() + n > limit) {
            SetLastError(ERROR_FILE_TOO_LARGE);
            return false;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const FileHandle f(createFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
    if (!f.valid()) return false;
    for (size_t at = 0; at < bytes.size();) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1u << 30));
        if (!WriteFile(f.get(), bytes.data() + at, want, &n, nullptr)) return false;
        if (n == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        at += n;
    }
    return true;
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
    const DWORD attributes = fileAttributes(path);
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return "it is a folder";
    const FileHandle h(exists ? createFile(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, 0)
                              : createFile(path, GENERIC_WRITE | DELETE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE));
    return h.valid() ? std::string() : systemText(GetLastError());
}
