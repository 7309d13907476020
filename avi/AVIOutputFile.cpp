#include "avi/AVIOutputFile.h"

#include "avi/FileApi.h"
#include "avi/RiffChunk.h"
#include "common/FormatFields.h"
#include "common/FourccText.h"
#include "common/LittleEndian.h"
#include "errors/MyError.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

namespace {

constexpr uint32_t kRIFF = le::fourcc("RIFF");
constexpr uint32_t kLIST = le::fourcc("LIST");
constexpr uint32_t kJUNK = le::fourcc("JUNK");
constexpr uint32_t kMovi = le::fourcc("movi");

// A file on a FAT volume stays below 4 GiB.
constexpr int64_t kFatFileLimit = int64_t(1) << 32;
// Slack kept above the data and the index estimate by the space check.
constexpr int64_t kSpaceMargin = 6166;
// The space check asks for sizes in whole 2 KiB.
constexpr int64_t kSpaceGranule = 0x800;
// The largest RIFF size that readers with signed 32-bit sizes accept.
constexpr int64_t kLargestRiffSize = 0x7FFFFFFF;

// "RIFF", size, "AVIX", then "LIST", size, "movi".
constexpr uint32_t kAvixHeaderBytes = 24;

// Main header ("avih") fields.
constexpr size_t kAvihMicroSecPerFrame = 0;
constexpr size_t kAvihFlags = 12;
constexpr size_t kAvihTotalFrames = 16;
constexpr size_t kAvihStreams = 24;
constexpr size_t kAvihSuggestedBufferSize = 28;
constexpr size_t kAvihWidth = 32;
constexpr size_t kAvihHeight = 36;
constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAvifIsInterleaved = 0x100;

constexpr int32_t kDmlhBytes = 248;
constexpr int kHeaderPaddingAlign = 2048;
// Padding longer than this carries the writer's name.
constexpr int kPaddingTextThreshold = 80;
// Offset of the RIFF size in a "RIFF" header, and of a list's size.
constexpr int32_t kSizeField = 4;

// "idx1" records.
constexpr int64_t kLegacyHeaderBytes = 8;
constexpr uint32_t kLegacyRecordBytes = 16;

// OpenDML index headers.
constexpr int kSuperIndexHeaderBytes = 32;
constexpr int kSuperIndexEntryBytes = 16;
constexpr int kSuperIndexBytes =
    kSuperIndexHeaderBytes + AVIOutputFile::kMaxStandardIndexChunks * kSuperIndexEntryBytes;
static_assert(kSuperIndexBytes == 8 + AVIOutputFile::kIndexSlotDataBytes,
              "a super index fills its placeholder exactly");
constexpr uint32_t kStandardIndexHeaderBytes = StandardIndexPlan::kIndexHeaderBytes;
constexpr uint32_t kStandardIndexEntryBytes = StandardIndexPlan::kEntryBytes;
static_assert(StandardIndexPlan::indexChunkBytes(AVIOutputFile::kMaxStandardIndexEntries) <
                  AVIOutputFile::kRiffByteLimit,
              "the largest standard index chunk fits an empty RIFF chunk");
constexpr uint16_t kSuperIndexLongsPerEntry = 4;
constexpr uint16_t kStandardIndexLongsPerEntry = 2;
constexpr uint8_t kIndexOfIndexes = 0;
constexpr uint8_t kIndexOfChunks = 1;

// finalize writes the indexes as planned, then once more (a failure that does
// not repeat), then twice more after taking back chunks until they fit.
constexpr int kIndexAttempts = 4;

// A RIFF chunk that holds nothing yet: "AVIX" and an empty "movi" list.
constexpr uint32_t kEmptyAvixSize = 4 + 12;
constexpr uint32_t kEmptyMoviSize = 4;
// dwLength saturates here: a longer stream (PCM past 2^32 blocks, 24.9 hours
// of 48 kHz 16-bit stereo) claims the most the field can say.
constexpr uint64_t kLongestLength = 0xFFFFFFFFu;

[[noreturn]] void throwRiffCount() {
    throw MyError("%s: Exceeded maximum RIFF count (%d)", "AVIOutput",
                  AVIOutputFile::kMaxRiffChunks);
}

[[noreturn]] void throwIndexChunkCount() {
    throw MyError("Maximum number of extended AVI indices exceeded (%d)\n",
                  AVIOutputFile::kMaxStandardIndexChunks);
}

// Adds the time of a checkpoint to a count of performance-counter ticks, for
// the benchmarks; about a microsecond a checkpoint.
class CheckpointTimer {
public:
    explicit CheckpointTimer(int64_t& total) : total(total) { QueryPerformanceCounter(&start); }
    ~CheckpointTimer() {
        LARGE_INTEGER end;
        QueryPerformanceCounter(&end);
        total += end.QuadPart - start.QuadPart;
    }
    CheckpointTimer(const CheckpointTimer&) = delete;
    CheckpointTimer& operator=(const CheckpointTimer&) = delete;

private:
    int64_t& total;
    LARGE_INTEGER start;
};

int streamOf(uint32_t chunkId) {
    // "00.." is the video stream, "01.." the audio stream.
    return (chunkId & 0xFFFF) == (AVIAudioOutputStream::kChunkId & 0xFFFF) ? 1 : 0;
}

uint32_t indexChunkId(uint32_t streamChunkId) {
    return le::fourcc("ix\0\0") | ((streamChunkId & 0xFFFF) << 16);
}

// Bytes a data chunk takes in its "movi" list, and what it is charged.
int64_t chunkBytes(uint32_t size) { return kChunkHeaderBytes + size + (size & 1); }
int64_t chargeOf(uint32_t size) { return int64_t(size) + (size & 1) + AVIOutputFile::kChunkCharge; }
int64_t legacyIndexBytes(int64_t chunks) {
    return kLegacyHeaderBytes + kLegacyRecordBytes * chunks;
}

// These final writes land on bytes the file already has, and a readable
// file depends on each of them: a failure is tried twice more.
constexpr int kFinalWriteAttempts = 3;
template <typename Step>
void retried(Step step, int attempts = kFinalWriteAttempts) {
    for (int attempt = 1;; ++attempt) {
        try {
            step();
            return;
        } catch (const MyError&) {
            if (attempt >= attempts) throw;
        }
    }
}

uint32_t saturated(uint64_t n) {
    return n > kLongestLength ? static_cast<uint32_t>(kLongestLength) : static_cast<uint32_t>(n);
}

}  // namespace

// The data chunks in write order from a given one, with the file offset of
// each one's id: the chunks of a run follow each other without gaps, and
// each run begins at an anchor.
class AVIOutputFile::ChunkWalk {
public:
    ChunkWalk(const AVIOutputFile& f, int32_t from, int64_t offset)
        : chunks(f.chunks), anchors(f.anchors), i(from), at(offset) {
        next_ = std::upper_bound(anchors.begin(), anchors.end(), from,
                                 [](int32_t e, const Anchor& a) { return e < a.entry; }) -
                anchors.begin();
    }

    // The next chunk of the stream (of either stream when -1); false after
    // the last.
    bool next(int stream, AVIIndexEntry& entry, int64_t& offset) {
        while (i < chunks.count()) {
            if (next_ < anchors.size() && anchors[next_].entry == i) at = anchors[next_++].offset;
            entry = chunks.at(i++);
            offset = at;
            at += chunkBytes(entry.size);
            if (stream < 0 || entry.stream == stream) return true;
        }
        return false;
    }

private:
    const AVIIndex& chunks;
    const std::vector<Anchor>& anchors;
    size_t next_ = 0;
    int32_t i;
    int64_t at;
};

int AVIOutputFile::createStreams() {
    audioStream.reset(new (std::nothrow) AVIAudioOutputStream(*this));
    if (!audioStream) return 0;
    videoStream.reset(new (std::nothrow) AVIVideoOutputStream(*this));
    return videoStream ? 1 : 0;
}

// ------------------------------------------------------------------------ _init

int AVIOutputFile::_init(const char* path, int width, int height, int /*hasVideo*/, int hasAudio,
                         int /*reserved*/, int interleaved) {
    if (state != State::Constructed || file.isOpen()) return 0;
    fatVolume = isFatVolume(path);

    if (!hasAudio)
        audioStream.reset();
    else if (!audioStream)
        return 0;
    if (!videoStream) return 0;

    std::memset(mainHeader, 0, sizeof mainHeader);
    const uint8_t* vh = videoStream->header();
    le::put32(mainHeader, kAvihMicroSecPerFrame,
              static_cast<uint32_t>(MulDiv(static_cast<int>(le::u32(vh, strh::kScale)), 1000000,
                                           static_cast<int>(le::u32(vh, strh::kRate)))));
    le::put32(mainHeader, kAvihFlags, kAvifHasIndex | (interleaved ? kAvifIsInterleaved : 0));
    le::put32(mainHeader, kAvihTotalFrames, le::u32(vh, strh::kLength));
    le::put32(mainHeader, kAvihStreams, audioStream ? 2 : 1);
    le::put32(mainHeader, kAvihWidth, static_cast<uint32_t>(width));
    le::put32(mainHeader, kAvihHeight, static_cast<uint32_t>(height));

    // The whole header region is composed before the file exists, so a
    // region that does not fit creates nothing.
    composeHeaderRegion();
    // From the first write on, the file is one that readers open: an empty
    // RIFF 0, whose size ends with its empty "movi" list.
    const int64_t moviOffset = header.size();
    riffs.begin(0, moviOffset, 0);
    stored[0] = {static_cast<uint32_t>(riffs.dataStart(0) - kChunkHeaderBytes), 0, kEmptyMoviSize};
    const std::vector<uint8_t>& start = headerRegionWith(stored[0].riff, stored[0].movi);
    if (!file.create(path)) throw MyError("AVIOutputFile::_init - error opening file");
    // Flushes run beside the export where the real file calls are in force;
    // through a seam, where tests record the calls, in the writer's thread.
    if (!barrierModeSet)
        file.setBarrierMode(&fileApi() == &realFileApi() ? BackgroundFlush::Mode::Thread
                                                          : BackgroundFlush::Mode::Synchronous);
    file.writeData(start.data(), static_cast<uint32_t>(start.size()));
    // The empty file is durable before _init returns: every later state of
    // the disk grows from it (the write order below).
    file.barrier();
    file.learnSize();
    // A file without a single data chunk still ends with its "idx1".
    Placement empty;
    empty.position = file.position();
    empty.indexBytes = legacyIndexBytes(0);
    checkRoomFor(empty, 0);

    streams[0].chunkId = videoStream->chunkId();
    streams[1].chunkId = audioStream ? AVIAudioOutputStream::kChunkId : 0;
    for (StreamRecord& r : streams)
        r.plan.reset(riffs.riff(0).moviOffset, indexCapacity, mergedCapacity, indexChunkLimit);
    lastCheckpoint = fileApi().tickCount();
    checkpointStart = file.position();
    state = State::Writing;
    return 1;
}

void AVIOutputFile::composeHeaderRegion() {
    header.setPosition(0);
    uint8_t riff[kListHeaderBytes];
    putListHeader(riff, kRIFF, 0, le::fourcc("AVI "));
    header.writeHeader(riff, sizeof riff);

    const int32_t hdrl = header.beginList(le::fourcc("hdrl"));
    avihOffset = header.writeHeaderChunk(le::fourcc("avih"), mainHeader, sizeof mainHeader);
    // The switch between the two copies of the stream lists: empty, it shows
    // the first; covering the first and the cover's header, the second.
    switchOffset = header.writeHeaderChunk(kJUNK, nullptr, 0);
    setOffset[0] = header.position();

    const int32_t videoStrl = header.beginList(le::fourcc("strl"));
    uint8_t h[strh::kBytes];
    std::memcpy(h, videoStream->header(), sizeof h);
    le::put32(h, strh::kSuggestedBufferSize, 0);
    videoStream->setHeader(h);
    videoStrhOffset = header.writeHeaderChunk(le::fourcc("strh"), h, strh::kBytes);
    header.writeHeaderChunk(le::fourcc("strf"), videoStream->format(), videoStream->formatSize());
    videoIndexSlot = header.writeHeaderChunk(kJUNK, nullptr, kIndexSlotDataBytes);
    header.endList(videoStrl);

    if (audioStream) {
        const int32_t audioStrl = header.beginList(le::fourcc("strl"));
        std::memcpy(h, audioStream->header(), sizeof h);
        le::put32(h, strh::kSuggestedBufferSize, 0);
        audioStream->setHeader(h);
        audioStrhOffset = header.writeHeaderChunk(le::fourcc("strh"), h, strh::kBytes);
        audioStrfOffset = header.writeHeaderChunk(le::fourcc("strf"), audioStream->format(),
                                                  audioStream->formatSize());
        audioStrfSize = audioStream->formatSize();
        audioIndexSlot = header.writeHeaderChunk(kJUNK, nullptr, kIndexSlotDataBytes);
        header.endList(audioStrl);
    }

    const int32_t odml = header.beginList(le::fourcc("odml"));
    dmlhOffset = header.writeHeaderChunk(le::fourcc("dmlh"), nullptr, kDmlhBytes);
    header.endList(odml);

    // The second copy, hidden in the cover chunk while the first is shown.
    setBytes = header.position() - setOffset[0];
    const std::vector<uint8_t> first(header.bytes() + setOffset[0],
                                     header.bytes() + setOffset[0] + setBytes);
    setOffset[1] = header.writeHeaderChunk(kJUNK, first.data(), setBytes) + kChunkHeaderBytes;
    header.endList(hdrl);

    // Pad so that the first "movi" list starts on a 2,048-byte boundary.
    const int n =
        (kHeaderPaddingAlign - (header.position() + 8) % kHeaderPaddingAlign) % kHeaderPaddingAlign;
    if (n > 0) {
        char padding[kHeaderPaddingAlign] = {};
        if (n > kPaddingTextThreshold)
            std::snprintf(padding, n, "AVI OpenDML koriSpool plugin %s", "release");
        header.writeHeaderChunk(kJUNK, padding, n);
    }
}

// ------------------------------------------------------------------ RIFF chunks

void AVIOutputFile::beginRiff() {
    // RIFF 0's "movi" list header goes out with the header region.
    const int i = riffs.count();
    if (i >= kMaxRiffChunks) throwRiffCount();
    const int64_t at = file.position();
    try {
        {
            // Sizes of an empty RIFF chunk: until a checkpoint stores larger
            // ones, what follows lies beyond it.
            uint8_t* h = file.append(kAvixHeaderBytes);
            putListHeader(h, kRIFF, kEmptyAvixSize, le::fourcc("AVIX"));
            putListHeader(h + kListHeaderBytes, kLIST, kEmptyMoviSize, kMovi);
            file.flush();
            riffs.begin(at, at + kAvixHeaderBytes - RiffLayout::kMoviHeaderBytes, chunks.count());
            stored[i] = {kEmptyAvixSize, 0, kEmptyMoviSize};
        }
    } catch (const MyError&) {
        file.takeBackTo(at);
        throw;
    }
}

void AVIOutputFile::closeRiff(bool withIndexChunks) {
    // The open RIFF chunk's index chunks go into its own "movi" list, then
    // RIFF 0's "idx1" after it.
    if (withIndexChunks) writeUnwrittenIndexChunks();
    const int64_t moviEnd = file.position();
    if (riffs.openIndex() == 0) {
        riff0Frames = videoStream->frameCount;
        writeLegacyIndex();
    }
    riffs.close(moviEnd, file.position());
}

void AVIOutputFile::beginNextRiff(int64_t roomForNext) {
    // The split is a checkpoint: the RIFF chunk that closes is complete on
    // disk, with its indexes and sizes, before the next one begins. If any
    // write of it fails, the open RIFF chunk stays open as it was.
    settleCommit();
    const Snapshot before = snapshot();
    const int storing = sizeStoringCommits;
    try {
        closeRiff(true);
        const int closed = riffs.count() - 1;
        // Once the switch may have landed, the header names the last
        // checkpoint's merges: even if the split fails, they stay.
        beforeMerges.position = -1;
        commit(closed, closed);
        beginRiff();
    } catch (const MyError&) {
        restore(before);
        if (sizeStoringCommits != storing) splitOwed = true;
        throw;
    }
    splitOwed = false;
    checkpointOwed = false;
    lastCheckpoint = fileApi().tickCount();
    checkpointStart = file.position();
    retireSuperseded();
    // Merges go into the new RIFF chunk, before the chunk that opens it: the
    // one that closed may have had no room left for them. One that fails is
    // tried again with the next chunk.
    try {
        mergeAfterCheckpoint(roomForNext);
    } catch (const MyError&) {
        checkpointOwed = true;
    }
}

AVIOutputFile::Snapshot AVIOutputFile::snapshot() const {
    Snapshot s;
    s.riffs = riffs;
    s.streams[0] = streams[0];
    s.streams[1] = streams[1];
    s.riff0Frames = riff0Frames;
    s.superseded = superseded.size();
    s.anchors = anchors.size();
    s.chunks = chunks.count();
    s.runEnd = runEnd;
    s.position = file.position();
    return s;
}

void AVIOutputFile::restore(const Snapshot& s) {
    riffs = s.riffs;
    streams[0] = s.streams[0];
    streams[1] = s.streams[1];
    riff0Frames = s.riff0Frames;
    superseded.resize(s.superseded);
    // The steps undone write no data chunk; a run begun since is forgotten.
    if (anchors.size() > s.anchors) anchors.resize(s.anchors);
    runEnd = s.runEnd;
    file.takeBackTo(s.position);
}

// ------------------------------------------------------------------- writeChunk

void AVIOutputFile::writeChunk(uint32_t chunkId, uint32_t flags, const void* data, uint32_t size,
                               int samples) {
    if (state != State::Writing)
        throw MyError("%s error: no file is open for writing", "AVIOutput");
    const int s = streamOf(chunkId);
    // Each stream's chunks share the id its indexes carry.
    if (chunkId != streams[s].chunkId)
        throw MyError("%s error: chunk id %s belongs to no stream of the file", "AVIOutput",
                      fourccText(chunkId).c_str());
    // A chunk that no RIFF chunk can hold; its size would also collide with
    // the index's key-frame bit.
    if (chargeOf(size) > kRiffByteLimit - StandardIndexPlan::kIndexHeaderBytes)
        throw MyError("%s error: a chunk of %u bytes is too large for a RIFF chunk", "AVIOutput",
                      static_cast<unsigned>(size));

    // A checkpoint on its way makes its merges once it is durable; a chunk
    // that needs them waits for it.
    if (pending.stage != 0 && !streams[s].plan.canIndex(legacyPosition(file.position()))) settleCommit();
    const Placement at = placeChunk(s, size);
    checkRoomFor(at, size);
    if (!chunks.reserveOne())
        throw MyError(s == 1 ? "%s error: couldn't add audio chunk to index"
                             : "%s error: couldn't add video chunk to index",
                      "AVIOutput");
    if (at.split) {
        beginNextRiff(chargeOf(size) + kStandardIndexHeaderBytes);
        // The split wrote every index chunk, so this chunk begins one of its
        // stream's: only where the merges left a super index entry for it.
        if (!streams[s].plan.canIndex(legacyPosition(file.position()))) throwIndexChunkCount();
    }

    const int64_t start = file.position();
    try {
        file.writeChunk(chunkId, data, size);
    } catch (const MyError&) {
        // Taken back whole, so that finalize indexes and sizes only whole
        // chunks and writes the indexes where this one began.
        file.takeBackTo(start);
        throw;
    }
    record(s, start, size, (flags & AVIOutputStream::kKeyFrameFlag) != 0, samples);

    // The chunk is in the file whatever the checkpoint does: one that fails
    // leaves the previous one standing, and the next chunk tries again.
    pollCommit();
    if (checkpointDue()) {
        try {
            checkpoint();
        } catch (const MyError&) {
            checkpointOwed = true;
        }
    }
}

void AVIOutputFile::record(int s, int64_t start, uint32_t size, bool keyFrame, int samples) {
    if (start != runEnd) anchors.push_back({chunks.count(), start});
    runEnd = start + chunkBytes(size);
    const int64_t position = legacyPosition(start);
    const bool begins = streams[s].plan.beginsIndexChunk(position);
    streams[s].plan.add(position, size, chunks.count());
    chunks.add(s, size, keyFrame);
    riffs.charge(chargeOf(size) + (begins ? StandardIndexPlan::kIndexHeaderBytes : 0));
    if (size > streams[s].largestChunk) streams[s].largestChunk = size;
    if (s == 0)
        videoStream->frameCount += samples;
    else
        audioStream->totalBytes += size;
}

bool AVIOutputFile::openRiffHolds(int s, uint32_t size) const {
    // What the open RIFF chunk holds once the chunk is in: its charge, which
    // covers its index entry, and the header of the index chunk it begins.
    const int64_t position = legacyPosition(file.position());
    const int64_t header = streams[s].plan.beginsIndexChunk(position) ? kStandardIndexHeaderBytes : 0;
    return openRiffTakes(chargeOf(size) + header,
                         chunkBytes(size) + kStandardIndexEntryBytes + header, chunks.count() + 1);
}

// The one rule of a RIFF chunk's room: what it is charged stays within the
// limit, and RIFF 0, which ends with the index chunks still to be written
// and its "idx1", has a real size that readers with signed 32-bit sizes
// accept.
bool AVIOutputFile::openRiffTakes(int64_t charge, int64_t bytes, int64_t idx1Records) const {
    if (!riffs.fits(charge)) return false;
    if (riffs.openIndex() != 0) return true;
    const int64_t end =
        file.position() + bytes + unwrittenIndexBytes() + legacyIndexBytes(idx1Records);
    return end - kChunkHeaderBytes <= kLargestRiffSize;
}

AVIOutputFile::Placement AVIOutputFile::placeChunk(int s, uint32_t size) const {
    Placement p;
    const int open = riffs.openIndex();
    p.split = splitOwed || !openRiffHolds(s, size);
    if (p.split && riffs.isLast()) throwRiffCount();
    // A chunk that begins the next RIFF chunk lands after the index chunks
    // of the one it closes, RIFF 0's "idx1", and the next one's headers.
    p.position = file.position();
    if (p.split)
        p.position += unwrittenIndexBytes() +
                      (open == 0 ? legacyIndexBytes(chunks.count()) : 0) + kAvixHeaderBytes;

    const int64_t position = legacyPosition(p.position);
    const StandardIndexPlan& plan = streams[s].plan;
    // A chunk that begins the next RIFF chunk is checked after the split's
    // merges.
    if (!p.split && !plan.canIndex(position)) throwIndexChunkCount();
    // What finalize writes after this chunk: the estimate for the file as it
    // stands, with this chunk's entry (and index chunk, and "idx1" record);
    // after a split, only the index chunk it begins.
    const int64_t entry = kStandardIndexEntryBytes;
    if (p.split) {
        p.indexBytes = entry + kStandardIndexHeaderBytes;
    } else {
        p.indexBytes = indexBytesNeeded() + entry +
                       (plan.beginsIndexChunk(position) ? kStandardIndexHeaderBytes : 0) +
                       (open == 0 ? kLegacyRecordBytes : 0);
    }
    return p;
}

void AVIOutputFile::checkRoomFor(const Placement& at, uint32_t size) {
    file.setIndexReserve(at.indexBytes);
    const int64_t need = (at.indexBytes + size + at.position + kSpaceMargin) & ~(kSpaceGranule - 1);
    if (fatVolume && need >= kFatFileLimit)
        throw MyError("Out of file space: Files cannot exceed 4 gigabytes on a FAT32 partition.");
    // Grown a step ahead where the volume has room, so that the chunks that
    // follow need no size change of their own even once the growth of the
    // data has been refused near the end of the disk.
    const int64_t ahead =
        fatVolume ? std::min(FileWriter::kGrowthStep, kFatFileLimit - 1 - need) : FileWriter::kGrowthStep;
    if (!file.extendFileTo(need, ahead))
        throw MyError("Not enough disk space to write additional data.");
}

// ------------------------------------------------------------------ checkpoints

bool AVIOutputFile::superIndexRunsShort(int s) const {
    // A completed index chunk is written and merges are made at a
    // checkpoint; one comes for it only where the stream's super index has
    // few entries left, so that tiny chunks do not make a checkpoint (four
    // flushes) every 8,189 of them.
    const StandardIndexPlan& plan = streams[s].plan;
    return plan.lastIsFull() && plan.indexChunkCount() >= plan.limit() - kSpareSuperIndexEntries;
}

bool AVIOutputFile::checkpointDue() {
    if (!checkpointsOn) return false;
    // One at a time: the next waits for the last one's flushes.
    if (pending.stage != 0) return false;
    if (checkpointOwed || superIndexRunsShort(0) || superIndexRunsShort(1)) return true;
    // The byte bound, which like the clock's begins small (16 MiB, then
    // doubling to 256 MiB), so that a fast export killed in its first
    // second loses little.
    const int64_t bytes = std::min(kCheckpointBytes, kFirstCheckpointBytes << std::min(checkpointsMade, 4));
    if (file.position() - checkpointStart >= bytes) return true;
    // The clock is read for every chunk (a tick count costs a few
    // nanoseconds, a chunk's write microseconds), so that a slow job of tiny
    // chunks is checkpointed as often as any other.
    // The first checkpoints come sooner (1, 2, 4 and 8 seconds apart: at 1,
    // 3, 7 and 15 s), so that a job killed early loses little; then one
    // every 10 seconds.
    const int doubling = std::min(checkpointsMade, 4);
    const uint32_t interval =
        std::min<uint32_t>(kCheckpointMillis, kFirstCheckpointMillis << doubling);
    return fileApi().tickCount() - lastCheckpoint >= interval;
}

// The writes of a checkpoint come in the order that keeps the file readable
// whenever the process dies between two of them: first the index chunks of
// the chunks written since the last one, past the sizes readers follow;
// then those sizes; then the header region, whose counts and super index
// entries name what the sizes now cover. Until the header lands, readers
// find the previous checkpoint whole. Merges come after it (the next header
// names them), so that finalize can take back those that no data chunk
// follows.
void AVIOutputFile::checkpoint() {
    const CheckpointTimer timer(checkpointTicks);
    writeUnwrittenIndexChunks();
    checkpointOwed = false;
    lastCheckpoint = fileApi().tickCount();
    checkpointStart = file.position();
    beginCommit(riffs.openIndex(), riffs.openIndex(), true);
    if (file.barrierMode() == BackgroundFlush::Mode::Synchronous ||
        file.barrierMode() == BackgroundFlush::Mode::Off)
        finishCommit();
}

void AVIOutputFile::settleCommit() {
    const CheckpointTimer timer(checkpointTicks);
    try {
        finishCommit();
    } catch (const MyError&) {
        checkpointOwed = true;
    }
}

void AVIOutputFile::writeUnwrittenIndexChunks() {
    const int64_t start = file.position();
    try {
        for (int s = 0; s < 2; ++s)
            for (int i = 0; i < streams[s].plan.indexChunkCount(); ++i)
                if (!streams[s].plan.indexChunk(i).written()) writeIndexChunk(s, i);
        file.flush();
    } catch (const MyError&) {
        // Nothing leads to what reached the file of them: it is written over.
        streams[0].plan.forgetWrittenFrom(start);
        streams[1].plan.forgetWrittenFrom(start);
        file.takeBackTo(start);
        throw;
    }
}

bool AVIOutputFile::mergeDue(int s) const {
    // Each stream keeps one super index entry free for the index chunk that
    // its next chunk begins.
    return streams[s].plan.indexChunkCount() >= streams[s].plan.limit() - 1;
}

void AVIOutputFile::mergeAfterCheckpoint(int64_t roomForNext) {
    beforeMerges.position = -1;
    if (!mergeDue(0) && !mergeDue(1)) return;
    beforeMerges = snapshot();
    for (int s = 0; s < 2; ++s)
        while (mergeDue(s) && mergeOnce(s, roomForNext)) {
        }
}

bool AVIOutputFile::mergeOnce(int s, int64_t roomForNext) {
    StandardIndexPlan& plan = streams[s].plan;
    const int i = plan.mergeCandidate();
    if (i < 0) return false;
    const int64_t bytes = StandardIndexPlan::indexChunkBytes(uint64_t(plan.indexChunk(i).entries) +
                                                             plan.indexChunk(i + 1).entries);
    // Only where the open RIFF chunk and the disk have room for it, and for
    // the chunk that is to follow it.
    const int64_t room = bytes + roomForNext;
    if (!openRiffTakes(room, room, chunks.count()) || !file.hasRoomFor(file.position() + room))
        return false;
    const StandardIndexPlan before = plan;
    const int64_t first = plan.indexChunk(i).fileOffset;
    const int64_t second = plan.indexChunk(i + 1).fileOffset;
    const int64_t start = file.position();
    plan.merge(i);
    try {
        writeIndexChunk(s, i);
        file.flush();
    } catch (const MyError&) {
        plan = before;
        file.takeBackTo(start);
        throw;
    }
    riffs.charge(bytes);
    superseded.push_back(first);
    superseded.push_back(second);
    return true;
}

// ------------------------------------------------------------ the write order
//
// How the file on disk goes from one checkpoint to the next so that a kill or
// a power cut at any moment leaves one of the two, whole. A power cut keeps
// only what was flushed; of the writes since the last barrier (a flush that
// returned) any may be lost, the rest kept in any order, and a write that
// spans 4 KiB pages may lose any of them. So:
//
//  1. Nothing that the header region names on disk is ever written over
//     while it names it: data chunks, index chunks and "idx1" are appended
//     past the stored sizes, and the copies of merged index chunks become
//     padding only after a header that no longer names them is durable.
//  2. Barrier A: the data chunks and index chunks (and RIFF 0's "idx1" when
//     it closes) that the checkpoint claims are on disk before any size or
//     header grows to cover them.
//  3. The RIFF chunks' sizes grow to the end of their "movi" lists before the
//     lists' sizes (barrier B between), so that no list ever runs past its
//     RIFF chunk; what lies in a RIFF chunk past its list is whole chunks.
//     RIFF 0's "idx1" comes into RIFF 0 only with the switch (4).
//  4. The header region holds two copies of the stream lists ("strl" and
//     "odml"), shown one at a time by a switch: a "JUNK" chunk after "avih"
//     that is empty (the first copy shows, the second lies in a "JUNK" cover
//     chunk) or covers the first copy and the cover's header (the second
//     shows). A checkpoint composes its counts and super indexes into the
//     hidden copy (written with the RIFF sizes, before barrier B), and once
//     the "movi" sizes are durable (barrier C) one write of the file's first
//     page stores the switch with "avih" beside it: readers see the old
//     checkpoint or the new one, never a mix of the two, and no page of the
//     region can tear one copy from its own counts.
//  5. Barrier D makes the switch durable; only then are retired copies made
//     padding and merges written (for the next checkpoint to name).
//  6. _init writes the whole region (the first copy shown) and flushes it
//     before it returns; finalize writes its indexes, then commits the final
//     sizes and headers the same way.
void AVIOutputFile::storeRiffSize(int i, uint32_t size) {
    if (stored[i].riff == size) return;
    uint8_t v[4];
    le::put32(v, 0, size);
    // RIFF 0's size lies in the first page, which the switch writes again.
    if (i == 0) header.rewrite(kSizeField, v, sizeof v);
    stored[i].riff = 0;  // unknown if the write fails
    file.storeAt(riffs.riff(i).offset + kSizeField, v, sizeof v);
    stored[i].riff = size;
}

void AVIOutputFile::storeMoviSize(int i, uint32_t size) {
    if (stored[i].movi == size) return;
    uint8_t v[4];
    le::put32(v, 0, size);
    stored[i].movi = 0;
    file.storeAt(riffs.riff(i).moviOffset + kSizeField, v, sizeof v);
    stored[i].movi = size;
}

AVIOutputFile::RiffSizes AVIOutputFile::sizesOf(int i) const {
    if (riffs.isOpen() && i == riffs.openIndex()) {
        // An open RIFF chunk ends with what is written.
        const RiffLayout::Riff& r = riffs.riff(i);
        const int64_t end = file.position();
        const uint32_t riff = static_cast<uint32_t>(end - r.offset - kChunkHeaderBytes);
        return {riff, riff, static_cast<uint32_t>(end - r.moviOffset - kChunkHeaderBytes)};
    }
    const RiffLayout::Riff& r = riffs.riff(i);
    return {riffs.riffSize(i), static_cast<uint32_t>(r.moviEnd - r.offset - kChunkHeaderBytes),
            riffs.moviSize(i)};
}

void AVIOutputFile::commit(int first, int last) {
    finishCommit();
    beginCommit(first, last, false);
    finishCommit();
}

void AVIOutputFile::beginCommit(int first, int last, bool periodic) {
    if (switchInDoubt) {
        // A switch whose write failed may have landed or not: both copies
        // are whole, so the one believed shown is made so before the other
        // is written over.
        file.barrier();
        writeSwitch(shownSet);
        file.barrier();
        switchInDoubt = false;
    }
    Commit& c = pending;
    c.first = first;
    c.last = last;
    c.periodic = periodic;
    c.chunks = chunks.count();
    c.hidden = 1 - shownSet;
    setClaims[c.hidden] = c.chunks;
    // What the checkpoint claims is what is written now: the chunks that
    // follow while it goes to the disk lie past the sizes it stores.
    for (int i = first; i <= last; ++i) c.sizes[i] = sizesOf(i);
    stampHeaders(c.hidden);
    file.startBarrier();  // A
    c.stage = 1;
}

void AVIOutputFile::advanceCommit() {
    Commit& c = pending;
    try {
        file.endBarrier();
        switch (c.stage) {
            case 1:
                // Sizes grow RIFF chunk first, and shrink (finalize taking
                // chunks back) list first.
                sizesCover = std::max(sizesCover, c.chunks);
                ++sizeStoringCommits;
                for (int i = c.first; i <= c.last; ++i)
                    if (c.sizes[i].toList > stored[i].riff) storeRiffSize(i, c.sizes[i].toList);
                file.storeAt(setOffset[c.hidden], header.bytes() + setOffset[c.hidden],
                             static_cast<uint32_t>(setBytes));
                c.stage = 2;
                file.startBarrier();  // B
                return;
            case 2:
                for (int i = c.first; i <= c.last; ++i) storeMoviSize(i, c.sizes[i].movi);
                for (int i = std::max(c.first, 1); i <= c.last; ++i)
                    if (c.sizes[i].toList < stored[i].riff) storeRiffSize(i, c.sizes[i].toList);
                c.stage = 3;
                file.startBarrier();  // C
                return;
            case 3:
                // RIFF 0's "idx1" (which names its chunks, as the copy being
                // shown does) comes into it with the switch.
                if (c.first == 0) {
                    uint8_t v[4];
                    le::put32(v, 0, c.sizes[0].riff);
                    header.rewrite(kSizeField, v, sizeof v);
                    stored[0].riff = 0;
                }
                try {
                    writeSwitch(c.hidden);
                } catch (const MyError&) {
                    switchInDoubt = true;
                    throw;
                }
                shownSet = c.hidden;
                if (c.first == 0) stored[0].riff = c.sizes[0].riff;
                checkpointChunks = c.chunks;
                c.stage = 4;
                file.startBarrier();  // D
                return;
            default:
                c.stage = 0;
                break;
        }
    } catch (const MyError&) {
        // The disk still shows a whole checkpoint (the last or this one);
        // the next checkpoint begins anew.
        c.stage = 0;
        throw;
    }
    // The switch is durable: the copies that merges replaced are named by
    // no header on disk any more.
    if (c.periodic) {
        ++checkpointsMade;
        retireSuperseded();
        mergeAfterCheckpoint(0);
    }
}

void AVIOutputFile::finishCommit() {
    while (pending.stage != 0) advanceCommit();
}

void AVIOutputFile::pollCommit() {
    // One step a chunk, once the flush before it has returned.
    if (pending.stage == 0 || !file.barrierReturned()) return;
    const CheckpointTimer timer(checkpointTicks);
    try {
        advanceCommit();
    } catch (const MyError&) {
        checkpointOwed = true;
    }
}

void AVIOutputFile::writeSwitch(int set) {
    switchClaims.push_back(setClaims[set]);
    // The first page: RIFF 0's size (as stored), "hdrl", "avih" and the switch.
    uint8_t v[4];
    le::put32(v, 0, set == 0 ? 0u : static_cast<uint32_t>(setBytes + kChunkHeaderBytes));
    header.rewrite(switchOffset + kSizeField, v, sizeof v);
    header.rewrite(avihOffset + kChunkHeaderBytes, setAvih[set], sizeof setAvih[set]);
    const int32_t end = switchOffset + kChunkHeaderBytes;
    file.storeAt(kSizeField, header.bytes() + kSizeField, static_cast<uint32_t>(end - kSizeField));
}

const std::vector<uint8_t>& AVIOutputFile::headerRegionWith(uint32_t riffSize, uint32_t moviSize) {
    // The whole header region and RIFF 0's "movi" list header right after
    // it, the bytes of _init's one write.
    stampHeaders(1);
    stampHeaders(0);
    uint8_t v[4];
    le::put32(v, 0, riffSize);
    header.rewrite(kSizeField, v, sizeof v);
    std::vector<uint8_t>& out = headerWrite;
    out.assign(header.bytes(), header.bytes() + header.size());
    uint8_t movi[RiffLayout::kMoviHeaderBytes];
    putListHeader(movi, kLIST, moviSize, kMovi);
    out.insert(out.end(), movi, movi + sizeof movi);
    return out;
}

void AVIOutputFile::retireSuperseded(int attempts) {
    // What no super index leads to any more becomes padding, best effort: a
    // copy whose write fails stays listed, to be tried again after the next
    // header region; one left behind is a chunk that nothing leads to.
    const uint8_t junk[4] = {'J', 'U', 'N', 'K'};
    try {
        while (!superseded.empty()) {
            retried([&] { file.storeAt(superseded.back(), junk, sizeof junk); }, attempts);
            superseded.pop_back();
        }
    } catch (const MyError&) {
    }
}

// ---------------------------------------------------------------------- indexes

bool AVIOutputFile::indexChunksInUse() const {
    if (riffs.count() > 1) return true;
    for (const StreamRecord& r : streams)
        for (int i = 0; i < r.plan.indexChunkCount(); ++i)
            if (r.plan.indexChunk(i).written()) return true;
    return false;
}

int64_t AVIOutputFile::unwrittenIndexBytes() const {
    return streams[0].plan.unwrittenBytes() + streams[1].plan.unwrittenBytes();
}

int AVIOutputFile::unwrittenIndexChunks() const {
    return streams[0].plan.unwrittenCount() + streams[1].plan.unwrittenCount();
}

void AVIOutputFile::writeLegacyIndex() {
    // Every chunk recorded lies in RIFF 0 while it is open.
    uint8_t* h = file.append(kLegacyHeaderBytes);
    putChunkHeader(h, le::fourcc("idx1"), static_cast<uint32_t>(kLegacyRecordBytes * chunks.count()));
    ChunkWalk walk(*this, 0, riffs.dataStart(0));
    AVIIndexEntry e;
    int64_t offset = 0;
    while (walk.next(-1, e, offset)) {
        uint8_t* r = file.append(kLegacyRecordBytes);
        le::put32(r, 0, streams[e.stream].chunkId);
        le::put32(r, 4, e.keyFrame ? AVIOutputStream::kKeyFrameFlag : 0);
        le::put32(r, 8, static_cast<uint32_t>(legacyPosition(offset)));
        le::put32(r, 12, e.size);
    }
    file.flush();
}

void AVIOutputFile::writeIndexChunk(int s, int g) {
    const StandardIndexPlan::IndexChunk& c = streams[s].plan.indexChunk(g);
    const uint32_t chunkId = streams[s].chunkId;
    const int64_t bytes = StandardIndexPlan::indexChunkBytes(c.entries);
    const int64_t at = file.position();
    uint8_t* h = file.append(kStandardIndexHeaderBytes);
    putChunkHeader(h, indexChunkId(chunkId), static_cast<uint32_t>(bytes - kChunkHeaderBytes));
    le::put16(h, 8, kStandardIndexLongsPerEntry);
    le::put8(h, 10, 0);
    le::put8(h, 11, kIndexOfChunks);
    le::put32(h, 12, c.entries);
    le::put32(h, 16, chunkId);
    le::put64(h, 20, static_cast<uint64_t>(c.base));
    le::put32(h, 28, 0);
    ChunkWalk walk(*this, c.firstEntry, fileOffsetOf(c.base));
    AVIIndexEntry e;
    int64_t offset = 0;
    for (uint32_t k = 0; k < c.entries; ++k) {
        // B + dwOffset is the chunk's data: 8 bytes past its id.
        const bool found = walk.next(s, e, offset);
        const int64_t position = legacyPosition(offset);
        // Never an index that points elsewhere than the plan.
        if (!found || (k == 0 && position != c.base))
            throw MyError("%s error: couldn't find the chunks of index chunk %d", "AVIOutput", g);
        uint8_t* x = file.append(kStandardIndexEntryBytes);
        le::put32(x, 0, static_cast<uint32_t>(StandardIndexPlan::dwOffset(position - c.base, riffs.riff(0).moviOffset)));
        le::put32(x, 4, e.size | (e.keyFrame ? 0 : AVIIndex::kNotKeyFrame));
    }
    streams[s].plan.markWritten(g, at);
}

void AVIOutputFile::stampSuperIndexes(int32_t at) {
    for (int s = 0; s < 2; ++s) {
        const StandardIndexPlan& plan = streams[s].plan;
        if (s == 1 && !audioStream) continue;
        int n = 0;
        if (indexChunksInUse())
            while (n < plan.indexChunkCount() && plan.indexChunk(n).written()) ++n;
        const int32_t slotOffset = at + (s == 0 ? videoIndexSlot : audioIndexSlot);
        // A stream without index chunks keeps its "JUNK" placeholder.
        if (n == 0) {
            uint8_t junk[kSuperIndexBytes] = {};
            le::put32(junk, 0, kJUNK);
            le::put32(junk, 4, kIndexSlotDataBytes);
            header.rewrite(slotOffset, junk, kSuperIndexBytes);
            continue;
        }
        const AVIOutputStream& stream = s == 1 ? static_cast<const AVIOutputStream&>(*audioStream)
                                               : static_cast<const AVIOutputStream&>(*videoStream);
        const uint32_t sampleSize = le::u32(stream.header(), strh::kSampleSize);
        uint8_t slot[kSuperIndexBytes] = {};
        le::put32(slot, 0, le::fourcc("indx"));
        le::put32(slot, 4, kIndexSlotDataBytes);
        le::put16(slot, 8, kSuperIndexLongsPerEntry);
        le::put8(slot, 10, 0);
        le::put8(slot, 11, kIndexOfIndexes);
        le::put32(slot, 12, static_cast<uint32_t>(n));
        le::put32(slot, 16, streams[s].chunkId);
        for (int g = 0; g < n; ++g) {
            const StandardIndexPlan::IndexChunk& c = plan.indexChunk(g);
            uint8_t* entry = slot + kSuperIndexHeaderBytes + kSuperIndexEntryBytes * g;
            le::put64(entry, 0, static_cast<uint64_t>(c.fileOffset));
            le::put32(entry, 8, static_cast<uint32_t>(StandardIndexPlan::indexChunkBytes(c.entries)));
            le::put32(entry, 12,
                      sampleSize == 0 ? c.entries : static_cast<uint32_t>(c.dataBytes / sampleSize));
        }
        header.rewrite(slotOffset, slot, kSuperIndexBytes);
    }
}

int64_t AVIOutputFile::indexBytesNeeded() const {
    // The index chunks not yet written (a checkpoint writes them even while
    // RIFF 0 has none), and RIFF 0's "idx1" while it is open.
    return unwrittenIndexBytes() +
           (riffs.openIndex() == 0 ? legacyIndexBytes(chunks.count()) : 0);
}

// A chunk's legacy-style position ("idx1" dwChunkOffset, and the base of the
// standard indexes): its offset from the first "movi" list's type.
int64_t AVIOutputFile::legacyPosition(int64_t fileOffset) const {
    return fileOffset - (riffs.riff(0).moviOffset + kChunkHeaderBytes);
}

int64_t AVIOutputFile::fileOffsetOf(int64_t position) const {
    return position + riffs.riff(0).moviOffset + kChunkHeaderBytes;
}

int64_t AVIOutputFile::reopenPrevious() {
    const int r = riffs.openIndex() - 1;
    riffs.reopen(r);
    if (r == 0) riff0Frames = -1;
    return riffs.riff(r).moviEnd;
}

int64_t AVIOutputFile::offsetOf(int32_t entry) const {
    // Where the chunk's run begins, plus the chunks before it in the run.
    auto a = std::upper_bound(anchors.begin(), anchors.end(), entry,
                              [](int32_t e, const Anchor& x) { return e < x.entry; });
    if (a == anchors.begin()) return riffs.dataStart(0);
    --a;
    int64_t at = a->offset;
    for (int32_t i = a->entry; i < entry; ++i) at += chunkBytes(chunks.at(i).size);
    return at;
}

// ---------------------------------------------------------------------- headers

uint32_t AVIOutputFile::movi0Size() const {
    if (riffs.count() > 1 || !riffs.isOpen()) return riffs.moviSize(0);
    return static_cast<uint32_t>(file.position() - riffs.riff(0).moviOffset - kChunkHeaderBytes);
}

uint32_t AVIOutputFile::riff0Size() const {
    // While RIFF 0 is open it ends with what is written; once closed, after
    // its "idx1".
    if (riffs.count() > 1 || !riffs.isOpen())
        return riffs.riffSize(0);
    return static_cast<uint32_t>(file.position() - kChunkHeaderBytes);
}

void AVIOutputFile::stampHeaders(int set) {
    // The offsets were taken in the first copy.
    const int32_t at = setOffset[set] - setOffset[0];
    const uint32_t frames = static_cast<uint32_t>(videoStream->frameCount);
    le::put32(mainHeader, kAvihTotalFrames,
              riff0Frames >= 0 ? static_cast<uint32_t>(riff0Frames) : frames);
    le::put32(mainHeader, kAvihSuggestedBufferSize, streams[0].largestChunk);
    // "avih" is written with the switch, as the copy it goes with has it.
    std::memcpy(setAvih[set], mainHeader, sizeof mainHeader);
    header.rewrite(avihOffset + kChunkHeaderBytes, mainHeader, sizeof mainHeader);

    uint8_t h[strh::kBytes];
    std::memcpy(h, videoStream->header(), sizeof h);
    le::put32(h, strh::kLength, frames != 0 ? frames : 1);
    le::put32(h, strh::kSuggestedBufferSize, streams[0].largestChunk);
    videoStream->setHeader(h);
    header.rewrite(at + videoStrhOffset + kChunkHeaderBytes, h, strh::kBytes);
    header.rewrite(at + dmlhOffset + kChunkHeaderBytes, h + strh::kLength, 4);

    if (audioStream) {
        std::memcpy(h, audioStream->header(), sizeof h);
        le::put32(h, strh::kSuggestedBufferSize, streams[1].largestChunk);
        const uint8_t* format = audioStream->format();
        // Without a format that reaches nBlockAlign there is nothing to take
        // the rate and scale from; the header keeps what the job put there.
        if (!format || audioStream->formatSize() < int32_t(wfx::kBlockAlign + 2)) {
            le::put32(h, strh::kLength, 1);
        } else {
            const uint16_t blockAlign = le::u16(format, wfx::kBlockAlign);
            // A block alignment of 0 would divide by zero; such a stream
            // claims one block, as an empty one does.
            const uint64_t bytes = uint64_t(audioStream->totalBytes);
            const uint64_t blocks = bytes != 0 && blockAlign != 0 ? bytes / blockAlign : 1;
            le::put32(h, strh::kLength, saturated(blocks));
            le::put32(h, strh::kRate, le::u32(format, wfx::kAvgBytesPerSec));
            // Readers divide the rate by the scale.
            le::put32(h, strh::kScale, blockAlign != 0 ? blockAlign : 1u);
        }
        audioStream->setHeader(h);
        header.rewrite(at + audioStrhOffset + kChunkHeaderBytes, h, strh::kBytes);
        // Only a format of the size composed at _init fits its chunk.
        if (format && audioStream->formatSize() == audioStrfSize)
            header.rewrite(at + audioStrfOffset + kChunkHeaderBytes, format, audioStrfSize);
    }
    stampSuperIndexes(at);
}

// --------------------------------------------------------------------- finalize

int AVIOutputFile::finalize() {
    if (state == State::Constructed || state == State::Finished) return 1;
    if (state == State::Failed) return 0;
    // Whatever happens below, finalize runs once; only a complete run
    // counts as done.
    state = State::Failed;
    settleCommit();

    takeBackMergesWithoutData();
    const IndexOutcome indexes = writeIndexes();
    // What the file had grown beyond its end goes; a cut refused twice
    // leaves the end of the file beyond the last RIFF chunk, and is reported.
    const bool cut = file.cutAtPosition() || file.cutAtPosition();
    writeFinalSizesAndHeaders();
    // The copies that the last checkpoint's merges replaced have no later
    // chance.
    retireSuperseded(kFinalWriteAttempts);

    if (!file.close()) throw MyError("AVIOutputFile::finalize() - File closing failed");
    if (!indexes.written) throw indexes.failure;
    if (indexes.dropped > 0)
        throw MyError(
            "%s: Not enough disk space to index all data: the last %d chunks were dropped",
            "AVIOutput", indexes.dropped);
    if (!cut)
        throw MyError("%s: the file could not be cut at its end; it keeps %lld bytes of padding",
                      "AVIOutput", static_cast<long long>(file.knownEnd() - file.position()));
    state = State::Finished;
    return 1;
}

void AVIOutputFile::takeBackMergesWithoutData() {
    // Merged index chunks that no data chunk follows would end the file, and
    // a reader that walks on past its last data chunk skips at most 64 KiB
    // of a chunk it does not know. The copies they were to replace are still
    // whole and named by the header region on disk, and without another
    // data chunk their streams need no spare super index entry.
    if (beforeMerges.position < 0 || chunks.count() != beforeMerges.chunks) return;
    restore(beforeMerges);
    beforeMerges.position = -1;
}

void AVIOutputFile::placeIndexes() {
    // The open RIFF chunk was charged for its index chunks as their chunks
    // came, so they fit it.
    closeRiff(indexChunksInUse());
}

AVIOutputFile::IndexOutcome AVIOutputFile::writeIndexes() {
    IndexOutcome out;
    int& dropped = out.dropped;
    for (int attempt = 0;; ++attempt) {
        const Snapshot before = snapshot();
        const int64_t start = before.position;
        try {
            placeIndexes();
            return out;
        } catch (const MyError& e) {
            restore(before);
            if (attempt + 1 == kIndexAttempts) {
                out.failure = e;
                break;
            }
            // The first failure may not repeat. After that, when the volume
            // has no room for them (another program filled the disk), the
            // indexes must fit where the file has already been written.
            if (attempt >= 1 && !file.hasRoomFor(start + indexBytesNeeded()))
                dropped += dropUntilIndexesFit(file.highWater(), attempt >= 2);
        }
    }
    // No index could be written: the last RIFF chunk ends with its data.
    out.written = false;
    if (riffs.openIndex() == 0) riff0Frames = videoStream->frameCount;
    riffs.close(file.position(), file.position());
    return out;
}

int AVIOutputFile::dropUntilIndexesFit(int64_t room, bool atLeastOne) {
    int dropped = 0;
    int64_t end = file.position();
    // Never below the checkpoint the header on disk shows, nor below what
    // the sizes on disk cover (a checkpoint whose switch failed stored them):
    // the chunks they name stay as they are, and indexes are written only
    // after them.
    const int32_t floor = std::max(setClaims[shownSet], sizesCover);
    while (chunks.count() > floor &&
           ((atLeastOne && dropped == 0) || end + indexBytesNeeded() > room)) {
        end = dropLastChunk();
        ++dropped;
    }
    // A RIFF chunk left without data goes too.
    if (dropped > 0 && riffs.openIndex() > 0 &&
        riffs.riff(riffs.openIndex()).firstEntry >= chunks.count())
        end = reopenPrevious();
    file.takeBackTo(end);
    if (dropped > 0) {
        runEnd = end;
        for (StreamRecord& r : streams) r.plan.forgetWrittenFrom(end);
        superseded.erase(std::remove_if(superseded.begin(), superseded.end(),
                                        [end](int64_t at) { return at >= end; }),
                         superseded.end());
        // The largest chunks may be among those dropped.
        streams[0].largestChunk = streams[1].largestChunk = 0;
        for (int32_t i = 0; i < chunks.count(); ++i) {
            const AVIIndexEntry e = chunks.at(i);
            streams[e.stream].largestChunk = std::max(streams[e.stream].largestChunk, e.size);
        }
    }
    return dropped;
}

int64_t AVIOutputFile::dropLastChunk() {
    const int32_t last = chunks.count() - 1;
    // A RIFF chunk left with no data chunk goes when the one before it loses
    // one: that one is open again, with what it was charged.
    while (riffs.openIndex() > 0 && riffs.riff(riffs.openIndex()).firstEntry > last)
        reopenPrevious();
    const AVIIndexEntry e = chunks.at(last);
    const int64_t at = offsetOf(last);
    if (!anchors.empty() && anchors.back().entry == last) anchors.pop_back();
    chunks.removeLast();
    streams[e.stream].plan.removeLast(e.size);
    riffs.charge(-chargeOf(e.size));
    // Each video chunk holds one frame, as the export job writes them.
    if (e.stream == 0 && videoStream->frameCount > 0) --videoStream->frameCount;
    if (e.stream == 1 && audioStream) audioStream->totalBytes -= e.size;
    return at;
}

void AVIOutputFile::writeFinalSizesAndHeaders() {
    // The sizes readers follow first, then the header that names what lies
    // in them (as at every checkpoint).
    retried([&] { commit(0, riffs.count() - 1); });
}
