/*
 * Serves a file, pipe or standard input as one forward stream through a single read-ahead buffer.
 * Data flows from the handle through readHandle, which alone calls ReadFile and decides when the
 * input has ended, into the buffer by way of fill, and from there to read, readLine and more. The
 * stretch from begin to end holds bytes fetched but not yet handed out, while consumed counts only
 * those handed out, so the system's file pointer may be ahead of position(). Seeking has to reset
 * all of this together.
 */
#include "host/InputFile.h"

#include "host/Console.h"
#include "host/Files.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kBufferBytes = 1 << 16;

} // namespace

bool isStandardInput(const std::string& name) {
    // The wine server opens files by their names, and its own standard input
    // is not this program's: these names are standard input itself.
    return name == "-" || name == "/dev/stdin" || name == "/dev/fd/0" || name == "/proc/self/fd/0";
}

std::unique_ptr<InputFile> InputFile::open(const std::string& name, std::string& error) {
    std::unique_ptr<InputFile> f(new InputFile());
    const bool standardInput = isStandardInput(name);
    f->displayName = name == "-" ? std::string("standard input") : name;
    if (standardInput) {
        f->handle = GetStdHandle(STD_INPUT_HANDLE);
        if (f->handle == nullptr || f->handle == INVALID_HANDLE_VALUE) {
            error = "cannot open standard input: there is none";
            return nullptr;
        }
    } else {
        f->handle = createFile(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN);
        if (f->handle == INVALID_HANDLE_VALUE) {
            error = "cannot open " + name + ": " + systemText(GetLastError());
            return nullptr;
        }
        // Set before the folder check, so that its early return closes the handle through the
        // destructor. Standard input's handle is never owned and stays open.
        f->ownsHandle = true;
        const DWORD attributes = fileAttributes(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            error = "cannot read " + name + ": it is a folder";
            return nullptr;
        }
    }
    LARGE_INTEGER here = {};
    const DWORD type = GetFileType(f->handle);
    f->canSeek = type == FILE_TYPE_DISK && SetFilePointerEx(f->handle, LARGE_INTEGER{}, &here, FILE_CURRENT);
    // Only a pipe opened by name gets the wait for a writer; on standard input a read of zero
    // bytes is the end at once.
    f->awaitingWriter = !standardInput && type == FILE_TYPE_PIPE;
    f->buffer.resize(kBufferBytes);
    return f;
}

InputFile::~InputFile() {
    if (ownsHandle) CloseHandle(handle);
}

// Without the leading :: the name would find this member instead of the function in Files.h.
bool InputFile::isFileAt(const std::string& path) const { return ::isFileAt(handle, path); }

int64_t InputFile::size() const {
    LARGE_INTEGER s = {};
    if (!canSeek || !GetFileSizeEx(handle, &s)) return -1;
    return s.QuadPart;
}

// Loops until n bytes, the end or an error. Bytes got before an error are still returned, and
// ended makes later calls return 0 without touching the handle until seek clears it.
size_t InputFile::readHandle(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n && !ended) {
        DWORD part = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
        if (!ReadFile(handle, out + got, want, &part, nullptr)) {
            const DWORD e = GetLastError();
            // A pipe whose writer has gone ends there.
            if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF)
                lastError = "cannot read " + displayName + ": " + systemText(e);
            ended = true;
            break;
        }
        if (part == 0 && awaitingWriter && waitForWriter()) continue;
        if (part == 0) {
            ended = true;
            break;
        }
        awaitingWriter = false;
        got += part;
        // A pipe hands over what it holds; a short read is no end there.
    }
    return got;
}

bool InputFile::waitForWriter() {
    // The wine server opens a FIFO without waiting for its writer, and a FIFO
    // without one reads as ended: until the first byte, that end is taken
    // for a writer still to come, for a while.
    constexpr DWORD kPollMs = 20, kNoticeMs = 1000, kGiveUpMs = 60000;
    // The equality holds once only because waitedMs grows in steps that divide kNoticeMs: 50
    // sleeps of 20 ms make 1000. Giving up comes after 3000 sleeps.
    if (waitedMs == kNoticeMs)
        message("waiting for a program to write into " + displayName + " (a FIFO without a writer yet)");
    if (waitedMs >= kGiveUpMs) return false;
    Sleep(kPollMs);
    waitedMs += kPollMs;
    return true;
}

// Overwrites the buffer from its start, so it may be called only when begin == end, or unread
// bytes are lost.
bool InputFile::fill() {
    begin = 0;
    end = readHandle(buffer.data(), buffer.size());
    return end > 0;
}

size_t InputFile::read(void* out, size_t n) {
    uint8_t* to = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < n) {
        if (begin == end) {
            // With 10 bytes buffered, a read of 100000 copies those, then gets the other 99990
            // directly, as they exceed the 65536 of the buffer. A smaller rest goes through fill.
            if (n - got >= buffer.size()) {
                const size_t direct = readHandle(to + got, n - got);
                got += direct;
                break;
            }
            if (!fill()) break;
        }
        const size_t take = std::min(n - got, end - begin);
        std::memcpy(to + got, buffer.data() + begin, take);
        begin += take;
        got += take;
    }
    consumed += got;
    return got;
}

bool InputFile::more() { return begin < end || fill(); }

// A line may span several fills, so it is gathered piece by piece. On false, line keeps the pieces
// taken so far, including a last line that has no LF.
bool InputFile::readLine(std::string& line, size_t limit) {
    line.clear();
    for (;;) {
        if (begin == end && !fill()) return false;
        const uint8_t* from = buffer.data() + begin;
        const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(from, '\n', end - begin));
        const size_t take = lf ? static_cast<size_t>(lf - from) : end - begin;
        if (line.size() + take > limit) return false;
        line.append(reinterpret_cast<const char*>(from), take);
        begin += take + (lf ? 1 : 0);
        consumed += take + (lf ? 1 : 0);
        if (lf) return true;
    }
}

bool InputFile::skip(uint64_t n) {
    if (canSeek) {
        const int64_t total = size();
        const uint64_t at = consumed + n;
        // The system lets a file pointer move past the end, so the size is checked first: at 90 of
        // 100 bytes, skipping 20 stops at 100 and returns false.
        if (total >= 0 && at > static_cast<uint64_t>(total)) {
            seek(static_cast<uint64_t>(total));
            return false;
        }
        return seek(at);
    }
    uint8_t scratch[4096];
    while (n > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
        if (read(scratch, want) != want) return false;
        n -= want;
    }
    return true;
}

bool InputFile::seek(uint64_t at) {
    if (!canSeek) return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(at);
    if (!SetFilePointerEx(handle, to, nullptr, FILE_BEGIN)) return false;
    // The buffered bytes belong to the old place, and a stream that had ended can be read again
    // from the new one.
    begin = end = 0;
    ended = false;
    consumed = at;
    return true;
}
