// The settings blob: the output selection and every codec's saved states in
// the byte form the host keeps between runs.
//
//   0  tag 0x00106600      4  total size        8  video FourCC
//  12  audio driver id    16  N                20  N audio format bytes
//  20+N  M                24+N  M codec records: FourCC, S, then three
//                                 states of S bytes each
//
// All words little-endian, no padding.
#include "video/SettingsBlob.h"

#include "common/FormatFields.h"
#include "common/LittleEndian.h"

#include <windows.h>
#include <mmreg.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

uint8_t* allocateBlob(size_t bytes) { return new (std::nothrow) uint8_t[bytes]; }
void releaseBlob(uint8_t* bytes) { delete[] bytes; }

constexpr size_t kTagOffset = 0;
constexpr size_t kSizeOffset = 4;
constexpr size_t kFourccOffset = 8;
constexpr size_t kDriverOffset = 12;
constexpr size_t kAudioSizeOffset = 16;
constexpr size_t kHeaderBytes = 20;     // tag, size, FourCC, driver, N
constexpr size_t kCountBytes = 4;       // M
constexpr size_t kRecordHeaderBytes = 8; // FourCC, S
constexpr uint64_t kMaxBlob = 0x7FFFFFFF;

uint32_t storedStateSize(const VideoCodecEntry& entry) {
    return entry.stateSize > 0 ? static_cast<uint32_t>(entry.stateSize) : 0;
}

uint64_t recordBytes(uint64_t stateSize) { return kRecordHeaderBytes + 3 * stateSize; }

uint64_t blobBytes(const std::vector<uint8_t>& audioFormat, const std::vector<const VideoCodecEntry*>& codecs) {
    uint64_t total = kHeaderBytes + audioFormat.size() + kCountBytes;
    for (const VideoCodecEntry* entry : codecs) total += recordBytes(storedStateSize(*entry));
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

// A format's cbSize counts the extra bytes after its WAVEFORMATEX, and the
// ACM copies that many of a non-PCM format when it opens a stream: they must
// all be among the format's bytes. The ACM ignores cbSize for PCM. A format
// too short to hold a WAVEFORMATEX is never handed to the ACM (the job
// refuses it), so its fields are not read here.
bool extraBytesInside(const uint8_t* format, uint64_t n) {
    if (n < wfx::kBytes || le::u16(format, wfx::kFormatTag) == WAVE_FORMAT_PCM) return true;
    return wfx::kBytes + le::u16(format, wfx::kCbSize) <= n;
}

// Walks the whole blob before anything is applied: every count must leave its
// bytes inside the size given. Nothing is read at or past size.
bool wellFormed(const uint8_t* blob, uint32_t size) {
    const uint64_t n = le::u32(blob, kAudioSizeOffset);
    uint64_t off = kHeaderBytes + n;
    if (off + kCountBytes > size) return false;
    if (!extraBytesInside(blob + kHeaderBytes, n)) return false;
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

// A record applies only while the codec still keeps a state of that size.
bool stateSizeMatches(const VideoCodecEntry& entry, uint32_t size) {
    if (!entry.hic) return false;
    LRESULT now = ICSendMessage(entry.hic, ICM_GETSTATE, 0, 0);
    return static_cast<int64_t>(now) == static_cast<int64_t>(size);
}

// Records of one FourCC pair with its entries in order. The blob is written
// from the usable entries, so those come first; a codec that accepts no
// layout now follows, for a record written while it was usable.
struct RecordPairing {
    CodecCatalogue& codecs;
    std::vector<std::pair<uint32_t, int>> seen;  // FourCC, records so far

    VideoCodecEntry* next(uint32_t fourcc) {
        int occurrence = 0;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == fourcc; });
        if (it == seen.end())
            seen.emplace_back(fourcc, 1);
        else
            occurrence = it->second++;
        const std::vector<size_t> order = SettingsBlobHolder::recordEntries(codecs, fourcc);
        if (static_cast<size_t>(occurrence) >= order.size()) return nullptr;
        return &codecs.entry(order[static_cast<size_t>(occurrence)]);
    }
};

void applyCodecRecord(const uint8_t* record, RecordPairing& pairing) {
    const uint32_t fourcc = le::u32(record, 0);
    const uint32_t size = le::u32(record, 4);
    VideoCodecEntry* entry = pairing.next(fourcc);
    if (!entry || !stateSizeMatches(*entry, size)) return;
    const uint8_t* states = record + kRecordHeaderBytes;
    entry->setStates(states, states + size, states + 2 * static_cast<size_t>(size), static_cast<int32_t>(size));
}

} // namespace

settingsblob::Allocate settingsblob::allocate = allocateBlob;
settingsblob::Release settingsblob::release = releaseBlob;

SettingsBlobHolder::SettingsBlobHolder() : slot(TlsAlloc()) {}

SettingsBlobHolder::~SettingsBlobHolder() {
    blobs.clear();
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
}

SettingsBlobHolder::Blob* SettingsBlobHolder::threadBlob() const {
    const DWORD self = GetCurrentThreadId();
    Blob* mine = slot != TLS_OUT_OF_INDEXES ? static_cast<Blob*>(TlsGetValue(slot)) : nullptr;
    for (const std::unique_ptr<Blob>& b : blobs) {
        if (slot != TLS_OUT_OF_INDEXES ? b.get() == mine : b->thread == self) return b.get();
    }
    return nullptr;
}

const uint8_t* SettingsBlobHolder::data() const {
    const Blob* mine = threadBlob();
    return mine ? mine->bytes : nullptr;
}

uint32_t SettingsBlobHolder::size() const {
    const Blob* mine = threadBlob();
    return mine ? mine->size : 0;
}

std::vector<size_t> SettingsBlobHolder::recordEntries(const CodecCatalogue& catalogue, uint32_t fourcc) {
    const std::vector<VideoCodecEntry>& codecs = catalogue.allCodecs();
    std::vector<size_t> order;
    for (bool usable : {true, false})
        for (size_t i = 0; i < codecs.size(); ++i)
            if (codecs[i].fccHandler == fourcc && (codecs[i].layouts != 0) == usable) order.push_back(i);
    return order;
}

bool SettingsBlobHolder::buildSettings(const uint8_t** blobOut, uint32_t* sizeOut, uint32_t videoFourcc,
                                       uint32_t audioDriverId, const std::vector<uint8_t>& audioFormat,
                                       const CodecCatalogue& catalogue) {
    *blobOut = nullptr;
    *sizeOut = 0;

    // The blob handed out last stays as it is until a new one is complete.
    const std::vector<const VideoCodecEntry*> codecs = catalogue.usableCodecs();
    const uint64_t total = blobBytes(audioFormat, codecs);
    if (total > kMaxBlob) return false;
    std::unique_ptr<Blob> fresh(new (std::nothrow) Blob);
    if (!fresh) return false;
    fresh->release = settingsblob::release;
    fresh->bytes = settingsblob::allocate(static_cast<size_t>(total));
    if (!fresh->bytes) return false;
    fresh->thread = GetCurrentThreadId();
    fresh->size = static_cast<uint32_t>(total);

    uint8_t* p = fresh->bytes;
    le::put32(p, kTagOffset, kTag);
    le::put32(p, kSizeOffset, static_cast<uint32_t>(total));
    le::put32(p, kFourccOffset, videoFourcc);
    le::put32(p, kDriverOffset, audioDriverId);
    le::put32(p, kAudioSizeOffset, static_cast<uint32_t>(audioFormat.size()));
    size_t off = kHeaderBytes;
    if (!audioFormat.empty()) std::memcpy(p + off, audioFormat.data(), audioFormat.size());
    off += audioFormat.size();
    le::put32(p, off, static_cast<uint32_t>(codecs.size()));
    off += kCountBytes;
    for (const VideoCodecEntry* entry : codecs) off += putCodecRecord(p + off, *entry);

    *blobOut = fresh->bytes;
    *sizeOut = fresh->size;
    keepThreadBlob(std::move(fresh));
    return true;
}

// The thread's new blob takes the place of its last one, which ends now.
void SettingsBlobHolder::keepThreadBlob(std::unique_ptr<Blob> fresh) {
    Blob* const replaced = threadBlob();
    Blob* const kept = fresh.get();
    if (replaced) {
        for (std::unique_ptr<Blob>& b : blobs)
            if (b.get() == replaced) b = std::move(fresh);
    } else {
        blobs.push_back(std::move(fresh));
    }
    if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, kept);
}

bool SettingsBlobHolder::applySettings(const uint8_t* source, uint32_t size, uint32_t* videoFourcc,
                                       uint32_t* audioDriverId, std::vector<uint8_t>& audioFormat,
                                       CodecCatalogue& codecs) {
    // The smallest blob is the header and a record count of 0.
    if (!source || size < kHeaderBytes + kCountBytes) return false;
    if (le::u32(source, kTagOffset) != kTag || le::u32(source, kSizeOffset) != size) return false;
    if (!wellFormed(source, size)) return false;

    *videoFourcc = le::u32(source, kFourccOffset);
    *audioDriverId = le::u32(source, kDriverOffset);
    const size_t n = le::u32(source, kAudioSizeOffset);
    audioFormat.assign(source + kHeaderBytes, source + kHeaderBytes + n);

    size_t off = kHeaderBytes + n;
    const uint32_t m = le::u32(source, off);
    off += kCountBytes;
    RecordPairing pairing{codecs, {}};
    for (uint32_t i = 0; i < m; ++i) {
        applyCodecRecord(source + off, pairing);
        off += static_cast<size_t>(recordBytes(le::u32(source, off + 4)));
    }
    return true;
}
