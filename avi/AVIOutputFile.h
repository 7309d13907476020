// The OpenDML AVI writer: RIFF "AVI " with its header region, "movi" data and
// "idx1", then "AVIX" RIFF chunks as the data grows, with one super index and
// standard index chunks per stream so the file stays valid past 2 GiB.
//
// Use: construct; createStreams; fill the streams' header and format (and the
// video chunkId); _init; the streams' write for every chunk; finalize; destroy.
#pragma once

#include "avi/AVIIndex.h"
#include "avi/AVIOutput.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class AVIOutputFile : public AVIOutputBase {
public:
    static constexpr int32_t kHeaderImageBytes = 65536;
    static constexpr int kMaxRiffChunks = 64;
    // Bytes that may be charged to one RIFF chunk: below the 2 GiB that
    // readers with signed 32-bit sizes accept, with room for headers and
    // indexes.
    static constexpr int64_t kRiffByteLimit = 0x7F000000;
    static constexpr int32_t kIndexSlotDataBytes = 4120;
    static constexpr int kMaxStandardIndexChunks = 256;
    static constexpr int kMaxStandardIndexEntries = 3072;
    static constexpr int64_t kGrowthStep = 0x800000;

    AVIOutputFile();
    ~AVIOutputFile() override;

    int createStreams() override;
    // 1 when the file is created and its header region written; 0 when a
    // stream object is missing; throws MyError on file errors.
    int _init(const char* path, int width, int height, int hasVideo, int hasAudio, int reserved,
              int interleaved) override;
    // Writes the indexes, rewrites the headers with the final values, stores
    // the final sizes and closes the file. 1 when done (also when _init never
    // completed); 0 when a stream cannot complete its header. Runs once.
    // Throws on file errors. When the data outgrew the format (the 64 RIFF
    // chunks were used up, or a stream needs more than 256 index chunks) the
    // file is completed and closed first, with what can be indexed, and the
    // MyError is thrown afterwards.
    int finalize() override;
    // Writes one data chunk; flags bit 0x10 marks a key frame. Throws MyError
    // on every failure: the space checks before anything of the chunk is
    // written; a failure after its header was written takes the chunk back
    // (position and index entries), so that finalize completes a valid file
    // from the chunks before it.
    void writeChunk(uint32_t chunkId, uint32_t flags, const void* data, uint32_t size) override;

    // Where the next byte goes: an offset in the header image while headers
    // are composed, the file pointer otherwise.
    int64_t filePosition = 0;

    // ---- Header image (composed in memory, written in one piece)
    int32_t writeHeader(const void* data, int32_t length);
    int32_t beginList(uint32_t listType);
    int32_t writeHeaderChunk(uint32_t chunkId, const void* data, int32_t length);
    void endList(int32_t listOffset);
    void flushHeaderImage();

    // ---- File output
    void seekTo(int64_t offset);
    int64_t writeRaw(const void* data, uint32_t length);
    bool extendFileTo(int64_t size);
    int64_t writeData(const void* data, uint32_t length);
    // After a failed write, puts the position back where a piece (a chunk, an
    // index, a RIFF header) began, so that what is written next replaces
    // whatever of the piece reached the file.
    void takeBackTo(int64_t start);

    // ---- RIFF chunks
    void beginRiff();
    void closeRiff();

    // ---- Indexes
    void writeLegacyIndex();
    int writeStandardIndexChunk(uint8_t* superEntry, const AVIIndexEntry* entries, int count,
                                uint32_t chunkId, uint32_t sampleSize);
    // Returns the number of standard index chunks written for the stream.
    int buildSuperIndex(AVIIndex* index, uint8_t* superHeader, uint8_t* superEntries,
                        bool isAudio);

    // Writes "RIFF", "hdrl" and the padding into the header image.
    void composeHeaderRegion();
    // Recomputes indexReserve from the per-stream chunk statistics.
    void updateIndexReserve();
    // Whether a chunk at position can be indexed in a standard index chunk
    // whose first chunk is at basePosition.
    bool fitsStandardIndexChunk(int64_t basePosition, int64_t position) const;
    // Entries per standard index chunk for a stream's array.
    int standardIndexCapacity(const AVIIndexEntry* entries, int n) const;

    HANDLE fileHandle = nullptr;
    std::unique_ptr<uint8_t[]> headerImage;
    int32_t headerImageSize = 0;
    int64_t highWater = 0;
    int64_t knownEnd = 0;
    int32_t indexReserve = 0;
    bool extendFailed = false;
    bool fatVolume = false;

    uint8_t mainHeader[56] = {};
    int32_t riffCount = 0;
    int64_t riffBytes = 0;
    int64_t riffOffset[kMaxRiffChunks] = {};
    int64_t riffSize[kMaxRiffChunks] = {};
    int64_t moviOffset[kMaxRiffChunks] = {};
    int64_t moviSize[kMaxRiffChunks] = {};
    int32_t avihOffset = 0;
    int32_t videoStrhOffset = 0;
    int32_t audioStrhOffset = 0;
    int32_t audioStrfOffset = 0;
    int32_t audioStrfSize = 0;
    int32_t videoIndexSlot = 0;
    int32_t audioIndexSlot = 0;
    int32_t dmlhOffset = 0;
    int64_t lastChunkPos[2] = {};
    int32_t maxChunkGap[2] = {};
    int32_t chunkCount[2] = {};
    bool initialized = false;
    // A RIFF chunk is open for data (false before the first, after the last
    // was closed, and when beginning one failed).
    bool riffOpen = false;
    // finalize took the last RIFF chunk back to hold the index chunks; no
    // further RIFF chunk may be begun for them.
    bool indexesInLastRiff = false;

    std::unique_ptr<AVIIndex> legacyIndex;
    std::unique_ptr<AVIIndex> videoIndex;
    std::unique_ptr<AVIIndex> audioIndex;
};

// The root directory of a path ("D:\", "\\server\share\"), or nothing for a
// relative path (or a root longer than 260 characters).
std::optional<std::string> volumeRoot(const char* path);
// Whether the path lies on a FAT volume of any kind; false when the volume
// cannot be asked.
bool isFatVolume(const char* path);
