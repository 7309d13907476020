// The kernel calls of the writer, behind one narrow seam. The default is the
// real Win32 call; tests replace single entries to make a write short, a size
// change fail, a volume report a FAT file system or run out of free space,
// or the clock stand still, and record the barriers (flushes) between
// writes.
#pragma once

#include <windows.h>

struct FileApi {
    HANDLE (*createFile)(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                         DWORD disposition, DWORD flags, HANDLE tmpl);
    BOOL (*writeFile)(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED ov);
    DWORD (*setFilePointer)(HANDLE h, LONG low, PLONG high, DWORD method);
    BOOL (*setEndOfFile)(HANDLE h);
    DWORD (*getFileSize)(HANDLE h, LPDWORD high);
    BOOL (*closeHandle)(HANDLE h);
    BOOL (*getVolumeInformation)(LPCSTR root, LPSTR name, DWORD nameSize, LPDWORD serial,
                                 LPDWORD maxComponent, LPDWORD fsFlags, LPSTR fsName,
                                 DWORD fsNameSize);
    BOOL (*getDiskFreeSpaceEx)(LPCWSTR directory, PULARGE_INTEGER availableToCaller,
                               PULARGE_INTEGER total, PULARGE_INTEGER totalFree);
    DWORD (*getLastError)();
    // Milliseconds since some moment, for the writer's checkpoint clock.
    DWORD (*tickCount)();
    // The bytes the volume has allocated to the file (FALSE when it cannot
    // tell): where growing a file allocates, the part grown ahead of the
    // data is already the file's.
    BOOL (*getAllocatedSize)(HANDLE h, LONGLONG* bytes);
    // Returns once what was written to the file has reached the disk: the
    // writer's barrier between what must land first and what depends on it.
    BOOL (*flushFileBuffers)(HANDLE h);
};

// The calls in force; never null.
const FileApi& fileApi();
// The real Win32 calls.
const FileApi& realFileApi();
// Installs a replacement (null restores the real calls). The table must stay
// alive while it is installed.
void setFileApi(const FileApi* api);
