// A disk of one file behind the writer's file call seam. It keeps every byte
// the writer writes except those written from the registered payload buffer,
// which it only counts: headers, chunk headers and indexes stay readable, so
// files of hundreds of gigabytes can be written and checked in memory.
//
// The file can be given a capacity, its writes and size changes can be made
// to fail or come up short, and the volume can report any file system name;
// on a FAT volume the file cannot reach 4 GiB. The disk is one of two kinds:
// one where growing a file allocates its space (a size change beyond the
// capacity fails), or one where it allocates nothing (a sparse file: any size
// change succeeds, and only writes use space). Either way the volume's free
// space is the capacity less what the file holds.
//
// With recordOps set it also logs every write (with the bytes it kept), size
// change and flush that reached the file, in order: what a power cut may
// leave is built from that log (PowerCut.h).
#pragma once

#include "avi/FileApi.h"
#include "common/RiffReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Reads n bytes at offset of a file of size bytes kept as a sparse map of
// pageSize-byte pages (page number to storage; dataOf gives a page's bytes);
// pages never written read as zeros. False for a read past the end.
template <class Pages, class DataOf>
bool readPages(const Pages& pages, uint64_t pageSize, uint64_t size, uint64_t offset, void* out, size_t n,
               DataOf dataOf) {
    if (offset > size || n > size - offset) return false;
    uint8_t* o = static_cast<uint8_t*>(out);
    while (n) {
        const uint64_t page = offset / pageSize, in = offset % pageSize;
        const size_t m = static_cast<size_t>(std::min<uint64_t>(n, pageSize - in));
        auto it = pages.find(page);
        if (it == pages.end())
            std::memset(o, 0, m);
        else
            std::memcpy(o, dataOf(it->second) + in, m);
        o += m;
        offset += m;
        n -= m;
    }
    return true;
}

class FakeDisk : public riff::Source {
public:
    static constexpr uint64_t kPage = 4096;
    static HANDLE handle() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xF11E)); }

    FakeDisk() {
        instance() = this;
        setFileApi(&api());
    }
    ~FakeDisk() override {
        setFileApi(nullptr);
        instance() = nullptr;
    }
    FakeDisk(const FakeDisk&) = delete;
    FakeDisk& operator=(const FakeDisk&) = delete;

    // ---- configuration
    // Writes whose data pointer is this one are counted, not kept.
    const void* payload = nullptr;
    // The bytes the disk holds; writing (and, where growing allocates,
    // growing the file) past them fails with ERROR_DISK_FULL. A write that
    // runs past them writes what fits.
    uint64_t capacity = UINT64_MAX;
    // Whether growing the file allocates its space (false: sparse files).
    bool allocates = true;
    bool freeSpaceQueryFails = false;
    std::string fileSystem = "NTFS";
    bool volumeQueryFails = false;
    bool createFails = false;
    bool closeFails = false;
    // The write call with this number (counted from 1) fails with writeError,
    // or, when shortWrite is set, writes half of its bytes and reports success.
    int failWriteNumber = 0;
    bool shortWrite = false;
    DWORD writeError = ERROR_ACCESS_DENIED;
    // Every seek fails with this code when nonzero.
    DWORD seekError = 0;
    // The size change with this number (counted from 1) fails once; with
    // failSizeChangeRun, that many in a row from it fail.
    int failSizeChangeNumber = 0;
    int failSizeChangeRun = 1;
    // With failWriteRun, that many writes in a row from failWriteNumber fail.
    int failWriteRun = 1;
    // After the write with this number (counted from 1) the process is
    // killed: nothing more reaches the file, while the writer, unaware,
    // goes on (every later call succeeds and changes nothing).
    int killAfterWrite = 0;
    // The clock: each call of the tick count moves it on by ticksPerCall.
    DWORD ticks = 0;
    DWORD ticksPerCall = 0;

    // Log the calls that reach the file (ops).
    bool recordOps = false;
    // A flush fails (FALSE, writeError) for the flush with this number.
    int failFlushNumber = 0;

    // ---- observations
    struct Op {
        enum Kind { Write, SizeChange, Flush } kind;
        uint64_t offset = 0;  // a write's offset, a size change's new size
        uint64_t length = 0;  // bytes that reached the file
        bool payload = false;  // bytes counted, not kept
        std::vector<uint8_t> bytes;
    };
    std::vector<Op> ops;
    int flushCalls = 0;
    bool opened = false;
    bool closed = false;
    std::string createdPath;
    DWORD createAccess = 0, createShare = 0, createDisposition = 0, createFlags = 0;
    int writeCalls = 0;
    // The offset and length of each write call, in order.
    std::vector<uint64_t> writeOffsets;
    std::vector<uint64_t> writeLengths;
    // Whether write call w (from 0) was the one that shows a checkpoint: it
    // stores the header region's switch, with RIFF 0's size and "avih".
    bool isCommitWrite(int w) const {
        return writeOffsets[size_t(w)] == 4 && writeLengths[size_t(w)] > 4;
    }
    int setEndOfFileCalls = 0;
    std::vector<uint64_t> setEndOfFileSizes;
    uint64_t payloadBytes = 0;
    uint64_t fileSize = 0;
    uint64_t pointer = 0;
    bool volumeRootGiven = false;
    std::string volumeRootAsked;
    int freeSpaceQueries = 0;
    int allocationQueries = 0;
    std::wstring freeSpaceDirectoryAsked;
    bool freeSpaceDirectoryGiven = false;

    // What the file uses of the disk: all of it where growing allocates,
    // what was written (up to its size) where it does not.
    uint64_t allocated() const { return allocates ? fileSize : std::min(writtenEnd, fileSize); }

    // ---- riff::Source: the file as a reader sees it (payload reads as 0)
    uint64_t size() const override { return fileSize; }
    bool read(uint64_t offset, void* out, size_t n) const override {
        return readPages(pages, kPage, fileSize, offset, out, n, [](const auto& p) { return p.get(); });
    }
    size_t pagesKept() const { return pages.size(); }

private:
    static FakeDisk*& instance() {
        static FakeDisk* disk = nullptr;
        return disk;
    }
    static FakeDisk& me() { return *instance(); }
    // Whether the write being made comes after the kill.
    bool killed() const { return killAfterWrite && writeCalls > killAfterWrite; }

    // A FAT file holds at most 4 GiB - 1 bytes.
    uint64_t maxFileSize() const {
        const bool fat = fileSystem.size() >= 3 && (fileSystem[0] | 0x20) == 'f' &&
                         (fileSystem[1] | 0x20) == 'a' && (fileSystem[2] | 0x20) == 't';
        return fat ? 0xFFFFFFFFull : UINT64_MAX;
    }

    void store(uint64_t offset, const uint8_t* data, size_t n) {
        while (n) {
            const uint64_t page = offset / kPage, in = offset % kPage;
            const size_t m = static_cast<size_t>(std::min<uint64_t>(n, kPage - in));
            auto& p = pages[page];
            if (!p) p.reset(new uint8_t[kPage]());
            std::memcpy(p.get() + in, data, m);
            data += m;
            offset += m;
            n -= m;
        }
    }
    void truncate(uint64_t newSize) {
        if (newSize < fileSize) {
            for (auto it = pages.begin(); it != pages.end();) {
                if (it->first * kPage >= newSize) {
                    it = pages.erase(it);
                } else {
                    if ((it->first + 1) * kPage > newSize)
                        std::memset(it->second.get() + (newSize - it->first * kPage), 0,
                                    static_cast<size_t>((it->first + 1) * kPage - newSize));
                    ++it;
                }
            }
        }
        fileSize = newSize;
        if (writtenEnd > newSize) writtenEnd = newSize;
    }

    static HANDLE createFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                             DWORD disposition, DWORD flags, HANDLE) {
        FakeDisk& d = me();
        if (d.createFails) {
            d.lastError = ERROR_ACCESS_DENIED;
            return INVALID_HANDLE_VALUE;
        }
        d.createdPath = path ? path : "";
        d.createAccess = access;
        d.createShare = share;
        d.createDisposition = disposition;
        d.createFlags = flags;
        d.pages.clear();
        d.fileSize = 0;
        d.writtenEnd = 0;
        d.pointer = 0;
        d.opened = true;
        return handle();
    }
    static BOOL writeFile(HANDLE h, LPCVOID data, DWORD n, LPDWORD written, LPOVERLAPPED) {
        FakeDisk& d = me();
        *written = 0;
        if (h != handle() || !d.opened || d.closed) {
            d.lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        ++d.writeCalls;
        d.writeOffsets.push_back(d.pointer);
        d.writeLengths.push_back(n);
        DWORD count = n;
        if (d.killed()) {
            *written = n;
            d.pointer += n;
            d.lastError = NO_ERROR;
            return TRUE;
        }
        if (d.failWriteNumber && d.writeCalls >= d.failWriteNumber &&
            d.writeCalls < d.failWriteNumber + d.failWriteRun) {
            if (!d.shortWrite) {
                d.lastError = d.writeError;
                return FALSE;
            }
            count = n / 2;
        }
        if (d.pointer + count > d.maxFileSize()) {
            d.lastError = ERROR_FILE_TOO_LARGE;
            return FALSE;
        }
        // Bytes within what the file already holds need no new space.
        const uint64_t room = std::max(d.capacity, d.allocated());
        bool full = false;
        if (d.pointer + count > room) {
            count = d.pointer >= room ? 0 : static_cast<DWORD>(room - d.pointer);
            full = true;
        }
        const bool isPayload = data == d.payload && d.payload;
        if (isPayload)
            d.payloadBytes += count;
        else
            d.store(d.pointer, static_cast<const uint8_t*>(data), count);
        if (d.recordOps && count > 0) {
            Op op{Op::Write, d.pointer, count, isPayload, {}};
            if (!isPayload)
                op.bytes.assign(static_cast<const uint8_t*>(data),
                                static_cast<const uint8_t*>(data) + count);
            d.ops.push_back(std::move(op));
        }
        d.pointer += count;
        if (d.pointer > d.fileSize) d.fileSize = d.pointer;
        if (d.pointer > d.writtenEnd) d.writtenEnd = d.pointer;
        *written = count;
        if (full) {
            d.lastError = ERROR_DISK_FULL;
            return FALSE;
        }
        d.lastError = NO_ERROR;
        return TRUE;
    }
    static DWORD setFilePointer(HANDLE h, LONG low, PLONG high, DWORD method) {
        FakeDisk& d = me();
        if (h != handle() || method != FILE_BEGIN || !high) {
            d.lastError = ERROR_INVALID_PARAMETER;
            return INVALID_SET_FILE_POINTER;
        }
        if (d.seekError) {
            d.lastError = d.seekError;
            return INVALID_SET_FILE_POINTER;
        }
        const int64_t to = (int64_t(*high) << 32) | uint32_t(low);
        if (to < 0) {
            d.lastError = ERROR_NEGATIVE_SEEK;
            return INVALID_SET_FILE_POINTER;
        }
        d.pointer = static_cast<uint64_t>(to);
        d.lastError = NO_ERROR;
        return static_cast<DWORD>(to);
    }
    static BOOL setEndOfFile(HANDLE h) {
        FakeDisk& d = me();
        if (h != handle()) {
            d.lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        ++d.setEndOfFileCalls;
        d.setEndOfFileSizes.push_back(d.pointer);
        if (d.killAfterWrite && d.writeCalls >= d.killAfterWrite) {
            d.lastError = NO_ERROR;
            return TRUE;
        }
        if (d.failSizeChangeNumber && d.setEndOfFileCalls >= d.failSizeChangeNumber &&
            d.setEndOfFileCalls < d.failSizeChangeNumber + d.failSizeChangeRun) {
            d.lastError = ERROR_ACCESS_DENIED;
            return FALSE;
        }
        if (d.pointer > d.maxFileSize()) {
            d.lastError = ERROR_INVALID_PARAMETER;
            return FALSE;
        }
        if (d.allocates && d.pointer > d.fileSize && d.pointer > d.capacity) {
            d.lastError = ERROR_DISK_FULL;
            return FALSE;
        }
        d.truncate(d.pointer);
        if (d.recordOps) d.ops.push_back(Op{Op::SizeChange, d.pointer, 0, false, {}});
        d.lastError = NO_ERROR;
        return TRUE;
    }
    static BOOL flushFileBuffers(HANDLE h) {
        FakeDisk& d = me();
        if (h != handle()) {
            d.lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        ++d.flushCalls;
        if (d.killAfterWrite && d.writeCalls >= d.killAfterWrite) return TRUE;
        if (d.failFlushNumber == d.flushCalls) {
            d.lastError = d.writeError;
            return FALSE;
        }
        if (d.recordOps) d.ops.push_back(Op{Op::Flush, 0, 0, false, {}});
        d.lastError = NO_ERROR;
        return TRUE;
    }
    static DWORD getFileSize(HANDLE, LPDWORD high) {
        FakeDisk& d = me();
        if (high) *high = static_cast<DWORD>(d.fileSize >> 32);
        d.lastError = NO_ERROR;
        return static_cast<DWORD>(d.fileSize);
    }
    static BOOL closeHandle(HANDLE) {
        FakeDisk& d = me();
        d.closed = true;
        if (d.closeFails) {
            d.lastError = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        return TRUE;
    }
    static BOOL getVolumeInformation(LPCSTR root, LPSTR, DWORD, LPDWORD, LPDWORD, LPDWORD,
                                     LPSTR fsName, DWORD fsNameSize) {
        FakeDisk& d = me();
        d.volumeRootGiven = root != nullptr;
        d.volumeRootAsked = root ? root : "";
        if (d.volumeQueryFails) {
            d.lastError = ERROR_NOT_READY;
            return FALSE;
        }
        if (fsName && fsNameSize) {
            std::strncpy(fsName, d.fileSystem.c_str(), fsNameSize - 1);
            fsName[fsNameSize - 1] = 0;
        }
        return TRUE;
    }
    static BOOL getDiskFreeSpaceEx(LPCWSTR directory, PULARGE_INTEGER available,
                                   PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
        FakeDisk& d = me();
        ++d.freeSpaceQueries;
        d.freeSpaceDirectoryGiven = directory != nullptr;
        d.freeSpaceDirectoryAsked = directory ? directory : L"";
        if (d.freeSpaceQueryFails) {
            d.lastError = ERROR_NOT_READY;
            return FALSE;
        }
        const uint64_t used = d.allocated();
        const uint64_t free = d.capacity > used ? d.capacity - used : 0;
        if (available) available->QuadPart = free;
        if (total) total->QuadPart = d.capacity;
        if (totalFree) totalFree->QuadPart = free;
        d.lastError = NO_ERROR;
        return TRUE;
    }
    static DWORD getLastError() { return me().lastError; }
    static BOOL getAllocatedSize(HANDLE, LONGLONG* bytes) {
        FakeDisk& d = me();
        ++d.allocationQueries;
        *bytes = static_cast<LONGLONG>(d.allocated());
        return TRUE;
    }
    static DWORD tickCount() {
        FakeDisk& d = me();
        d.ticks += d.ticksPerCall;
        return d.ticks;
    }

    static const FileApi& api() {
        static const FileApi table = {createFile,  writeFile,   setFilePointer,
                                      setEndOfFile, getFileSize, closeHandle,
                                      getVolumeInformation, getDiskFreeSpaceEx, getLastError,
                                      tickCount, getAllocatedSize, flushFileBuffers};
        return table;
    }

    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages;
    uint64_t writtenEnd = 0;
    DWORD lastError = NO_ERROR;
};
