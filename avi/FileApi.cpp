#include "avi/FileApi.h"

#include "avi/LongPath.h"

#include <string>

namespace {

// The table's entries use the compiler's default calling convention, so that
// tests can install plain functions; these forward to the system's.
// Paths longer than MAX_PATH open only through the wide call, in their
// long-path form; a path that has none is left to the system's own answer.
HANDLE realCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                      DWORD disposition, DWORD flags, HANDLE tmpl) {
    const std::wstring form = longPathForm(path);
    if (form.empty()) return CreateFileA(path, access, share, sa, disposition, flags, tmpl);
    return CreateFileW(form.c_str(), access, share, sa, disposition, flags, tmpl);
}
BOOL realWriteFile(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
    return WriteFile(h, data, size, written, ov);
}
DWORD realSetFilePointer(HANDLE h, LONG low, PLONG high, DWORD method) {
    return SetFilePointer(h, low, high, method);
}
BOOL realSetEndOfFile(HANDLE h) { return SetEndOfFile(h); }
DWORD realGetFileSize(HANDLE h, LPDWORD high) { return GetFileSize(h, high); }
BOOL realCloseHandle(HANDLE h) { return CloseHandle(h); }
// The file system's name is asked of a handle to the volume's root where the
// label and serial are not wanted: Wine answers a query by root path by
// opening the volume's device for them, and on a drive mapped to a Linux
// directory prints to the host's standard error that it cannot, on every call.
bool fileSystemOfRoot(LPCSTR root, LPDWORD maxComponent, LPDWORD fsFlags, LPSTR fsName,
                      DWORD fsNameSize, BOOL& answered) {
    // No root is the volume of the current directory.
    HANDLE dir = CreateFileA(root ? root : ".", 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (dir == INVALID_HANDLE_VALUE) return false;
    WCHAR wide[MAX_PATH + 1] = {};
    answered = GetVolumeInformationByHandleW(dir, nullptr, 0, nullptr, maxComponent, fsFlags, wide,
                                             MAX_PATH + 1);
    CloseHandle(dir);
    if (answered && fsName && fsNameSize &&
        !WideCharToMultiByte(CP_ACP, 0, wide, -1, fsName, static_cast<int>(fsNameSize), nullptr, nullptr))
        answered = FALSE;
    return true;
}

BOOL realGetVolumeInformation(LPCSTR root, LPSTR name, DWORD nameSize, LPDWORD serial,
                              LPDWORD maxComponent, LPDWORD fsFlags, LPSTR fsName,
                              DWORD fsNameSize) {
    BOOL answered = FALSE;
    if (!name && !serial && fileSystemOfRoot(root, maxComponent, fsFlags, fsName, fsNameSize, answered))
        return answered;
    return GetVolumeInformationA(root, name, nameSize, serial, maxComponent, fsFlags, fsName,
                                 fsNameSize);
}
// The output's folder may be as long as its path.
BOOL realGetDiskFreeSpaceEx(LPCWSTR directory, PULARGE_INTEGER availableToCaller,
                            PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
    const std::wstring form = directory ? longPathForm(std::wstring(directory)) : std::wstring();
    return GetDiskFreeSpaceExW(form.empty() ? directory : form.c_str(), availableToCaller, total, totalFree);
}
DWORD realGetLastError() { return GetLastError(); }
DWORD realTickCount() { return GetTickCount(); }
BOOL realGetAllocatedSize(HANDLE h, LONGLONG* bytes) {
    // Looked up, so that the library loads where the call is missing.
    using Query = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
    static const Query query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetFileInformationByHandleEx")));
    FILE_STANDARD_INFO info = {};
    if (!query || !query(h, FileStandardInfo, &info, sizeof info)) return FALSE;
    *bytes = info.AllocationSize.QuadPart;
    return TRUE;
}

BOOL realFlushFileBuffers(HANDLE h) { return FlushFileBuffers(h); }

const FileApi kRealApi = {
    realCreateFile,  realWriteFile,   realSetFilePointer,       realSetEndOfFile,
    realGetFileSize, realCloseHandle, realGetVolumeInformation, realGetDiskFreeSpaceEx,
    realGetLastError, realTickCount, realGetAllocatedSize, realFlushFileBuffers,
};

const FileApi* current = &kRealApi;

} // namespace

const FileApi& fileApi() { return *current; }

const FileApi& realFileApi() { return kRealApi; }

void setFileApi(const FileApi* api) { current = api ? api : &kRealApi; }
