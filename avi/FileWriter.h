// The output file under the writer: positioned, synchronous writes through
// the file call seam; a buffer of its own in which a small chunk's id, size,
// data and pad byte (or a run of index records) are gathered into one write;
// growth of the file ahead of the data in 8 MiB steps, so that a full disk
// shows up as a refused size change before data is lost; and the volume's
// free space, which makes that growth a real reserve where growing a file
// allocates nothing (sparse files).
#pragma once

#include "avi/BackgroundFlush.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class FileWriter {
public:
    static constexpr int64_t kGrowthStep = 0x800000;
    static constexpr uint32_t kGatherBytes = 65536;

    FileWriter();
    // A file still open (a job that did not finish) keeps what was written:
    // it is cut at the highest offset written and closed.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates the file anew, for sequential writing, shareable for reading;
    // false when it cannot be created.
    bool create(const char* path);
    bool isOpen() const { return handle != nullptr; }
    // Closes the file; false when the system reports a failure (the handle
    // is gone either way).
    bool close();

    // Where the next byte goes (gathered bytes included).
    int64_t position() const { return filePosition + gathered; }
    // The highest offset reached by a write that succeeded.
    int64_t highWater() const { return highest; }
    // The file's size as last set or read.
    int64_t knownEnd() const { return sizeSet; }
    bool growthFailed() const { return extendFailed; }
    // Bytes that the indexes still to be written are estimated to need; the
    // growth keeps room for them beyond the data.
    int64_t indexReserve() const { return reserve; }
    void setIndexReserve(int64_t bytes) { reserve = bytes; }

    // Moves the file pointer (after writing what is gathered).
    void seekTo(int64_t offset);
    // One WriteFile at the position; a failed or short write throws
    // MyWin32Error and leaves the position where the bytes were meant to go.
    int64_t writeRaw(const void* data, uint32_t length);
    // The growth step, then writeRaw: how everything after the header region
    // is appended.
    int64_t writeData(const void* data, uint32_t length);
    // Makes the file size bytes long, when the volume has room for the part
    // of it not yet written; a size below knownEnd is granted at once. With
    // ahead, the file grows by up to that many bytes more where the volume
    // has room for them: once a growth step has been refused, the data goes
    // on to the end of the disk without a size change for every chunk.
    // Failure is the result, never an error.
    bool extendFileTo(int64_t size, int64_t ahead = 0);
    // Whether the volume has room for the file to reach end; a volume that
    // cannot tell its free space is taken to have none.
    bool hasRoomFor(int64_t end) const;
    // knownEnd from the file's size (0 when it cannot be read).
    void learnSize();
    // Cuts the file at the position; false when the system refuses.
    bool cutAtPosition();
    // After a failed write, puts the position back where a piece (a chunk,
    // an index, a RIFF header) began and forgets what was gathered for it,
    // so that what is written next replaces whatever of it reached the file.
    void takeBackTo(int64_t start);

    // Room for bytes (at most kGatherBytes) at the end of what is gathered;
    // a full buffer is written first.
    uint8_t* append(uint32_t bytes);
    // Writes what is gathered.
    void flush();
    // Writes what is gathered and returns once everything written has
    // reached the disk (FlushFileBuffers); throws MyWin32Error when the
    // system reports a failure.
    void barrier();
    // The same in two halves: the flush starts (beside the writes that
    // follow, see BackgroundFlush), and later ends; endBarrier waits for it
    // and throws as barrier does.
    void startBarrier();
    bool barrierReturned() { return flusher.returned(); }
    void endBarrier();
    void setBarrierMode(BackgroundFlush::Mode m) { flusher.setMode(m); }
    BackgroundFlush::Mode barrierMode() const { return flusher.currentMode(); }
    // One data chunk (id, size, data, and a pad byte after an odd size), in
    // one write when it fits the buffer. A larger chunk's data goes first and
    // its id and size last, so that a chunk torn by a kill has no header
    // that readers could take for a whole chunk.
    void writeChunk(uint32_t chunkId, const void* data, uint32_t size);
    // Writes bytes over what the file holds at offset (a size field, a
    // header) and comes back to the position.
    void storeAt(int64_t offset, const void* data, uint32_t length);

private:
    void growFor(uint32_t length);
    // Bytes the volume has given the file beyond what was written (0 where
    // growing allocates nothing, or when the volume cannot tell).
    uint64_t allocatedBeyondWritten() const;
    // Whether free space and what the file holds already cover a size.
    bool covers(uint64_t free, int64_t size) const;
    // The largest size that free space and what the file holds cover.
    int64_t coveredEnd(uint64_t free) const;
    // Sets the file's size; false when the system refuses.
    bool setSize(int64_t size);
    // The volume's free space for the caller; nothing when it cannot tell.
    std::optional<uint64_t> freeSpace() const;

    HANDLE handle = nullptr;
    BackgroundFlush flusher;
    std::wstring directory;
    std::unique_ptr<uint8_t[]> gather;
    uint32_t gathered = 0;
    int64_t filePosition = 0;
    int64_t highest = 0;
    int64_t sizeSet = 0;
    int64_t reserve = 0;
    bool extendFailed = false;
    // After a refused growth step, growth is tried again only once this
    // much has been written, not for every chunk.
    int64_t retryGrowthAt = 0;
};

// The root directory of a path ("D:\", "\\server\share\"), or nothing for a
// relative path (or a root longer than 260 characters).
std::optional<std::string> volumeRoot(const char* path);
// Whether the path lies on a FAT volume of any kind; false when the volume
// cannot be asked.
bool isFatVolume(const char* path);
// The directory that holds the file of a path ("D:\video\", "\\server\share\",
// "Z:"), or empty for a bare file name (the current directory).
std::string directoryOf(const char* path);
