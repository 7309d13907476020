/*
 * Writes a file through the call table and keeps three offsets apart: filePosition for the next
 * raw write, highest for the end of what was written, and sizeSet for the size given to the file
 * ahead of its data. Small pieces collect in the gather buffer, and flush sends them through
 * growFor and writeRaw. Seeks, direct data writes and barriers flush first, so bytes land in
 * order. A failed write throws, while refused growth is only remembered and writing goes on.
 */
#include "avi/FileWriter.h"

#include "avi/FileApi.h"
#include "avi/LongPath.h"
#include "avi/RiffChunk.h"
#include "common/LittleEndian.h"
#include "errors/MyError.h"

#include <algorithm>
#include <cstring>

namespace {


[[noreturn]] void throwWin32(DWORD code) { throw MyWin32Error("%s: %%s", code, "AVIOutput"); }

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    // With length -1 the count includes the terminating null: "D:\" yields 4, and the string is
    // cut back to 3 characters below.
    const int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], n);
    w.resize(static_cast<size_t>(n - 1));
    return w;
}

} // namespace

FileWriter::FileWriter() : gather(new uint8_t[kGatherBytes]) {}

FileWriter::~FileWriter() {
    // No flush may run on a handle that is gone.
    flusher.wait();
    if (!handle) return;
    const FileApi& api = fileApi();
    LONG high = static_cast<LONG>(highest >> 32);
    const DWORD low = api.setFilePointer(handle, static_cast<LONG>(highest), &high, FILE_BEGIN);
    // The cut falls wherever the file pointer stands, so it is skipped when the seek failed. Bytes
    // still in the gather buffer are not written.
    if (low != INVALID_SET_FILE_POINTER || api.getLastError() == NO_ERROR) api.setEndOfFile(handle);
    api.closeHandle(handle);
}

bool FileWriter::create(const char* path) {
    HANDLE h = fileApi().createFile(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    handle = h;
    directory = wide(directoryOf(path));
    return true;
}

// Neither writes gathered bytes nor trims the size grown ahead; cutAtPosition, called before, does
// both.
bool FileWriter::close() {
    flusher.wait();
    const BOOL ok = fileApi().closeHandle(handle);
    handle = nullptr;
    return ok != FALSE;
}

void FileWriter::seekTo(int64_t offset) {
    // Gathered bytes belong to the old position and must be written before the pointer moves.
    flush();
    const FileApi& api = fileApi();
    LONG high = static_cast<LONG>(offset >> 32);
    const DWORD low = api.setFilePointer(handle, static_cast<LONG>(offset), &high, FILE_BEGIN);
    // 0xFFFFFFFF is also a genuine low half, as for offset 0x1FFFFFFFF, so the last error decides
    // whether the seek failed.
    if (low == INVALID_SET_FILE_POINTER) {
        const DWORD code = api.getLastError();
        if (code != NO_ERROR) throwWin32(code);
    }
    filePosition = offset;
}

int64_t FileWriter::writeRaw(const void* data, uint32_t length) {
    const int64_t at = filePosition;
    if (length == 0) return at;
    const FileApi& api = fileApi();
    DWORD written = 0;
    const BOOL ok = api.writeFile(handle, data, length, &written, nullptr);
    if (!ok || written != length) {
        DWORD code = api.getLastError();
        // A short write that the system does not explain is a full disk.
        if (ok || code == NO_ERROR) code = ERROR_DISK_FULL;
        // The file pointer goes back where the bytes were meant to go, so
        // that the next write lands where it is counted.
        LONG high = static_cast<LONG>(at >> 32);
        api.setFilePointer(handle, static_cast<LONG>(at), &high, FILE_BEGIN);
        throwWin32(code);
    }
    filePosition = at + length;
    // Rewriting a header at a low offset leaves highest alone; only a write past the former end
    // raises it.
    if (filePosition > highest) highest = filePosition;
    return at;
}

int64_t FileWriter::writeData(const void* data, uint32_t length) {
    flush();
    growFor(length);
    return writeRaw(data, length);
}

void FileWriter::growFor(uint32_t length) {
    if (extendFailed) return;
    const int64_t end = filePosition + reserve + length;
    // Keeps at least one step between the expected end and the file's size. With sizeSet at 16
    // MiB, an end of 8 MiB returns here, while one byte more grows the file to 24 MiB.
    if (end <= sizeSet - kGrowthStep) return;
    // The next multiple of 8 MiB at or above end, plus one step.
    const int64_t target = (end + 2 * kGrowthStep - 1) & ~(kGrowthStep - 1);
    if (!extendFileTo(target)) {
        // From here on growFor returns at once. The flag is cleared in setSize, when a size change
        // succeeds with the position at or past retryGrowthAt.
        extendFailed = true;
        retryGrowthAt = filePosition + kGrowthStep;
    }
}

std::optional<uint64_t> FileWriter::freeSpace() const {
    ULARGE_INTEGER available;
    if (!fileApi().getDiskFreeSpaceEx(directory.empty() ? nullptr : directory.c_str(), &available,
                                      nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
}

uint64_t FileWriter::allocatedBeyondWritten() const {
    LONGLONG bytes = 0;
    if (!fileApi().getAllocatedSize(handle, &bytes) || bytes <= highest) return 0;
    return static_cast<uint64_t>(bytes - highest);
}

bool FileWriter::covers(uint64_t free, int64_t size) const {
    if (size <= highest) return true;
    const uint64_t unwritten = static_cast<uint64_t>(size - highest);
    // Free space alone is tried first, which spares the allocation query in the common case. With
    // 10 MiB written, a size of 26 MiB leaves 16 unwritten: 4 MiB free is too little, but a file
    // allocated 24 MiB adds 14, and 18 covers it.
    return free >= unwritten || free + allocatedBeyondWritten() >= unwritten;
}

bool FileWriter::hasRoomFor(int64_t end) const {
    const std::optional<uint64_t> free = freeSpace();
    return free && covers(*free, end);
}

int64_t FileWriter::coveredEnd(uint64_t free) const {
    // Far beyond any file, and no overflow.
    constexpr uint64_t kFar = uint64_t(1) << 62;
    // Each term is at most 2^62, so the sum cannot wrap; the last clamp keeps the result in signed
    // range.
    const uint64_t room = std::min(free, kFar) + std::min(allocatedBeyondWritten(), kFar);
    return highest + static_cast<int64_t>(std::min(room, kFar));
}

bool FileWriter::extendFileTo(int64_t size, int64_t ahead) {
    if (size < sizeSet) return true;
    // Where growing a file allocates nothing, a granted size change reserves
    // nothing either; the free space asked here makes the room real. A
    // volume that cannot tell leaves the decision to the size change.
    const std::optional<uint64_t> free = freeSpace();
    if (free && !covers(*free, size)) return false;
    // For a size of 24 MiB, 8 ahead and a covered end of 30, 30 is tried first and 24 if that is
    // refused. When free space is unknown, ahead is ignored.
    const int64_t wanted = free && ahead > 0 ? std::min(size + ahead, coveredEnd(*free)) : size;
    if (wanted > size && setSize(wanted)) return true;
    return setSize(size);
}

bool FileWriter::setSize(int64_t size) {
    const int64_t resume = filePosition;
    seekTo(size);
    const BOOL ok = fileApi().setEndOfFile(handle);
    // The pointer goes back before a refusal is reported, or the next write would land at the new
    // end.
    seekTo(resume);
    if (!ok) return false;
    sizeSet = size;
    // Growth that failed once (perhaps only for a moment) is tried again,
    // once the data has moved on by a step.
    if (filePosition >= retryGrowthAt) extendFailed = false;
    return true;
}

void FileWriter::learnSize() {
    const FileApi& api = fileApi();
    DWORD high = 0;
    const DWORD low = api.getFileSize(handle, &high);
    // The low half is ambiguous here as in seekTo, so the last error is asked too.
    if (low == INVALID_FILE_SIZE && api.getLastError() != NO_ERROR)
        sizeSet = 0;
    else
        sizeSet = (static_cast<int64_t>(high) << 32) | low;
}

bool FileWriter::cutAtPosition() {
    flush();
    if (!fileApi().setEndOfFile(handle)) return false;
    // Nothing lies beyond any more: a writer destroyed later cuts here too.
    sizeSet = highest = filePosition;
    return true;
}

void FileWriter::takeBackTo(int64_t start) {
    // Cleared first, because seekTo flushes and would otherwise write the very bytes being given
    // up.
    gathered = 0;
    try {
        seekTo(start);
    } catch (const MyError&) {
        // A second failure is swallowed, so that callers can rethrow the one that brought them
        // here.
        filePosition = start;
    }
}

uint8_t* FileWriter::append(uint32_t bytes) {
    if (gathered + bytes > kGatherBytes) flush();
    uint8_t* at = gather.get() + gathered;
    // The bytes count as gathered before they are filled in, so the caller must fill all of them
    // before anything flushes.
    gathered += bytes;
    return at;
}

void FileWriter::flush() {
    if (gathered == 0) return;
    const uint32_t n = gathered;
    // Cleared before growFor, whose size change seeks and so calls flush again; with the count
    // still set, that would recurse. It also means that a failed write drops these bytes.
    gathered = 0;
    growFor(n);
    writeRaw(gather.get(), n);
}

void FileWriter::barrier() {
    startBarrier();
    endBarrier();
}

void FileWriter::startBarrier() {
    flush();
    // start waits out an earlier flush and its result is then overwritten, so a caller that needs
    // that result calls endBarrier first.
    flusher.start(handle);
}

void FileWriter::endBarrier() {
    flusher.wait();
    if (!flusher.succeeded()) throwWin32(flusher.error());
}

void FileWriter::writeChunk(uint32_t chunkId, const void* data, uint32_t size) {
    const uint32_t pad = size & 1;
    // The limit is found by subtraction, since adding header and pad to a size near 4 GiB would
    // wrap and pass for small. The pad byte is not counted in the stored size: 5 bytes of data are
    // padded to 6, and the header says 5.
    if (size <= kGatherBytes - kChunkHeaderBytes - pad) {
        // Earlier bytes go out on their own, so a failure in this chunk's write leaves
        // filePosition at the chunk's start.
        flush();
        uint8_t* p = append(kChunkHeaderBytes + size + pad);
        putChunkHeader(p, chunkId, size);
        if (size) std::memcpy(p + kChunkHeaderBytes, data, size);
        if (pad) p[kChunkHeaderBytes + size] = 0;
        flush();
        return;
    }
    flush();
    const int64_t start = filePosition;
    try {
        seekTo(start + kChunkHeaderBytes);
        writeData(data, size);
        if (pad) {
            const uint8_t zero = 0;
            writeData(&zero, 1);
        }
        uint8_t h[kChunkHeaderBytes];
        putChunkHeader(h, chunkId, size);
        // storeAt returns to the position after the data and pad, where the next chunk begins.
        storeAt(start, h, sizeof h);
    } catch (const MyError&) {
        takeBackTo(start);
        throw;
    }
}

void FileWriter::storeAt(int64_t offset, const void* data, uint32_t length) {
    // Flushed before resume is taken, so that resume lies after the gathered bytes and the return
    // does not put later writes over them.
    flush();
    const int64_t resume = filePosition;
    try {
        seekTo(offset);
        writeRaw(data, length);
        seekTo(resume);
    } catch (const MyError&) {
        takeBackTo(resume);
        throw;
    }
}

// ----------------------------------------------------------------------- volume

std::optional<std::string> volumeRoot(const char* path) {
    constexpr size_t kMaxRoot = 260;
    if (!path) return std::nullopt;
    const char c = path[0];
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':')
        return std::string{c, ':', '\\'};
    if (path[0] != '\\' || path[1] != '\\') return std::nullopt;

    // Takes the server and share names: "\\server\share\dir\a.avi" gives "\\server\share\".
    std::string root = "\\\\";
    const char* p = path + 2;
    while (*p && *p != '\\') root += *p++;
    if (*p == '\\') {
        root += *p++;
        while (*p && *p != '\\') root += *p++;
    }
    root += '\\';
    if (root.size() > kMaxRoot) return std::nullopt;
    return root;
}

bool isFatVolume(const char* path) {
    // Without a root, as for a relative path, null is passed and the current directory's volume
    // answers.
    const std::optional<std::string> root = path ? volumeRoot(volumePathOf(path).c_str()) : std::nullopt;
    char fsName[260] = {};
    if (!fileApi().getVolumeInformation(root ? root->c_str() : nullptr, nullptr, 0, nullptr,
                                        nullptr, nullptr, fsName, sizeof fsName))
        return false;
    auto upper = [](char ch) { return (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch; };
    // Matches names that begin with FAT in either case, such as FAT32; exFAT does not match.
    return upper(fsName[0]) == 'F' && upper(fsName[1]) == 'A' && upper(fsName[2]) == 'T';
}

std::string directoryOf(const char* path) {
    if (!path) return {};
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/') last = p;
    // The separator is kept, so "D:\video\a.avi" gives "D:\video\"; a drive without one, as in
    // "Z:a.avi", gives "Z:" below.
    if (last) return std::string(path, last + 1);
    if (path[0] && path[1] == ':') return std::string(path, 2);
    return {};
}
