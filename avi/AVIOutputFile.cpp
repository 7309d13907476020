#include "avi/AVIOutputFile.h"

#include "avi/FileApi.h"
#include "common/FormatFields.h"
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

constexpr int64_t k4GiB = int64_t(1) << 32;
// Slack kept above the data and the index estimate by the space check.
constexpr int64_t kSpaceMargin = 6166;
constexpr uint32_t kKeyFrameFlag = 0x10;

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

// OpenDML index headers.
constexpr int kSuperIndexHeaderBytes = 32;
constexpr int kSuperIndexEntryBytes = 16;
constexpr int kSuperIndexEntriesBytes =
    AVIOutputFile::kMaxStandardIndexChunks * kSuperIndexEntryBytes;
static_assert(kSuperIndexHeaderBytes + kSuperIndexEntriesBytes ==
                  8 + AVIOutputFile::kIndexSlotDataBytes,
              "a super index fills its placeholder exactly");
constexpr int kStandardIndexHeaderBytes = 32;
constexpr int kStandardIndexEntryBytes = 8;
constexpr int kIndexEntriesPerWrite = 64;
constexpr uint8_t kIndexOfIndexes = 0;
constexpr uint8_t kIndexOfChunks = 1;

[[noreturn]] void throwWin32(DWORD code) { throw MyWin32Error("%s: %%s", code, "AVIOutput"); }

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

} // namespace

AVIOutputFile::AVIOutputFile() : headerImage(new uint8_t[kHeaderImageBytes]()) {}

AVIOutputFile::~AVIOutputFile() {
    legacyIndex.reset();
    videoIndex.reset();
    audioIndex.reset();
    if (fileHandle) {
        // A job that did not finish: keep what was written, drop the growth.
        const FileApi& api = fileApi();
        LONG high = static_cast<LONG>(highWater >> 32);
        DWORD low = api.setFilePointer(fileHandle, static_cast<LONG>(highWater), &high, FILE_BEGIN);
        if (low != INVALID_SET_FILE_POINTER || api.getLastError() == NO_ERROR)
            api.setEndOfFile(fileHandle);
        api.closeHandle(fileHandle);
        fileHandle = nullptr;
    }
}

int AVIOutputFile::createStreams() {
    audioStream.reset(new (std::nothrow) AVIAudioOutputStream(*this));
    if (!audioStream) return 0;
    videoStream.reset(new (std::nothrow) AVIVideoOutputStream(*this));
    return videoStream ? 1 : 0;
}

// ---------------------------------------------------------------- header image

int32_t AVIOutputFile::writeHeader(const void* data, int32_t length) {
    const int64_t at = filePosition;
    if (length < 0 || at < 0 || at + length > kHeaderImageBytes)
        throw MyError("%s error: header data at %d (%d bytes) does not fit the %d-byte header "
                      "region",
                      "AVIOutput", static_cast<int>(at), static_cast<int>(length),
                      static_cast<int>(kHeaderImageBytes));
    if (length > 0) {
        if (data)
            std::memcpy(headerImage.get() + at, data, length);
        else
            std::memset(headerImage.get() + at, 0, length);
    }
    filePosition = at + length;
    if (filePosition > headerImageSize) headerImageSize = static_cast<int32_t>(filePosition);
    return static_cast<int32_t>(at);
}

int32_t AVIOutputFile::beginList(uint32_t listType) {
    uint8_t h[12];
    le::put32(h, 0, kLIST);
    le::put32(h, 4, 0);
    le::put32(h, 8, listType);
    return writeHeader(h, sizeof h);
}

int32_t AVIOutputFile::writeHeaderChunk(uint32_t chunkId, const void* data, int32_t length) {
    uint8_t h[8];
    le::put32(h, 0, chunkId);
    le::put32(h, 4, static_cast<uint32_t>(length));
    const int32_t at = writeHeader(h, sizeof h);
    writeHeader(data, length);
    if (length & 1) {
        const uint8_t pad = 0;
        writeHeader(&pad, 1);
    }
    return at;
}

void AVIOutputFile::endList(int32_t listOffset) {
    if (listOffset < 0 || listOffset + 8 > kHeaderImageBytes)
        throw MyError("%s error: list at %d lies outside the header region", "AVIOutput",
                      static_cast<int>(listOffset));
    le::put32(headerImage.get(), listOffset + 4,
              static_cast<uint32_t>(filePosition - listOffset - 8));
}

void AVIOutputFile::flushHeaderImage() {
    seekTo(0);
    writeRaw(headerImage.get(), static_cast<uint32_t>(headerImageSize));
}

// ------------------------------------------------------------------ file output

void AVIOutputFile::seekTo(int64_t offset) {
    const FileApi& api = fileApi();
    LONG high = static_cast<LONG>(offset >> 32);
    DWORD low = api.setFilePointer(fileHandle, static_cast<LONG>(offset), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER) {
        DWORD code = api.getLastError();
        if (code != NO_ERROR) throwWin32(code);
    }
    filePosition = offset;
}

int64_t AVIOutputFile::writeRaw(const void* data, uint32_t length) {
    const int64_t at = filePosition;
    if (length == 0) return at;
    const FileApi& api = fileApi();
    DWORD written = 0;
    BOOL ok = api.writeFile(fileHandle, data, length, &written, nullptr);
    if (!ok || written != length) {
        DWORD code = api.getLastError();
        // A short write that the system does not explain is a full disk.
        if (ok || code == NO_ERROR) code = ERROR_DISK_FULL;
        // Put the file pointer back where the bytes were meant to go, so the
        // next write (the indexes, at finalize) lands where it is counted.
        LONG high = static_cast<LONG>(at >> 32);
        api.setFilePointer(fileHandle, static_cast<LONG>(at), &high, FILE_BEGIN);
        throwWin32(code);
    }
    filePosition = at + length;
    if (filePosition > highWater) highWater = filePosition;
    return at;
}

bool AVIOutputFile::extendFileTo(int64_t size) {
    if (size < knownEnd) return true;
    const int64_t resume = filePosition;
    seekTo(size);
    const BOOL ok = fileApi().setEndOfFile(fileHandle);
    seekTo(resume);
    if (ok) knownEnd = size;
    return ok != FALSE;
}

void AVIOutputFile::takeBackTo(int64_t start) {
    try {
        seekTo(start);
    } catch (const MyError&) {
        filePosition = start;
    }
}

int64_t AVIOutputFile::writeData(const void* data, uint32_t length) {
    if (!extendFailed) {
        const int64_t end = filePosition + indexReserve + length;
        if (end > knownEnd - kGrowthStep) {
            // The next multiple of 8 MiB at or above end, plus one step.
            const int64_t target = (end + 2 * kGrowthStep - 1) & ~(kGrowthStep - 1);
            if (!extendFileTo(target)) extendFailed = true;
        }
    }
    return writeRaw(data, length);
}

// ----------------------------------------------------------------------- volume

std::optional<std::string> volumeRoot(const char* path) {
    constexpr size_t kMaxRoot = 260;
    if (!path) return std::nullopt;
    const char c = path[0];
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':')
        return std::string{c, ':', '\\'};
    if (path[0] != '\\' || path[1] != '\\') return std::nullopt;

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
    const std::optional<std::string> root = volumeRoot(path);
    char fsName[260] = {};
    if (!fileApi().getVolumeInformation(root ? root->c_str() : nullptr, nullptr, 0, nullptr,
                                        nullptr, nullptr, fsName, sizeof fsName))
        return false;
    auto upper = [](char ch) { return (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch; };
    return upper(fsName[0]) == 'F' && upper(fsName[1]) == 'A' && upper(fsName[2]) == 'T';
}

// ------------------------------------------------------------------------ _init

int AVIOutputFile::_init(const char* path, int width, int height, int /*hasVideo*/,
                         int hasAudio, int /*reserved*/, int interleaved) {
    if (initialized || fileHandle) return 0;
    fatVolume = isFatVolume(path);

    if (!hasAudio)
        audioStream.reset();
    else if (!audioStream)
        return 0;
    if (!videoStream) return 0;

    legacyIndex.reset(new (std::nothrow) AVIIndex);
    audioIndex.reset(new (std::nothrow) AVIIndex);
    videoIndex.reset(new (std::nothrow) AVIIndex);
    if (!legacyIndex || !audioIndex || !videoIndex) return 0;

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

    HANDLE h = fileApi().createFile(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr)
        throw MyError("AVIOutputFile::_init - error opening file");
    fileHandle = h;

    composeHeaderRegion();
    flushHeaderImage();
    beginRiff();

    const FileApi& api = fileApi();
    DWORD high = 0;
    DWORD low = api.getFileSize(fileHandle, &high);
    if (low == INVALID_FILE_SIZE && api.getLastError() != NO_ERROR)
        knownEnd = 0;
    else
        knownEnd = (static_cast<int64_t>(high) << 32) | low;

    initialized = true;
    return 1;
}

void AVIOutputFile::composeHeaderRegion() {
    filePosition = 0;
    uint8_t riff[12];
    le::put32(riff, 0, kRIFF);
    le::put32(riff, 4, 0);
    le::put32(riff, 8, le::fourcc("AVI "));
    writeHeader(riff, sizeof riff);

    const int32_t hdrl = beginList(le::fourcc("hdrl"));
    avihOffset = writeHeaderChunk(le::fourcc("avih"), mainHeader, sizeof mainHeader);

    const int32_t videoStrl = beginList(le::fourcc("strl"));
    videoStrhOffset = writeHeaderChunk(le::fourcc("strh"), videoStream->header, 56);
    writeHeaderChunk(le::fourcc("strf"), videoStream->format.get(), videoStream->formatSize);
    videoIndexSlot = writeHeaderChunk(kJUNK, nullptr, kIndexSlotDataBytes);
    endList(videoStrl);
    le::put32(videoStream->header, strh::kSuggestedBufferSize, 0);

    if (audioStream) {
        const int32_t audioStrl = beginList(le::fourcc("strl"));
        audioStrhOffset = writeHeaderChunk(le::fourcc("strh"), audioStream->header, 56);
        audioStrfOffset = writeHeaderChunk(le::fourcc("strf"), audioStream->format.get(),
                                           audioStream->formatSize);
        audioStrfSize = audioStream->formatSize;
        audioIndexSlot = writeHeaderChunk(kJUNK, nullptr, kIndexSlotDataBytes);
        endList(audioStrl);
        le::put32(audioStream->header, strh::kSuggestedBufferSize, 0);
    }

    const int32_t odml = beginList(le::fourcc("odml"));
    dmlhOffset = writeHeaderChunk(le::fourcc("dmlh"), nullptr, kDmlhBytes);
    endList(odml);
    endList(hdrl);

    // Pad so that the first "movi" list starts on a 2,048-byte boundary.
    const int n = static_cast<int>((kHeaderPaddingAlign -
                                    (filePosition + 8) % kHeaderPaddingAlign) %
                                   kHeaderPaddingAlign);
    if (n > 0) {
        char padding[kHeaderPaddingAlign] = {};
        if (n > kPaddingTextThreshold)
            std::snprintf(padding, n, "AVI OpenDML koriSpool plugin %s", "release");
        writeHeaderChunk(kJUNK, padding, n);
    }
}

// ------------------------------------------------------------------ RIFF chunks

void AVIOutputFile::beginRiff() {
    if (riffCount >= kMaxRiffChunks) throwRiffCount();
    const int64_t at = filePosition;
    uint8_t h[24];
    uint32_t bytes;
    if (riffCount > 0) {
        le::put32(h, 0, kRIFF);
        le::put32(h, 4, static_cast<uint32_t>(kRiffByteLimit));
        le::put32(h, 8, le::fourcc("AVIX"));
        le::put32(h, 12, kLIST);
        le::put32(h, 16, static_cast<uint32_t>(kRiffByteLimit));
        le::put32(h, 20, le::fourcc("movi"));
        bytes = 24;
    } else {
        le::put32(h, 0, kLIST);
        le::put32(h, 4, 0x7FFFFFFF);
        le::put32(h, 8, le::fourcc("movi"));
        bytes = 12;
    }
    try {
        writeData(h, bytes);
    } catch (const MyError&) {
        // Not begun: the file goes on from the end of the previous one.
        takeBackTo(at);
        throw;
    }
    riffOffset[riffCount] = riffCount > 0 ? at : 0;
    moviOffset[riffCount] = filePosition - 12;
    riffOpen = true;
}

void AVIOutputFile::closeRiff() {
    moviSize[riffCount] = filePosition - moviOffset[riffCount] - 8;
    if (riffCount == 0) {
        le::put32(mainHeader, kAvihTotalFrames, static_cast<uint32_t>(videoStream->frameCount));
        writeLegacyIndex();
    }
    riffSize[riffCount] = filePosition - riffOffset[riffCount] - 8;
    ++riffCount;
    riffBytes = 0;
    riffOpen = false;
}

// ------------------------------------------------------------------- writeChunk

void AVIOutputFile::writeChunk(uint32_t chunkId, uint32_t flags, const void* data,
                               uint32_t size) {
    if (!initialized) throw MyError("%s error: no file is open for writing", "AVIOutput");
    if (!riffOpen) {
        if (riffCount >= kMaxRiffChunks) throwRiffCount();
        throw MyError("%s error: no RIFF chunk is open for data", "AVIOutput");
    }

    const int s = streamOf(chunkId);
    const int64_t charge = int64_t(size) + (size & 1) + 16;
    // A chunk that no RIFF chunk can hold; its size would also collide with
    // the index's key-frame bit.
    if (charge > kRiffByteLimit)
        throw MyError("%s error: a chunk of %u bytes is too large for a RIFF chunk",
                      "AVIOutput", static_cast<unsigned>(size));
    const bool split = riffBytes + charge > kRiffByteLimit;
    const int64_t pos = filePosition + (split ? 24 : 0);

    const int32_t gap = static_cast<int32_t>(static_cast<uint32_t>(pos) -
                                             static_cast<uint32_t>(lastChunkPos[s]));
    if (gap > maxChunkGap[s]) maxChunkGap[s] = gap;
    ++chunkCount[s];
    updateIndexReserve();

    const int64_t need = (int64_t(indexReserve) + size + pos + kSpaceMargin) & ~int64_t(0x7FF);
    if (fatVolume && need >= k4GiB)
        throw MyError("Out of file space: Files cannot exceed 4 gigabytes on a FAT32 partition.");
    if (!extendFileTo(need)) throw MyError("Not enough disk space to write additional data.");

    lastChunkPos[s] = pos;
    if (split) {
        closeRiff();
        beginRiff();
    }

    const int64_t chunkStart = filePosition;
    const int64_t position = chunkStart - (moviOffset[0] + 8);
    const bool keyFrame = (flags & kKeyFrameFlag) != 0;
    AVIIndex& streamIndex = s == 1 ? *audioIndex : *videoIndex;
    bool inStreamIndex = false;
    bool inLegacyIndex = false;
    try {
        uint8_t h[8];
        le::put32(h, 0, chunkId);
        le::put32(h, 4, size);
        writeData(h, sizeof h);

        AVIOutputStream* stream = s == 1 ? static_cast<AVIOutputStream*>(audioStream.get())
                                         : static_cast<AVIOutputStream*>(videoStream.get());
        if (stream && size > le::u32(stream->header, strh::kSuggestedBufferSize))
            le::put32(stream->header, strh::kSuggestedBufferSize, size);

        if (!streamIndex.add(chunkId, position, size, keyFrame))
            throw MyError(s == 1 ? "%s error: couldn't add audio chunk to index"
                                 : "%s error: couldn't add video chunk to index",
                          "AVIOutput");
        inStreamIndex = true;
        if (legacyIndex) {
            if (!legacyIndex->add(chunkId, position, size, keyFrame))
                throw MyError("%s error: couldn't add chunk to index", "AVIOutput");
            inLegacyIndex = true;
        }

        writeData(data, size);
        if (size & 1) {
            const uint8_t pad = 0;
            writeData(&pad, 1);
        }
    } catch (const MyError&) {
        // Take the chunk back so that finalize indexes and sizes only whole
        // chunks and writes the indexes where this one began.
        if (inStreamIndex) streamIndex.removeLast();
        if (inLegacyIndex) legacyIndex->removeLast();
        takeBackTo(chunkStart);
        throw;
    }
    riffBytes += charge;
}

void AVIOutputFile::updateIndexReserve() {
    int64_t indexChunks = 0;
    for (int t = 0; t < 2; ++t) {
        if (maxChunkGap[t] == 0) continue;
        const int64_t perChunk =
            std::min<int64_t>(k4GiB / static_cast<uint32_t>(maxChunkGap[t]),
                              kMaxStandardIndexEntries);
        indexChunks += (chunkCount[t] + perChunk - 1) / perChunk;
    }
    indexReserve = static_cast<int32_t>(32 * indexChunks +
                                        16 * (int64_t(chunkCount[0]) + chunkCount[1]) + 8);
}

// ---------------------------------------------------------------------- indexes

void AVIOutputFile::writeLegacyIndex() {
    if (!legacyIndex) return;
    if (!legacyIndex->buildLegacyArray()) throw MyMemoryError();
    const uint32_t bytes =
        static_cast<uint32_t>(legacyIndex->arrayCount()) * AVIIndex::kLegacyRecordBytes;
    uint8_t h[8];
    le::put32(h, 0, le::fourcc("idx1"));
    le::put32(h, 4, bytes);
    const int64_t start = filePosition;
    try {
        writeData(h, sizeof h);
        writeData(legacyIndex->legacyArray(), bytes);
    } catch (const MyError&) {
        // Closing RIFF 0 is tried again by finalize, which must not find
        // half an index counted in the "movi" list.
        takeBackTo(start);
        throw;
    }
    legacyIndex.reset();
}

bool AVIOutputFile::fitsStandardIndexChunk(int64_t basePosition, int64_t position) const {
    // dwOffset is stored relative to the base in 32 bits.
    return position - basePosition + moviOffset[0] + 16 < k4GiB;
}

int AVIOutputFile::writeStandardIndexChunk(uint8_t* superEntry, const AVIIndexEntry* entries,
                                           int count, uint32_t chunkId, uint32_t sampleSize) {
    const int64_t base = entries[0].position;
    int d = 1;
    while (d < count && fitsStandardIndexChunk(base, entries[d].position)) ++d;

    if (riffBytes + 8 * int64_t(d) + 32 > kRiffByteLimit && !indexesInLastRiff &&
        riffCount + 1 < kMaxRiffChunks) {
        closeRiff();
        beginRiff();
    }

    uint64_t dataBytes = 0;
    for (int i = 0; i < d; ++i) dataBytes += entries[i].size & AVIIndex::kSizeMask;
    le::put64(superEntry, 0, static_cast<uint64_t>(filePosition));
    le::put32(superEntry, 8, static_cast<uint32_t>(32 + 8 * d));
    le::put32(superEntry, 12,
              sampleSize == 0 ? static_cast<uint32_t>(d)
                              : static_cast<uint32_t>(dataBytes / sampleSize));

    uint8_t h[kStandardIndexHeaderBytes];
    le::put32(h, 0, indexChunkId(chunkId));
    le::put32(h, 4, static_cast<uint32_t>(24 + 8 * d));
    le::put16(h, 8, 2);
    le::put8(h, 10, 0);
    le::put8(h, 11, kIndexOfChunks);
    le::put32(h, 12, static_cast<uint32_t>(d));
    le::put32(h, 16, chunkId);
    le::put64(h, 20, static_cast<uint64_t>(base));
    le::put32(h, 28, 0);
    writeData(h, sizeof h);

    uint8_t group[kIndexEntriesPerWrite * kStandardIndexEntryBytes];
    for (int i = 0; i < d; i += kIndexEntriesPerWrite) {
        const int m = std::min(kIndexEntriesPerWrite, d - i);
        for (int j = 0; j < m; ++j) {
            const AVIIndexEntry& e = entries[i + j];
            le::put32(group, j * 8,
                      static_cast<uint32_t>(e.position - base + moviOffset[0] + 16));
            le::put32(group, j * 8 + 4, e.size);
        }
        writeData(group, static_cast<uint32_t>(m * kStandardIndexEntryBytes));
    }
    return d;
}

int AVIOutputFile::standardIndexCapacity(const AVIIndexEntry* entries, int n) const {
    // The largest group size, from 3,072 down, for which every group counted
    // from the stream's first chunk fits one index chunk. How far a chunk
    // reaches is found by bisection, so each trial costs n / capacity steps.
    auto reach = [&](int first) {
        const AVIIndexEntry* end = std::partition_point(
            entries + first, entries + n, [&](const AVIIndexEntry& e) {
                return fitsStandardIndexChunk(entries[first].position, e.position);
            });
        return static_cast<int>(end - (entries + first));
    };
    int capacity = kMaxStandardIndexEntries;
    for (; capacity > 1; --capacity) {
        bool fits = true;
        for (int first = 0; first < n && fits; first += capacity)
            fits = reach(first) >= std::min(capacity, n - first);
        if (fits) break;
    }
    return capacity;
}

int AVIOutputFile::buildSuperIndex(AVIIndex* index, uint8_t* superHeader, uint8_t* superEntries,
                                   bool isAudio) {
    if (!index || index->entryCount() == 0) return 0;
    if (isAudio && !audioStream) return 0;
    if (!index->buildStandardArray()) throw MyMemoryError();
    const int n = index->arrayCount();
    const AVIIndexEntry* entries = index->standardArray();
    std::memset(superEntries, 0, kSuperIndexEntriesBytes);

    const uint32_t chunkId = isAudio ? AVIAudioOutputStream::kChunkId : videoStream->chunkId;
    const uint32_t sampleSize =
        le::u32(isAudio ? audioStream->header : videoStream->header, strh::kSampleSize);
    const int capacity = standardIndexCapacity(entries, n);

    auto fillHeader = [&](int count) {
        le::put32(superHeader, 0, le::fourcc("indx"));
        le::put32(superHeader, 4, kIndexSlotDataBytes);
        le::put16(superHeader, 8, 4);
        le::put8(superHeader, 10, 0);
        le::put8(superHeader, 11, kIndexOfIndexes);
        le::put32(superHeader, 12, static_cast<uint32_t>(count));
        le::put32(superHeader, 16, chunkId);
        le::put32(superHeader, 20, 0);
        le::put32(superHeader, 24, 0);
        le::put32(superHeader, 28, 0);
    };

    int count = 0;
    for (int i = 0; i < n;) {
        if (count == kMaxStandardIndexChunks) {
            // The super index stays usable for the chunks it does cover.
            fillHeader(count);
            throw MyError("Maximum number of extended AVI indices exceeded (%d)\n",
                          kMaxStandardIndexChunks);
        }
        i += writeStandardIndexChunk(superEntries + kSuperIndexEntryBytes * count, entries + i,
                                     std::min(n - i, capacity), chunkId, sampleSize);
        ++count;
    }
    fillHeader(count);
    return count;
}

// --------------------------------------------------------------------- finalize

int AVIOutputFile::finalize() {
    if (!initialized) return 1;
    if (videoStream && !videoStream->completeHeader()) return 0;
    if (audioStream && !audioStream->completeHeader()) return 0;
    // One attempt: whatever happens below, no chunk is taken any more.
    initialized = false;

    // With no RIFF chunk open (the RIFF count ran out, or beginning one
    // failed), the last one is taken back for the index chunks, which are not
    // charged to it and fit below 2 GiB.
    // RIFF 0 is never taken back: its "idx1" already closes it, and a file
    // of one RIFF chunk has no index chunks.
    const bool riffLimitReached = riffCount >= kMaxRiffChunks;
    if (!riffOpen && riffCount > 1) {
        --riffCount;
        indexesInLastRiff = true;
        riffOpen = true;
    }

    uint8_t videoSuperHeader[kSuperIndexHeaderBytes] = {};
    uint8_t videoSuperEntries[kSuperIndexEntriesBytes] = {};
    uint8_t audioSuperHeader[kSuperIndexHeaderBytes] = {};
    uint8_t audioSuperEntries[kSuperIndexEntriesBytes] = {};
    // An index that outgrew its limits: the file is completed with the part
    // that could be written, then the error is raised.
    std::optional<MyError> deferred;
    if (riffOpen && riffCount >= 1) {
        auto build = [&](AVIIndex* index, uint8_t* header, uint8_t* entries, bool isAudio) {
            try {
                buildSuperIndex(index, header, entries, isAudio);
            } catch (const MyWin32Error&) {
                throw;
            } catch (const MyError& e) {
                if (!deferred) deferred.emplace(e);
            }
        };
        build(videoIndex.get(), videoSuperHeader, videoSuperEntries, false);
        build(audioIndex.get(), audioSuperHeader, audioSuperEntries, true);
    }

    if (riffOpen) closeRiff();
    fileApi().setEndOfFile(fileHandle);

    auto rewrite = [&](int32_t chunkOffset, const void* data, int32_t length) {
        filePosition = chunkOffset + 8;
        writeHeader(data, length);
    };
    le::put32(mainHeader, kAvihSuggestedBufferSize,
              le::u32(videoStream->header, strh::kSuggestedBufferSize));
    rewrite(avihOffset, mainHeader, sizeof mainHeader);
    rewrite(videoStrhOffset, videoStream->header, 56);
    if (audioStream) {
        rewrite(audioStrhOffset, audioStream->header, 56);
        // Only a format of the size composed at _init fits its chunk.
        if (audioStream->format && audioStream->formatSize == audioStrfSize)
            rewrite(audioStrfOffset, audioStream->format.get(), audioStrfSize);
    }
    rewrite(dmlhOffset, videoStream->header + strh::kLength, 4);

    if (riffCount > 1) {
        // A stream without chunks keeps its "JUNK" placeholder.
        auto placeSuperIndex = [&](int32_t slot, const uint8_t* header, const uint8_t* entries) {
            if (le::u32(header, 0) != le::fourcc("indx")) return;
            filePosition = slot;
            writeHeader(header, kSuperIndexHeaderBytes);
            writeHeader(entries, kSuperIndexEntriesBytes);
        };
        placeSuperIndex(videoIndexSlot, videoSuperHeader, videoSuperEntries);
        if (audioStream) placeSuperIndex(audioIndexSlot, audioSuperHeader, audioSuperEntries);
    }
    flushHeaderImage();

    for (int i = 0; i < riffCount; ++i) {
        uint8_t v[4];
        seekTo(riffOffset[i] + 4);
        le::put32(v, 0, static_cast<uint32_t>(riffSize[i]));
        writeRaw(v, 4);
        seekTo(moviOffset[i] + 4);
        le::put32(v, 0, static_cast<uint32_t>(moviSize[i]));
        writeRaw(v, 4);
    }

    const BOOL closed = fileApi().closeHandle(fileHandle);
    fileHandle = nullptr;
    if (!closed) throw MyError("AVIOutputFile::finalize() - File closing failed");
    if (riffLimitReached) throwRiffCount();
    if (deferred) throw *deferred;
    return 1;
}
