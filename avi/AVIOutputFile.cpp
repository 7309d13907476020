#include "avi/AVIOutputFile.h"

#include "avi/RiffChunk.h"
#include "common/FormatFields.h"
#include "common/LittleEndian.h"
#include "errors/MyError.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kRIFF = le::fourcc("RIFF");
constexpr uint32_t kLIST = le::fourcc("LIST");
constexpr uint32_t kJUNK = le::fourcc("JUNK");
constexpr uint32_t kMovi = le::fourcc("movi");

constexpr int64_t k4GiB = int64_t(1) << 32;
// Slack kept above the data and the index estimate by the space check.
constexpr int64_t kSpaceMargin = 6166;
// The space check asks for sizes in whole 2 KiB.
constexpr int64_t kSpaceGranule = 0x800;
constexpr uint32_t kKeyFrameFlag = 0x10;
// The largest RIFF size that readers with signed 32-bit sizes accept.
constexpr int64_t kLargestRiffSize = 0x7FFFFFFF;

// "RIFF", size, "AVIX", then "LIST", size, "movi".
constexpr uint32_t kAvixHeaderBytes = 24;
// RIFF 0's "movi" list is begun with this size, every later list and RIFF
// chunk with the byte limit, until finalize stores the real ones.
constexpr uint32_t kFirstMoviPlaceholder = 0x7FFFFFFF;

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
constexpr uint32_t kIdx1KeyFrame = 0x10;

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

[[noreturn]] void throwRiffCount() {
    throw MyError("%s: Exceeded maximum RIFF count (%d)", "AVIOutput",
                  AVIOutputFile::kMaxRiffChunks);
}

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

// Every failure of these final writes is tried once more: they land on bytes
// the file already has, and a readable file depends on each of them.
template <typename Step>
void retriedOnce(Step step) {
    try {
        step();
    } catch (const MyError&) {
        step();
    }
}

// The data chunks in write order with the file offset of each one's id,
// derived from the sizes before it and the start of its RIFF chunk.
class ChunkWalk {
public:
    ChunkWalk(const AVIIndex& chunks, const RiffLayout& riffs)
        : chunks(chunks), riffs(riffs), at(riffs.dataStart(0)) {}

    // The next chunk of the stream (of either stream when -1); false after
    // the last.
    bool next(int stream, AVIIndexEntry& entry, int64_t& offset) {
        while (i < chunks.count()) {
            while (r + 1 < riffs.count() && riffs.riff(r + 1).firstEntry <= i)
                at = riffs.dataStart(++r);
            entry = chunks.at(i++);
            offset = at;
            at += chunkBytes(entry.size);
            if (stream < 0 || entry.stream == stream) return true;
        }
        return false;
    }

private:
    const AVIIndex& chunks;
    const RiffLayout& riffs;
    int32_t i = 0;
    int r = 0;
    int64_t at;
};

}  // namespace

struct AVIOutputFile::SuperIndexes {
    uint8_t slot[2][kSuperIndexBytes] = {};
    bool present[2] = {};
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
    const uint8_t* vh = videoStream->header;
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
    if (!file.create(path)) throw MyError("AVIOutputFile::_init - error opening file");
    file.writeRaw(header.bytes(), static_cast<uint32_t>(header.size()));
    beginRiff();
    file.learnSize();
    // A file without a single data chunk still ends with its "idx1".
    Placement empty;
    empty.position = file.position();
    empty.indexBytes = legacyIndexBytes(0);
    checkRoomFor(empty, 0);

    streamChunkId[0] = videoStream->chunkId;
    streamChunkId[1] = audioStream ? AVIAudioOutputStream::kChunkId : 0;
    for (StandardIndexPlan& plan : plans) plan.reset(riffs.riff(0).moviOffset, indexCapacity);
    state = State::Writing;
    return 1;
}

void AVIOutputFile::composeHeaderRegion() {
    header.setPosition(0);
    uint8_t riff[12];
    le::put32(riff, 0, kRIFF);
    le::put32(riff, 4, 0);
    le::put32(riff, 8, le::fourcc("AVI "));
    header.writeHeader(riff, sizeof riff);

    const int32_t hdrl = header.beginList(le::fourcc("hdrl"));
    avihOffset = header.writeHeaderChunk(le::fourcc("avih"), mainHeader, sizeof mainHeader);

    const int32_t videoStrl = header.beginList(le::fourcc("strl"));
    videoStrhOffset =
        header.writeHeaderChunk(le::fourcc("strh"), videoStream->header, strh::kBytes);
    header.writeHeaderChunk(le::fourcc("strf"), videoStream->format.get(), videoStream->formatSize);
    videoIndexSlot = header.writeHeaderChunk(kJUNK, nullptr, kIndexSlotDataBytes);
    header.endList(videoStrl);
    le::put32(videoStream->header, strh::kSuggestedBufferSize, 0);

    if (audioStream) {
        const int32_t audioStrl = header.beginList(le::fourcc("strl"));
        audioStrhOffset =
            header.writeHeaderChunk(le::fourcc("strh"), audioStream->header, strh::kBytes);
        audioStrfOffset = header.writeHeaderChunk(le::fourcc("strf"), audioStream->format.get(),
                                                  audioStream->formatSize);
        audioStrfSize = audioStream->formatSize;
        audioIndexSlot = header.writeHeaderChunk(kJUNK, nullptr, kIndexSlotDataBytes);
        header.endList(audioStrl);
        le::put32(audioStream->header, strh::kSuggestedBufferSize, 0);
    }

    const int32_t odml = header.beginList(le::fourcc("odml"));
    dmlhOffset = header.writeHeaderChunk(le::fourcc("dmlh"), nullptr, kDmlhBytes);
    header.endList(odml);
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
    const int i = riffs.count();
    if (i >= kMaxRiffChunks) throwRiffCount();
    const int64_t at = file.position();
    try {
        if (i > 0) {
            uint8_t* h = file.append(kAvixHeaderBytes);
            le::put32(h, 0, kRIFF);
            le::put32(h, 4, static_cast<uint32_t>(kRiffByteLimit));
            le::put32(h, 8, le::fourcc("AVIX"));
            le::put32(h, 12, kLIST);
            le::put32(h, 16, static_cast<uint32_t>(kRiffByteLimit));
            le::put32(h, 20, kMovi);
            file.flush();
            riffs.begin(at, at + kAvixHeaderBytes - RiffLayout::kMoviHeaderBytes, chunks.count());
        } else {
            uint8_t* h = file.append(RiffLayout::kMoviHeaderBytes);
            le::put32(h, 0, kLIST);
            le::put32(h, 4, kFirstMoviPlaceholder);
            le::put32(h, 8, kMovi);
            file.flush();
            riffs.begin(0, at, chunks.count());
        }
    } catch (const MyError&) {
        file.takeBackTo(at);
        throw;
    }
}

void AVIOutputFile::closeRiff() {
    const int64_t moviEnd = file.position();
    if (riffs.openIndex() == 0) {
        le::put32(mainHeader, kAvihTotalFrames, static_cast<uint32_t>(videoStream->frameCount));
        writeLegacyIndex();
    }
    riffs.close(moviEnd, file.position());
}

void AVIOutputFile::beginNextRiff() {
    // Closing RIFF 0 writes its "idx1"; if any of it or of the next RIFF
    // header fails, the open RIFF chunk stays open as it was.
    const RiffLayout before = riffs;
    const int64_t start = file.position();
    try {
        closeRiff();
        beginRiff();
    } catch (const MyError&) {
        riffs = before;
        file.takeBackTo(start);
        throw;
    }
}

// ------------------------------------------------------------------- writeChunk

void AVIOutputFile::writeChunk(uint32_t chunkId, uint32_t flags, const void* data, uint32_t size) {
    if (state != State::Writing)
        throw MyError("%s error: no file is open for writing", "AVIOutput");
    const int s = streamOf(chunkId);
    // Each stream's chunks share the id its indexes carry.
    if (chunkId != streamChunkId[s]) {
        char id[5] = {};
        le::put32(id, 0, chunkId);
        throw MyError("%s error: chunk id %.4s belongs to no stream of the file", "AVIOutput", id);
    }
    const int64_t charge = chargeOf(size);
    // A chunk that no RIFF chunk can hold; its size would also collide with
    // the index's key-frame bit.
    if (charge > kRiffByteLimit)
        throw MyError("%s error: a chunk of %u bytes is too large for a RIFF chunk", "AVIOutput",
                      static_cast<unsigned>(size));

    const Placement at = placeChunk(s, size, charge);
    checkRoomFor(at, size);
    if (!chunks.reserveOne())
        throw MyError(s == 1 ? "%s error: couldn't add audio chunk to index"
                             : "%s error: couldn't add video chunk to index",
                      "AVIOutput");
    if (at.split) beginNextRiff();

    const int64_t start = file.position();
    try {
        file.writeChunk(chunkId, data, size);
    } catch (const MyError&) {
        // Taken back whole, so that finalize indexes and sizes only whole
        // chunks and writes the indexes where this one began.
        file.takeBackTo(start);
        throw;
    }

    chunks.add(s, size, (flags & kKeyFrameFlag) != 0);
    plans[s].add(start - (riffs.riff(0).moviOffset + kChunkHeaderBytes), size);
    riffs.charge(charge);
    AVIOutputStream* stream = s == 1 ? static_cast<AVIOutputStream*>(audioStream.get())
                                     : static_cast<AVIOutputStream*>(videoStream.get());
    if (size > le::u32(stream->header, strh::kSuggestedBufferSize))
        le::put32(stream->header, strh::kSuggestedBufferSize, size);
}

int64_t AVIOutputFile::riff0SizeWith(uint32_t size) const {
    // RIFF 0 ends with "idx1", which its charges do not count.
    return file.position() + size + (size & 1) + legacyIndexBytes(chunks.count() + 1);
}

AVIOutputFile::Placement AVIOutputFile::placeChunk(int s, uint32_t size, int64_t charge) const {
    Placement p;
    const int open = riffs.openIndex();
    p.split = !riffs.fits(charge) || (open == 0 && riff0SizeWith(size) > kLargestRiffSize);
    if (p.split && riffs.isLast()) throwRiffCount();
    // A chunk that begins the next RIFF chunk lands after the headers of that
    // one, and after RIFF 0's "idx1" when it closes RIFF 0.
    p.position = file.position();
    if (p.split)
        p.position += (open == 0 ? legacyIndexBytes(chunks.count()) : 0) + kAvixHeaderBytes;

    const int64_t position = p.position - (riffs.riff(0).moviOffset + kChunkHeaderBytes);
    const StandardIndexPlan& plan = plans[s];
    if (!plan.canIndex(position))
        throw MyError("Maximum number of extended AVI indices exceeded (%d)\n",
                      kMaxStandardIndexChunks);

    const int riff = p.split ? open + 1 : open;
    if (riff == 0) {
        p.indexBytes = legacyIndexBytes(chunks.count() + 1);
        return p;
    }
    // With more than one RIFF chunk the file ends with the standard index
    // chunks of both streams, in the last RIFF chunk and, when they do not
    // fit there, in further ones.
    const bool begins = plan.beginsIndexChunk(position);
    const uint64_t lastEntries =
        begins ? 1 : uint64_t(plan.indexChunk(plan.indexChunkCount() - 1).entries) + 1;
    const int64_t largest =
        std::max({plans[0].largestIndexChunkBytes(), plans[1].largestIndexChunkBytes(),
                  StandardIndexPlan::indexChunkBytes(lastEntries)});
    const int64_t bytes = plans[0].indexBytes() + plans[1].indexBytes() + kStandardIndexEntryBytes +
                          (begins ? kStandardIndexHeaderBytes : 0);
    const int indexChunks =
        plans[0].indexChunkCount() + plans[1].indexChunkCount() + (begins ? 1 : 0);
    const int64_t charged = (p.split ? 0 : riffs.charged()) + charge;
    // Placing index chunks one after another wastes less than one of them at
    // the end of each RIFF chunk but the last; so they fit when this holds.
    const int spare = kMaxRiffChunks - 1 - riff;
    if (bytes + spare * largest > (kRiffByteLimit - charged) + spare * kRiffByteLimit)
        throwRiffCount();
    p.indexBytes = bytes + int64_t(kAvixHeaderBytes) * std::min(indexChunks, spare);
    return p;
}

void AVIOutputFile::checkRoomFor(const Placement& at, uint32_t size) {
    file.setIndexReserve(at.indexBytes);
    const int64_t need = (at.indexBytes + size + at.position + kSpaceMargin) & ~(kSpaceGranule - 1);
    if (fatVolume && need >= k4GiB)
        throw MyError("Out of file space: Files cannot exceed 4 gigabytes on a FAT32 partition.");
    if (!file.extendFileTo(need)) throw MyError("Not enough disk space to write additional data.");
}

// ---------------------------------------------------------------------- indexes

void AVIOutputFile::writeLegacyIndex() {
    // Every chunk recorded lies in RIFF 0 while it is open.
    uint8_t* h = file.append(kLegacyHeaderBytes);
    le::put32(h, 0, le::fourcc("idx1"));
    le::put32(h, 4, static_cast<uint32_t>(kLegacyRecordBytes * chunks.count()));
    const int64_t base = riffs.riff(0).moviOffset + kChunkHeaderBytes;
    ChunkWalk walk(chunks, riffs);
    AVIIndexEntry e;
    int64_t offset = 0;
    while (walk.next(-1, e, offset)) {
        uint8_t* r = file.append(kLegacyRecordBytes);
        le::put32(r, 0, streamChunkId[e.stream]);
        le::put32(r, 4, e.keyFrame ? kIdx1KeyFrame : 0);
        le::put32(r, 8, static_cast<uint32_t>(offset - base));
        le::put32(r, 12, e.size);
    }
    file.flush();
}

void AVIOutputFile::writeStandardIndexes(SuperIndexes& super) {
    const int64_t movi0 = riffs.riff(0).moviOffset;
    for (int s = 0; s < 2; ++s) {
        const StandardIndexPlan& plan = plans[s];
        if (plan.indexChunkCount() == 0) continue;
        const uint32_t chunkId = streamChunkId[s];
        const AVIOutputStream& stream = s == 1 ? static_cast<const AVIOutputStream&>(*audioStream)
                                               : static_cast<const AVIOutputStream&>(*videoStream);
        const uint32_t sampleSize = le::u32(stream.header, strh::kSampleSize);
        uint8_t* slot = super.slot[s];
        std::memset(slot, 0, kSuperIndexBytes);

        ChunkWalk walk(chunks, riffs);
        for (int g = 0; g < plan.indexChunkCount(); ++g) {
            const StandardIndexPlan::IndexChunk& c = plan.indexChunk(g);
            const int64_t bytes = StandardIndexPlan::indexChunkBytes(c.entries);
            if (!riffs.fits(bytes)) {
                closeRiff();
                beginRiff();
            }
            uint8_t* entry = slot + kSuperIndexHeaderBytes + kSuperIndexEntryBytes * g;
            le::put64(entry, 0, static_cast<uint64_t>(file.position()));
            le::put32(entry, 8, static_cast<uint32_t>(bytes));
            le::put32(
                entry, 12,
                sampleSize == 0 ? c.entries : static_cast<uint32_t>(c.dataBytes / sampleSize));

            uint8_t* h = file.append(kStandardIndexHeaderBytes);
            le::put32(h, 0, indexChunkId(chunkId));
            le::put32(h, 4, static_cast<uint32_t>(bytes - kChunkHeaderBytes));
            le::put16(h, 8, kStandardIndexLongsPerEntry);
            le::put8(h, 10, 0);
            le::put8(h, 11, kIndexOfChunks);
            le::put32(h, 12, c.entries);
            le::put32(h, 16, chunkId);
            le::put64(h, 20, static_cast<uint64_t>(c.base));
            le::put32(h, 28, 0);
            AVIIndexEntry e;
            int64_t offset = 0;
            for (uint32_t k = 0; k < c.entries; ++k) {
                // B + dwOffset is the chunk's data: 8 bytes past its id.
                const bool found = walk.next(s, e, offset);
                const int64_t position = offset - (movi0 + kChunkHeaderBytes);
                // Never an index that points elsewhere than the plan.
                if (!found || (k == 0 && position != c.base))
                    throw MyError("%s error: couldn't find the chunks of index chunk %d",
                                  "AVIOutput", g);
                uint8_t* x = file.append(kStandardIndexEntryBytes);
                le::put32(x, 0,
                          static_cast<uint32_t>(position - c.base + movi0 + 2 * kChunkHeaderBytes));
                le::put32(x, 4, e.size | (e.keyFrame ? 0 : AVIIndex::kNotKeyFrame));
            }
            riffs.charge(bytes);
        }
        file.flush();

        le::put32(slot, 0, le::fourcc("indx"));
        le::put32(slot, 4, kIndexSlotDataBytes);
        le::put16(slot, 8, kSuperIndexLongsPerEntry);
        le::put8(slot, 10, 0);
        le::put8(slot, 11, kIndexOfIndexes);
        le::put32(slot, 12, static_cast<uint32_t>(plan.indexChunkCount()));
        le::put32(slot, 16, chunkId);
        super.present[s] = true;
    }
}

int AVIOutputFile::spilledRiffs() const {
    // The further RIFF chunks that placing the index chunks one after another
    // begins.
    int64_t charged = riffs.charged();
    int spilled = 0;
    for (const StandardIndexPlan& plan : plans) {
        for (int g = 0; g < plan.indexChunkCount(); ++g) {
            const int64_t bytes = StandardIndexPlan::indexChunkBytes(plan.indexChunk(g).entries);
            if (charged + bytes > kRiffByteLimit) {
                ++spilled;
                charged = 0;
            }
            charged += bytes;
        }
    }
    return spilled;
}

int64_t AVIOutputFile::indexBytesNeeded() const {
    if (riffs.openIndex() == 0) return legacyIndexBytes(chunks.count());
    return plans[0].indexBytes() + plans[1].indexBytes() +
           int64_t(kAvixHeaderBytes) * spilledRiffs();
}

// --------------------------------------------------------------------- finalize

int AVIOutputFile::finalize() {
    if (state == State::Constructed || state == State::Finished) return 1;
    if (state == State::Failed) return 0;
    // Whatever happens below, finalize runs once; only a complete run
    // counts as done.
    state = State::Failed;
    if (!completeHeaders()) return 0;

    SuperIndexes super;
    std::optional<MyError> indexFailure;
    const int dropped = writeIndexes(super, indexFailure);
    // What the file had grown beyond its end goes.
    if (!file.cutAtPosition()) file.cutAtPosition();
    writeFinalHeaders(super);

    if (!file.close()) throw MyError("AVIOutputFile::finalize() - File closing failed");
    if (indexFailure) throw *indexFailure;
    if (dropped > 0)
        throw MyError(
            "%s: Not enough disk space to index all data: the last %d chunks were dropped",
            "AVIOutput", dropped);
    state = State::Finished;
    return 1;
}

bool AVIOutputFile::completeHeaders() {
    if (videoStream && !videoStream->completeHeader()) return false;
    if (audioStream && !audioStream->completeHeader()) return false;
    return true;
}

void AVIOutputFile::placeIndexes(SuperIndexes& super) {
    super.present[0] = super.present[1] = false;
    if (riffs.openIndex() > 0) writeStandardIndexes(super);
    closeRiff();
}

int AVIOutputFile::writeIndexes(SuperIndexes& super, std::optional<MyError>& failure) {
    int dropped = 0;
    for (int attempt = 0;; ++attempt) {
        const RiffLayout before = riffs;
        const int64_t start = file.position();
        try {
            placeIndexes(super);
            return dropped;
        } catch (const MyError& e) {
            riffs = before;
            file.takeBackTo(start);
            if (attempt + 1 == kIndexAttempts) {
                failure.emplace(e);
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
    super.present[0] = super.present[1] = false;
    if (riffs.openIndex() == 0)
        le::put32(mainHeader, kAvihTotalFrames, static_cast<uint32_t>(videoStream->frameCount));
    riffs.close(file.position(), file.position());
    return dropped;
}

int AVIOutputFile::dropUntilIndexesFit(int64_t room, bool atLeastOne) {
    int dropped = 0;
    int64_t end = file.position();
    while (chunks.count() > 0 &&
           ((atLeastOne && dropped == 0) || end + indexBytesNeeded() > room)) {
        end = dropLastChunk(end);
        ++dropped;
    }
    file.takeBackTo(end);
    if (dropped > 0) completeHeaders();
    return dropped;
}

int64_t AVIOutputFile::dropLastChunk(int64_t dataEnd) {
    const int32_t last = chunks.count() - 1;
    // A RIFF chunk left with no data chunk goes when the one before it loses
    // one: that one is open again, with what it was charged.
    while (riffs.openIndex() > 0 && riffs.riff(riffs.openIndex()).firstEntry > last) {
        const int r = riffs.openIndex() - 1;
        int64_t charged = 0;
        for (int32_t i = riffs.riff(r).firstEntry; i <= last; ++i)
            charged += chargeOf(chunks.at(i).size);
        dataEnd = riffs.riff(r).moviEnd;
        riffs.reopen(r, charged);
    }
    const AVIIndexEntry e = chunks.at(last);
    chunks.removeLast();
    plans[e.stream].removeLast(e.size);
    riffs.charge(-chargeOf(e.size));
    // Each video chunk holds one frame, as the export job writes them.
    if (e.stream == 0 && videoStream->frameCount > 0) --videoStream->frameCount;
    if (e.stream == 1 && audioStream) audioStream->totalBytes -= e.size;
    return dataEnd - chunkBytes(e.size);
}

void AVIOutputFile::writeFinalHeaders(const SuperIndexes& super) {
    le::put32(mainHeader, kAvihSuggestedBufferSize,
              le::u32(videoStream->header, strh::kSuggestedBufferSize));
    header.rewrite(avihOffset + kChunkHeaderBytes, mainHeader, sizeof mainHeader);
    header.rewrite(videoStrhOffset + kChunkHeaderBytes, videoStream->header, strh::kBytes);
    if (audioStream) {
        header.rewrite(audioStrhOffset + kChunkHeaderBytes, audioStream->header, strh::kBytes);
        // Only a format of the size composed at _init fits its chunk.
        if (audioStream->format && audioStream->formatSize == audioStrfSize)
            header.rewrite(audioStrfOffset + kChunkHeaderBytes, audioStream->format.get(),
                           audioStrfSize);
    }
    header.rewrite(dmlhOffset + kChunkHeaderBytes, videoStream->header + strh::kLength, 4);
    // A stream without index chunks keeps its "JUNK" placeholder.
    if (riffs.count() > 1) {
        if (super.present[0]) header.rewrite(videoIndexSlot, super.slot[0], kSuperIndexBytes);
        if (super.present[1] && audioStream)
            header.rewrite(audioIndexSlot, super.slot[1], kSuperIndexBytes);
    }
    uint8_t v[4];
    le::put32(v, 0, riffs.riffSize(0));
    header.rewrite(kSizeField, v, sizeof v);

    retriedOnce([&] {
        file.seekTo(0);
        file.writeRaw(header.bytes(), static_cast<uint32_t>(header.size()));
    });
    for (int i = 0; i < riffs.count(); ++i) {
        auto store = [&](int64_t at, uint32_t size) {
            retriedOnce([&] {
                uint8_t b[4];
                le::put32(b, 0, size);
                file.seekTo(at + kSizeField);
                file.writeRaw(b, sizeof b);
            });
        };
        if (i > 0) store(riffs.riff(i).offset, riffs.riffSize(i));
        store(riffs.riff(i).moviOffset, riffs.moviSize(i));
    }
}
