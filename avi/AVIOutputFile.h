// The OpenDML AVI writer: RIFF "AVI " with its header region, "movi" data and
// "idx1", then "AVIX" RIFF chunks as the data grows, with one super index and
// standard index chunks per stream so the file stays valid past 2 GiB.
//
// Use: construct; createStreams; fill the streams' header and format (and the
// video chunk id); _init; the streams' write for every chunk; finalize; destroy.
//
// The promise: whatever fails (a full disk, a failed write, the format's
// limits), the file that finalize completes is valid and indexed and holds
// the chunks written before the fault. A chunk that could not be indexed is
// refused before anything of it is written, and the room the indexes need is
// kept free on the disk while the data grows.
//
// And whatever ends the export, the file on disk is one that readers open,
// holding every chunk up to its last checkpoint with its indexes and counts.
// From _init on it is an empty file; a checkpoint comes by the clock (1, 2,
// 4 and 8 seconds apart, then every kCheckpointMillis), by the bytes written
// (16, 32, 64, 128, then every kCheckpointBytes), whenever a completed
// standard index chunk leaves its stream few super index entries, and at
// every split. It writes the index chunks of the chunks
// since the last one into the open "movi" list, and then takes the file to
// the checkpoint in the write order described in AVIOutputFile.cpp: flushes
// (barriers) between the data, the RIFF sizes, the "movi" sizes and a switch
// between two copies of the stream lists, so that a power cut, which keeps
// only what reached the disk, leaves the last checkpoint whose flushes
// returned. A kill or a crash of the process keeps everything it wrote
// (the system's cache holds it): the last checkpoint whose switch was
// written. The flushes run on a thread beside the export (BackgroundFlush),
// one step of the checkpoint a chunk; the next checkpoint waits for them.
// A disk that reports a flush done before it has the data breaks the
// promise for a power cut. RIFF 0's "idx1" is written
// when RIFF 0 closes; until then its chunks are found through the super
// indexes. Where a stream's super index runs short, two of its index chunks
// are merged after the checkpoint is durable, for the next one to name;
// finalize takes back those that no data chunk followed.
#pragma once

#include "avi/AVIIndex.h"
#include "avi/AVIOutput.h"
#include "avi/FileWriter.h"
#include "avi/HeaderImage.h"
#include "avi/RiffLayout.h"
#include "avi/StandardIndexPlan.h"

#include "errors/MyError.h"

#include <cstdint>
#include <vector>

class AVIOutputFile : public AVIOutputBase {
public:
    static constexpr int kMaxRiffChunks = RiffLayout::kMaxChunks;
    static constexpr int64_t kRiffByteLimit = RiffLayout::kByteLimit;
    static constexpr int32_t kIndexSlotDataBytes = 4120;
    static constexpr int kMaxStandardIndexChunks = StandardIndexPlan::kMaxIndexChunks;
    // Bytes charged to a RIFF chunk for a data chunk beyond its data and pad:
    // its header and its standard index entry.
    static constexpr int64_t kChunkCharge = 16;
    // Entries a standard index chunk gathers as the data goes. A reader that
    // walks on past the last data chunk (MPlayer's own demuxer) skips a chunk
    // it does not know by at most 64 KiB, so no index chunk that may end up
    // there is larger.
    static constexpr uint32_t kIndexChunkEntries = 8189;
    // Entries of a merged standard index chunk: as many as let 256 of them
    // index every chunk that 64 full RIFF chunks can hold.
    static constexpr uint32_t kMaxStandardIndexEntries = static_cast<uint32_t>(
        kMaxRiffChunks * kRiffByteLimit / kChunkCharge / kMaxStandardIndexChunks);
    // The longest a file on disk lags behind what was written: a checkpoint
    // at least this often makes everything before it readable.
    static constexpr uint32_t kCheckpointMillis = 10000;
    static constexpr uint32_t kFirstCheckpointMillis = 1000;
    // And at least every this many bytes: what a crash can lose, unless the
    // disk is slower than the export (a checkpoint waits for the last one).
    static constexpr int64_t kCheckpointBytes = int64_t(256) << 20;
    static constexpr int64_t kFirstCheckpointBytes = int64_t(16) << 20;

    AVIOutputFile() = default;
    ~AVIOutputFile() override = default;

    int createStreams() override;
    // 1 when the file is created and its header region written; 0 when a
    // stream object is missing; throws MyError on file errors.
    int _init(const char* path, int width, int height, int hasVideo, int hasAudio, int reserved,
              int interleaved) override;
    // Completes the file: writes the indexes, cuts the file after them,
    // stores the final sizes, rewrites the headers with the final values and
    // closes it. 1 when done (also when _init never completed, doing nothing
    // then); 0 for any call after one that did not return 1. Whatever fails
    // while the indexes are written, the sizes and headers are still
    // stored; when the disk has no room for the indexes, the last chunks are
    // taken back until they fit. Throws MyError, after the file is completed
    // and closed, when chunks had to be dropped, no index could be written,
    // or closing failed.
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
        int64_t indexBytes = 0;  // the indexes still to be written once it is in
    };
    // Where a run of data chunks that follow each other without a gap
    // begins: the first chunk of each "movi" list, and the first after the
    // index chunks of a checkpoint.
    struct Anchor {
        int32_t entry;
        int64_t offset;
    };
    class ChunkWalk;
    // What the file keeps of each stream (0 video, 1 audio).
    struct StreamRecord {
        uint32_t chunkId = 0;       // of its data chunks, which its indexes carry
        uint32_t largestChunk = 0;  // its dwSuggestedBufferSize
        StandardIndexPlan plan;     // its standard index chunks
    };
    // What a step that may fail halfway changes, put back when it does: the
    // RIFF chunks, the streams' records, RIFF 0's frames, the copies to
    // retire, the runs of data chunks and where the file goes on. What the
    // disk holds (the sizes stored, the copy shown and what it claims) is
    // never put back: it is what the file is.
    struct Snapshot {
        RiffLayout riffs;
        StreamRecord streams[2];
        int32_t riff0Frames = -1;
        size_t superseded = 0;
        size_t anchors = 0;
        int32_t chunks = 0;  // the data chunks written then (never taken back by restore)
        int64_t runEnd = -1;
        int64_t position = -1;
    };
    Snapshot snapshot() const;
    void restore(const Snapshot& s);

    // Writes one data chunk; flags bit 0x10 marks a key frame. Throws MyError
    // on every failure. A chunk that the disk, the FAT limit, the 64 RIFF
    // chunks or the 256 index chunks of its stream cannot take is refused
    // before anything of it is written; a write that fails takes the chunk
    // back. Either way finalize completes the file from the chunks before it.
    void writeChunk(uint32_t chunkId, uint32_t flags, const void* data, uint32_t size,
                    int samples) override;

    // _init
    void composeHeaderRegion();
    // writeChunk
    Placement placeChunk(int stream, uint32_t size) const;
    bool openRiffHolds(int stream, uint32_t size) const;
    bool openRiffTakes(int64_t charge, int64_t bytes, int64_t idx1Records) const;
    void checkRoomFor(const Placement& at, uint32_t size);
    void record(int stream, int64_t start, uint32_t size, bool keyFrame, int samples);
    // Checkpoints: the file on disk made whole up to the last chunk written.
    bool checkpointDue();
    bool superIndexRunsShort(int stream) const;
    // Super index entries that may fill before a completed index chunk
    // makes a checkpoint of its own (time and bytes make the others).
    static constexpr int kSpareSuperIndexEntries = 32;
    void checkpoint();
    void writeUnwrittenIndexChunks();
    // Merges index chunks of the streams whose super index is down to its
    // spare entry, keeping room in the open RIFF chunk for the data chunk
    // that follows (roomForNext).
    bool mergeDue(int stream) const;
    void mergeAfterCheckpoint(int64_t roomForNext);
    bool mergeOnce(int stream, int64_t roomForNext);
    // The write order of a checkpoint (AVIOutputFile.cpp): RIFF chunks first
    // to last get the sizes they hold now, and the hidden copy of the stream
    // lists the counts, then the switch shows it.
    void commit(int first, int last);
    // A RIFF chunk's size, its size up to the end of its "movi" list (the
    // two differ by RIFF 0's "idx1"), and the list's.
    struct RiffSizes {
        uint32_t riff, toList, movi;
    };
    // A checkpoint on its way to the disk: the write order's steps, each
    // after the barrier before it has returned.
    struct Commit {
        int stage = 0;  // 0: none; 1 to 4: waiting for barrier A to D
        int first = 0, last = 0;
        int hidden = 0;
        bool periodic = false;  // counted, and retires copies and merges once durable
        int32_t chunks = 0;     // the chunks it claims
        RiffSizes sizes[RiffLayout::kMaxChunks] = {};
    };
    void beginCommit(int first, int last, bool periodic);
    void advanceCommit();
    void finishCommit();
    // Takes the next step where its barrier has returned; a failure leaves
    // the checkpoint owed.
    void pollCommit();
    // Finishes a checkpoint on its way; a failure leaves it owed.
    void settleCommit();
    RiffSizes sizesOf(int riff) const;
    void storeRiffSize(int riff, uint32_t size);
    void storeMoviSize(int riff, uint32_t size);
    void writeSwitch(int set);
    // The bytes of _init's write: the whole header region, with RIFF 0's sizes.
    const std::vector<uint8_t>& headerRegionWith(uint32_t riffSize, uint32_t moviSize);
    void retireSuperseded(int attempts = 1);
    // RIFF chunks
    void beginRiff();
    void beginNextRiff(int64_t roomForNext);
    void closeRiff(bool withIndexChunks);
    // Indexes
    bool indexChunksInUse() const;
    void writeLegacyIndex();
    void writeIndexChunk(int stream, int i);
    // at: where the copy being stamped lies from the first.
    void stampSuperIndexes(int32_t at);
    int64_t unwrittenIndexBytes() const;
    int unwrittenIndexChunks() const;
    int64_t indexBytesNeeded() const;
    // File offset of a data chunk's id.
    int64_t offsetOf(int32_t entry) const;
    int64_t legacyPosition(int64_t fileOffset) const;
    int64_t fileOffsetOf(int64_t legacyPosition) const;
    // Opens the RIFF chunk before the open one again, forgetting the open
    // one; returns where the reopened one's data ends.
    int64_t reopenPrevious();
    // One copy of the stream lists (0 or 1) with the counts of what is written.
    void stampHeaders(int set);
    uint32_t riff0Size() const;
    uint32_t movi0Size() const;
    // finalize
    void takeBackMergesWithoutData();
    void placeIndexes();
    // What writing the indexes came to: the chunks taken back to make room,
    // and, when no index could be written, the error of the last try.
    struct IndexOutcome {
        int dropped = 0;
        bool written = true;
        MyError failure{""};
    };
    IndexOutcome writeIndexes();
    int dropUntilIndexesFit(int64_t room, bool atLeastOne);
    // Takes back the last data chunk; returns where it began.
    int64_t dropLastChunk();
    void writeFinalSizesAndHeaders();

    State state = State::Constructed;
    HeaderImage header;
    // The bytes of the header region's write: the image and RIFF 0's "movi" list header.
    std::vector<uint8_t> headerWrite;
    FileWriter file;
    RiffLayout riffs;
    // Every data chunk written, and each stream's standard index chunks.
    AVIIndex chunks;
    std::vector<Anchor> anchors;
    int64_t runEnd = -1;
    StreamRecord streams[2];
    uint32_t indexCapacity = kIndexChunkEntries;
    uint32_t mergedCapacity = kMaxStandardIndexEntries;
    int indexChunkLimit = kMaxStandardIndexChunks;
    // Copies of index chunks that a merged one replaced, to become "JUNK"
    // once the super index no longer leads to them.
    std::vector<int64_t> superseded;
    // What was before the merges made after the last checkpoint's header,
    // which only the next header names (position -1 when there are none).
    Snapshot beforeMerges;
    bool fatVolume = false;
    // The checkpoint clock, and the chunks that the file on disk holds whole.
    uint32_t lastCheckpoint = 0;
    int32_t checkpointChunks = 0;
    bool checkpointOwed = false;
    // A split failed after storing sizes: its index chunks, "idx1" and sizes
    // may be on disk, named, past where the open RIFF chunk ends, so no chunk
    // goes there; the next one splits again (writing the same indexes at the
    // same place).
    bool splitOwed = false;
    // Benchmarks compare a writer that makes none (the split still stores
    // what it closes); checkpointsMade counts them.
    bool checkpointsOn = true;
    int checkpointsMade = 0;
    int64_t checkpointTicks = 0;  // performance-counter ticks spent in them
    // Frames in RIFF 0 once it is closed (avih counts only those).
    int32_t riff0Frames = -1;

    uint8_t mainHeader[56] = {};
    int32_t avihOffset = 0;
    int32_t videoStrhOffset = 0;
    int32_t audioStrhOffset = 0;
    int32_t audioStrfOffset = 0;
    int32_t audioStrfSize = 0;
    int32_t videoIndexSlot = 0;
    int32_t audioIndexSlot = 0;
    int32_t dmlhOffset = 0;
    // The switch chunk, the two copies of the stream lists and their bytes,
    // which one the file on disk shows, and the "avih" each goes with.
    int32_t switchOffset = 0;
    int32_t setOffset[2] = {};
    int32_t setBytes = 0;
    int shownSet = 0;
    bool switchInDoubt = false;
    uint8_t setAvih[2][56] = {};
    // The sizes each RIFF chunk holds on disk (riff and movi; 0: unknown).
    RiffSizes stored[kMaxRiffChunks] = {};
    // The chunks those sizes may cover: a checkpoint whose switch did not
    // land leaves sizes that reach past what the header shown claims.
    int32_t sizesCover = 0;
    // Commits that have begun to store sizes (a split that fails after
    // that may have shown what it closed).
    int sizeStoringCommits = 0;
    Commit pending;
    bool barrierModeSet = false;
    // The chunks each copy claims, and those of every switch written, in
    // order (for tests, which pair them with the switch writes they see).
    int32_t setClaims[2] = {};
    std::vector<int32_t> switchClaims;
    // Where the last checkpoint began: the byte bound counts from there.
    int64_t checkpointStart = 0;
};
