// The settings blob: the output selection and every codec's saved states in
// the byte form the host keeps between runs.
//
//   0  tag 0x00106600      4  total size        8  video FourCC
//  12  audio driver id    16  N                20  N audio format bytes
//  20+N  M                24+N  M codec records: FourCC, S, then three
//                                 states of S bytes each
//
// All words little-endian, no padding.
#include "video/OutputSelection.h"

#include "common/LittleEndian.h"

#include <cstring>
#include <new>

namespace {

constexpr size_t kHeaderBytes = 20;     // tag, size, FourCC, driver, N
constexpr size_t kCountBytes = 4;       // M
constexpr size_t kRecordHeaderBytes = 8; // FourCC, S
constexpr uint64_t kMaxBlob = 0x7FFFFFFF;

uint32_t storedStateSize(const VideoCodecEntry& entry) {
    return entry.stateSize > 0 ? static_cast<uint32_t>(entry.stateSize) : 0;
}

uint64_t recordBytes(uint64_t stateSize) { return kRecordHeaderBytes + 3 * stateSize; }

uint64_t blobBytes(const std::vector<uint8_t>& audioFormat, const std::vector<VideoCodecEntry>& codecs) {
    uint64_t total = kHeaderBytes + audioFormat.size() + kCountBytes;
    for (const VideoCodecEntry& entry : codecs) total += recordBytes(storedStateSize(entry));
    return total;
}

// A state the entry does not hold is written as zeros of the shared length.
size_t putState(uint8_t* at, const uint8_t* state, uint32_t size) {
    if (state)
        std::memcpy(at, state, size);
    else
        std::memset(at, 0, size);
    return size;
}

size_t putCodecRecord(uint8_t* at, const VideoCodecEntry& entry) {
    const uint32_t size = storedStateSize(entry);
    le::put32(at, 0, entry.fccHandler);
    le::put32(at, 4, size);
    size_t off = kRecordHeaderBytes;
    off += putState(at + off, entry.singlePassState.get(), size);
    off += putState(at + off, entry.firstPassState.get(), size);
    off += putState(at + off, entry.secondPassState.get(), size);
    return off;
}

// Walks the whole blob before anything is applied: every count must leave its
// bytes inside the size given. Nothing is read at or past size.
bool wellFormed(const uint8_t* blob, uint32_t size) {
    const uint64_t n = le::u32(blob, 16);
    uint64_t off = kHeaderBytes + n;
    if (off + kCountBytes > size) return false;
    const uint64_t m = le::u32(blob, static_cast<size_t>(off));
    off += kCountBytes;
    if (m > (size - off) / kRecordHeaderBytes) return false;
    for (uint64_t i = 0; i < m; ++i) {
        if (off + kRecordHeaderBytes > size) return false;
        const uint64_t s = le::u32(blob, static_cast<size_t>(off + 4));
        if (s > static_cast<uint64_t>(INT32_MAX)) return false;
        off += recordBytes(s);
        if (off > size) return false;
    }
    return true;
}

VideoCodecEntry* firstWithFourcc(std::vector<VideoCodecEntry>& codecs, uint32_t fourcc) {
    for (VideoCodecEntry& entry : codecs)
        if (entry.fccHandler == fourcc) return &entry;
    return nullptr;
}

// A record applies only while the codec still keeps a state of that size.
bool stateSizeMatches(const VideoCodecEntry& entry, uint32_t size) {
    if (!entry.hic) return false;
    LRESULT now = ICSendMessage(entry.hic, ICM_GETSTATE, 0, 0);
    return static_cast<int64_t>(now) == static_cast<int64_t>(size);
}

void applyCodecRecord(const uint8_t* record, std::vector<VideoCodecEntry>& codecs) {
    const uint32_t fourcc = le::u32(record, 0);
    const uint32_t size = le::u32(record, 4);
    VideoCodecEntry* entry = firstWithFourcc(codecs, fourcc);
    if (!entry || !stateSizeMatches(*entry, size)) return;
    const uint8_t* states = record + kRecordHeaderBytes;
    const int32_t n = static_cast<int32_t>(size);
    entry->setSinglePassState(states, n);
    entry->setFirstPassState(states + size, n);
    entry->setSecondPassState(states + 2 * static_cast<size_t>(size), n);
}

} // namespace

bool SettingsBlobHolder::buildSettings(const uint8_t** blobOut, uint32_t* sizeOut, uint32_t videoFourcc,
                                       uint32_t audioDriverId, const std::vector<uint8_t>& audioFormat,
                                       const std::vector<VideoCodecEntry>& codecs) {
    *blobOut = nullptr;
    *sizeOut = 0;
    blob.reset();
    blobSize = 0;

    const uint64_t total = blobBytes(audioFormat, codecs);
    if (total > kMaxBlob) return true;
    blob.reset(new (std::nothrow) uint8_t[static_cast<size_t>(total)]);
    if (!blob) return true;

    uint8_t* p = blob.get();
    le::put32(p, 0, kTag);
    le::put32(p, 4, static_cast<uint32_t>(total));
    le::put32(p, 8, videoFourcc);
    le::put32(p, 12, audioDriverId);
    le::put32(p, 16, static_cast<uint32_t>(audioFormat.size()));
    size_t off = kHeaderBytes;
    if (!audioFormat.empty()) std::memcpy(p + off, audioFormat.data(), audioFormat.size());
    off += audioFormat.size();
    le::put32(p, off, static_cast<uint32_t>(codecs.size()));
    off += kCountBytes;
    for (const VideoCodecEntry& entry : codecs) off += putCodecRecord(p + off, entry);

    blobSize = static_cast<uint32_t>(total);
    *blobOut = blob.get();
    *sizeOut = blobSize;
    return true;
}

bool SettingsBlobHolder::applySettings(const uint8_t* source, uint32_t size, uint32_t* videoFourcc,
                                       uint32_t* audioDriverId, std::vector<uint8_t>& audioFormat,
                                       std::vector<VideoCodecEntry>& codecs) {
    // The smallest blob is the header and a record count of 0.
    if (!source || size < kHeaderBytes + kCountBytes) return false;
    if (le::u32(source, 0) != kTag || le::u32(source, 4) != size) return false;
    if (!wellFormed(source, size)) return false;

    *videoFourcc = le::u32(source, 8);
    *audioDriverId = le::u32(source, 12);
    const size_t n = le::u32(source, 16);
    audioFormat.assign(source + kHeaderBytes, source + kHeaderBytes + n);

    size_t off = kHeaderBytes + n;
    const uint32_t m = le::u32(source, off);
    off += kCountBytes;
    for (uint32_t i = 0; i < m; ++i) {
        applyCodecRecord(source + off, codecs);
        off += static_cast<size_t>(recordBytes(le::u32(source, off + 4)));
    }
    return true;
}
