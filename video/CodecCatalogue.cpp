// Every installed VCM video codec opened once for compression, with the
// input layouts it accepts.
#include "video/CodecCatalogue.h"

#include "video/CodecState.h"
#include "video/FrameLayouts.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

static_assert(sizeof(ICINFO) == 568, "ICINFO as the VCM fills it");
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER as the VCM reads it");

namespace {

template <size_t N, size_t M>
void copyName(wchar_t (&dst)[N], const WCHAR (&src)[M]) {
    size_t n = 0;
    while (n + 1 < N && n < M && src[n]) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = 0;
}

VideoCodecEntry entryFor(HIC hic, uint32_t installedHandler, const ICINFO& info) {
    VideoCodecEntry entry;
    entry.hic = hic;
    entry.installedHandler = installedHandler;
    entry.fccHandler = info.fccHandler;
    copyName(entry.name, info.szName);
    copyName(entry.description, info.szDescription);
    copyName(entry.driver, info.szDriver);
    return entry;
}

// The codec's state as it stands, taken as the starting point of all three
// passes. A codec whose state does not fit in memory is listed without one.
void readInitialState(HIC hic, VideoCodecEntry& entry) {
    try {
        const CodecState state = readCodecState(hic);
        if (state.bytes) entry.setStates(state.bytes.get(), state.bytes.get(), state.bytes.get(), state.size);
    } catch (const std::bad_alloc&) {
    }
}

// Every handle once; the entries forget them, so that no later message goes
// to a handle value the VCM may since have given to another codec.
void closeAll(std::vector<VideoCodecEntry>& entries) {
    for (VideoCodecEntry& entry : entries) {
        if (entry.hic) ICClose(entry.hic);
        entry.hic = nullptr;
    }
}

// Each earlier entry's index among the current ones: the codec installed
// under the same handler (the Drivers32 name, which no two codecs share,
// while their own FourCCs may be alike). The user's states of a codec found
// again stay, as long as the codec still keeps a state of their size.
std::vector<int> findAgain(const std::vector<VideoCodecEntry>& previous, std::vector<VideoCodecEntry>& current) {
    std::vector<int> now(previous.size(), -1);
    for (size_t old = 0; old < previous.size(); ++old) {
        for (size_t i = 0; i < current.size(); ++i) {
            if (current[i].installedHandler != previous[old].installedHandler) continue;
            now[old] = static_cast<int>(i);
            if (previous[old].stateSize == current[i].stateSize) current[i].setStatesOf(previous[old]);
            break;
        }
    }
    return now;
}

bool acceptsInput(HIC hic, BITMAPINFOHEADER& header, WORD bitCount, DWORD compression) {
    header.biBitCount = bitCount;
    header.biCompression = compression;
    return ICSendMessage(hic, ICM_COMPRESS_QUERY, reinterpret_cast<DWORD_PTR>(&header), 0) == ICERR_OK;
}

uint32_t layoutMask(HIC hic, int32_t width, int32_t height) {
    if (!hic) return 0;
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    uint32_t mask = 0;
    for (const FrameLayout& l : kFrameLayouts)
        if (acceptsInput(hic, header, l.bitCount, l.compression)) mask |= static_cast<uint32_t>(l.layout);
    return mask;
}

} // namespace

CodecCatalogue::~CodecCatalogue() { closeAll(entries); }

CodecCatalogue::CodecCatalogue(CodecCatalogue&& other) noexcept
    : entries(std::move(other.entries)), usable(std::move(other.usable)) {
    other.entries.clear();
    other.usable.clear();
}

CodecCatalogue& CodecCatalogue::operator=(CodecCatalogue&& other) noexcept {
    if (this == &other) return *this;
    closeAll(entries);
    entries = std::move(other.entries);
    usable = std::move(other.usable);
    other.entries.clear();
    other.usable.clear();
    return *this;
}

std::vector<int> CodecCatalogue::enumerateCodecs() {
    std::vector<VideoCodecEntry> previous = std::move(entries);
    closeAll(previous);
    entries.clear();
    ICINFO info = {};
    info.dwSize = sizeof info;
    for (DWORD i = 0; ICInfo(ICTYPE_VIDEO, i, &info); ++i) {
        HIC hic = ICOpen(info.fccType, info.fccHandler, ICMODE_COMPRESS);
        if (hic) {
            if (info.fccType != ICTYPE_VIDEO) {
                ICClose(hic);
            } else {
                const uint32_t installed = info.fccHandler;
                // Overwrites the record: the FourCC the codec itself reports
                // may differ in letter case from its registry name.
                ICGetInfo(hic, &info, sizeof info);
                VideoCodecEntry entry = entryFor(hic, installed, info);
                readInitialState(hic, entry);
                entries.push_back(std::move(entry));
            }
        }
        std::memset(&info, 0, sizeof info);
        info.dwSize = sizeof info;
    }
    std::vector<int> now = findAgain(previous, entries);
    filterCodecs(640, 480);
    return now;
}

void CodecCatalogue::filterCodecs(int32_t width, int32_t height) {
    usable.clear();
    for (size_t i = 0; i < entries.size(); ++i) {
        VideoCodecEntry& entry = entries[i];
        if (entry.hic) entry.layouts = layoutMask(entry.hic, width, height);
        if (entry.layouts) usable.push_back(i);
    }
}

void CodecCatalogue::closeCodecs() { closeAll(entries); }

void CodecCatalogue::abandonHandles() {
    for (VideoCodecEntry& entry : entries) entry.hic = nullptr;
}

const VideoCodecEntry& CodecCatalogue::codecAt(int row) const {
    const int index = entryOfRow(row);
    if (index < 0) throw std::out_of_range("codecAt: no usable row " + std::to_string(row));
    return entries[static_cast<size_t>(index)];
}

int CodecCatalogue::entryOfRow(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= usable.size()) return -1;
    return static_cast<int>(usable[static_cast<size_t>(row)]);
}

int CodecCatalogue::rowOfEntry(int entry) const {
    for (size_t row = 0; row < usable.size(); ++row)
        if (static_cast<int>(usable[row]) == entry) return static_cast<int>(row);
    return -1;
}

bool CodecCatalogue::findCodec(uint32_t fccHandler, int* row) const {
    for (size_t r = 0; r < usable.size(); ++r) {
        if (entries[usable[r]].fccHandler == fccHandler) {
            if (row) *row = static_cast<int>(r);
            return true;
        }
    }
    return false;
}

std::vector<const VideoCodecEntry*> CodecCatalogue::usableCodecs() const {
    std::vector<const VideoCodecEntry*> out;
    out.reserve(usable.size());
    for (size_t index : usable) out.push_back(&entries[index]);
    return out;
}
