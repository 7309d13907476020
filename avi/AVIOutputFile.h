// The OpenDML AVI writer: RIFF "AVI " with its header region, "movi" data and
// "idx1", then "AVIX" RIFF chunks as the data grows, with one super index and
// standard index chunks per stream so the file stays valid past 2 GiB.
//
// Use: construct; createStreams; fill the streams' header and format (and the
// video chunkId); _init; the streams' write for every chunk; finalize; destroy.
//
// The promise: whatever fails (a full disk, a failed write, the format's
// limits), the file that finalize completes is valid and indexed and holds
// the chunks written before the fault. A chunk that could not be indexed is
// refused before anything of it is written, and the room the indexes need is
// kept free on the disk while the data grows.
#pragma once

#include "avi/AVIIndex.h"
#include "avi/AVIOutput.h"
#include "avi/FileWriter.h"
#include "avi/HeaderImage.h"
#include "avi/RiffLayout.h"
#include "avi/StandardIndexPlan.h"

#include <cstdint>
#include <optional>

class MyError;

class AVIOutputFile : public AVIOutputBase {
public:
    static constexpr int kMaxRiffChunks = RiffLayout::kMaxChunks;
    static constexpr int64_t kRiffByteLimit = RiffLayout::kByteLimit;
    static constexpr int32_t kIndexSlotDataBytes = 4120;
    static constexpr int kMaxStandardIndexChunks = StandardIndexPlan::kMaxIndexChunks;
    // Bytes charged to a RIFF chunk for a data chunk beyond its data and pad.
    static constexpr int64_t kChunkCharge = 16;
    // Entries of one standard index chunk: as many as let 256 of them index
    // every chunk that 64 full RIFF chunks can hold. Within that, an index
    // chunk ends only where the 32-bit dwOffset would not reach.
    static constexpr uint32_t kMaxStandardIndexEntries = static_cast<uint32_t>(
        kMaxRiffChunks * kRiffByteLimit / kChunkCharge / kMaxStandardIndexChunks);

    AVIOutputFile() = default;
    ~AVIOutputFile() override = default;

    int createStreams() override;
    // 1 when the file is created and its header region written; 0 when a
    // stream object is missing; throws MyError on file errors.
    int _init(const char* path, int width, int height, int hasVideo, int hasAudio, int reserved,
              int interleaved) override;
    // Writes one data chunk; flags bit 0x10 marks a key frame. Throws MyError
    // on every failure. A chunk that the disk, the FAT limit, the 64 RIFF
    // chunks or the 256 index chunks of its stream cannot take is refused
    // before anything of it is written; a write that fails takes the chunk
    // back. Either way finalize completes the file from the chunks before it.
    void writeChunk(uint32_t chunkId, uint32_t flags, const void* data, uint32_t size) override;
    // Completes the file: writes the indexes, cuts the file after them,
    // rewrites the headers with the final values, stores the final sizes and
    // closes it. 1 when done (also when _init never completed, doing nothing
    // then); 0 when a stream cannot complete its header, and for any call
    // after one that did not return 1. Whatever fails while the indexes are
    // written, the headers and sizes are still stored; when the disk has no
    // room for the indexes, the last chunks are taken back until they fit.
    // Throws MyError, after the file is completed and closed, when chunks
    // had to be dropped, no index could be written, or closing failed.
    int finalize() override;

    // Where the next byte goes; the export job reports it as its progress.
    int64_t filePosition() const { return file.position(); }

private:
    friend class AVIOutputFileProbe;  // tests: a read-only view, and the index capacity

    enum class State { Constructed, Writing, Finished, Failed };

    // Where a chunk goes and what the file will need after it.
    struct Placement {
        bool split = false;      // it begins the next RIFF chunk
        int64_t position = 0;    // file offset of its id
        int64_t indexBytes = 0;  // the indexes of the file ending with it
    };
    struct SuperIndexes;

    // _init
    void composeHeaderRegion();
    // writeChunk
    Placement placeChunk(int stream, uint32_t size, int64_t charge) const;
    int64_t riff0SizeWith(uint32_t size) const;
    void checkRoomFor(const Placement& at, uint32_t size);
    // RIFF chunks
    void beginRiff();
    void closeRiff();
    void beginNextRiff();
    // Indexes
    void writeLegacyIndex();
    void writeStandardIndexes(SuperIndexes& super);
    // What the indexes of the file as it stands take, with the headers of the
    // RIFF chunks that placing them begins.
    int64_t indexBytesNeeded() const;
    int spilledRiffs() const;
    // finalize
    bool completeHeaders();
    void placeIndexes(SuperIndexes& super);
    int writeIndexes(SuperIndexes& super, std::optional<MyError>& failure);
    int dropUntilIndexesFit(int64_t room, bool atLeastOne);
    int64_t dropLastChunk(int64_t dataEnd);
    void writeFinalHeaders(const SuperIndexes& super);

    State state = State::Constructed;
    HeaderImage header;
    FileWriter file;
    RiffLayout riffs;
    // Every data chunk written, and each stream's standard index chunks.
    AVIIndex chunks;
    StandardIndexPlan plans[2];
    uint32_t indexCapacity = kMaxStandardIndexEntries;
    uint32_t streamChunkId[2] = {};
    bool fatVolume = false;

    uint8_t mainHeader[56] = {};
    int32_t avihOffset = 0;
    int32_t videoStrhOffset = 0;
    int32_t audioStrhOffset = 0;
    int32_t audioStrfOffset = 0;
    int32_t audioStrfSize = 0;
    int32_t videoIndexSlot = 0;
    int32_t audioIndexSlot = 0;
    int32_t dmlhOffset = 0;
};
