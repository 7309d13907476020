#include "avi/FileApi.h"

namespace {

// The table's entries use the compiler's default calling convention, so that
// tests can install plain functions; these forward to the system's.
HANDLE realCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                      DWORD disposition, DWORD flags, HANDLE tmpl) {
    return CreateFileA(path, access, share, sa, disposition, flags, tmpl);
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
BOOL realGetVolumeInformation(LPCSTR root, LPSTR name, DWORD nameSize, LPDWORD serial,
                              LPDWORD maxComponent, LPDWORD fsFlags, LPSTR fsName,
                              DWORD fsNameSize) {
    return GetVolumeInformationA(root, name, nameSize, serial, maxComponent, fsFlags, fsName,
                                 fsNameSize);
}
BOOL realGetDiskFreeSpaceEx(LPCWSTR directory, PULARGE_INTEGER availableToCaller,
                            PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
    return GetDiskFreeSpaceExW(directory, availableToCaller, total, totalFree);
}
DWORD realGetLastError() { return GetLastError(); }

const FileApi kRealApi = {
    realCreateFile,  realWriteFile,   realSetFilePointer,       realSetEndOfFile,
    realGetFileSize, realCloseHandle, realGetVolumeInformation, realGetDiskFreeSpaceEx,
    realGetLastError,
};

const FileApi* current = &kRealApi;

} // namespace

const FileApi& fileApi() { return *current; }

const FileApi& realFileApi() { return kRealApi; }

void setFileApi(const FileApi* api) { current = api ? api : &kRealApi; }
