// The catalogue side of VideoSequenceCompressor: every installed VCM video
// codec opened once for compression, with the input layouts it accepts.
#include "video/VideoSequenceCompressor.h"

#include "common/LittleEndian.h"
#include "video/CodecState.h"
#include "video/FrameLayouts.h"

#include <cstring>
#include <new>
#include <stdexcept>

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

VideoCodecEntry entryFor(HIC hic, const ICINFO& info) {
    VideoCodecEntry entry;
    entry.hic = hic;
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

int occurrenceIn(const std::vector<VideoCodecEntry>& list, size_t index) {
    int n = 0;
    for (size_t i = 0; i < index; ++i)
        if (list[i].fccHandler == list[index].fccHandler) ++n;
    return n;
}

int indexIn(const std::vector<VideoCodecEntry>& list, uint32_t fccHandler, int occurrence) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].fccHandler == fccHandler && occurrence-- == 0) return static_cast<int>(i);
    return -1;
}

// The user's states of a codec found again, as long as the codec still
// keeps a state of their size.
void keepStates(const std::vector<VideoCodecEntry>& previous, std::vector<VideoCodecEntry>& current) {
    for (size_t i = 0; i < current.size(); ++i) {
        const int old = indexIn(previous, current[i].fccHandler, occurrenceIn(current, i));
        if (old >= 0 && previous[static_cast<size_t>(old)].stateSize == current[i].stateSize)
            current[i].setStatesOf(previous[static_cast<size_t>(old)]);
    }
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

bool VideoSequenceCompressor::enumerateCodecs() {
    std::vector<VideoCodecEntry> previous = std::move(allCodecs);
    closeAll(previous);
    allCodecs.clear();
    ICINFO info = {};
    info.dwSize = sizeof info;
    for (DWORD i = 0; ICInfo(ICTYPE_VIDEO, i, &info); ++i) {
        HIC hic = ICOpen(info.fccType, info.fccHandler, ICMODE_COMPRESS);
        if (hic) {
            if (info.fccType != ICTYPE_VIDEO) {
                ICClose(hic);
            } else {
                // Overwrites the record: the FourCC the codec itself reports
                // may differ in letter case from its registry name.
                ICGetInfo(hic, &info, sizeof info);
                VideoCodecEntry entry = entryFor(hic, info);
                readInitialState(hic, entry);
                allCodecs.push_back(std::move(entry));
            }
        }
        std::memset(&info, 0, sizeof info);
        info.dwSize = sizeof info;
    }
    keepStates(previous, allCodecs);
    return filterCodecs(640, 480);
}

// A closed codec cannot be asked; it keeps the layouts it accepted last.
bool VideoSequenceCompressor::filterCodecs(int32_t width, int32_t height) {
    usableCodecs.clear();
    usableSources.clear();
    for (size_t i = 0; i < allCodecs.size(); ++i) {
        VideoCodecEntry& entry = allCodecs[i];
        if (entry.hic) entry.layouts = layoutMask(entry.hic, width, height);
        if (!entry.layouts) continue;
        usableCodecs.push_back(entry);
        usableSources.push_back(i);
    }
    return true;
}

bool VideoSequenceCompressor::findCodec(uint32_t fccHandler, int* index) const {
    for (size_t i = 0; i < usableCodecs.size(); ++i) {
        if (usableCodecs[i].fccHandler == fccHandler) {
            if (index) *index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

VideoCodecEntry& VideoSequenceCompressor::codecAt(int index) {
    if (index < 0) throw std::out_of_range("codecAt: negative index");
    return usableCodecs.at(static_cast<size_t>(index));
}

// The handles are closed once, and a second shutdown closes nothing again.
bool VideoSequenceCompressor::closeCodecs() {
    closeAll(allCodecs);
    for (VideoCodecEntry& copy : usableCodecs) copy.hic = nullptr;
    return true;
}

int VideoSequenceCompressor::occurrenceOf(size_t entry) const {
    return entry < allCodecs.size() ? occurrenceIn(allCodecs, entry) : -1;
}

int VideoSequenceCompressor::entryOf(uint32_t fccHandler, int occurrence) const {
    return indexIn(allCodecs, fccHandler, occurrence);
}

int VideoSequenceCompressor::sourceOfUsable(size_t row) const {
    if (row >= usableSources.size() || row >= usableCodecs.size()) return -1;
    return static_cast<int>(usableSources[row]);
}

int VideoSequenceCompressor::usableRowOf(int entry) const {
    for (size_t row = 0; row < usableSources.size() && row < usableCodecs.size(); ++row)
        if (static_cast<int>(usableSources[row]) == entry) return static_cast<int>(row);
    return -1;
}

void VideoSequenceCompressor::refreshUsable() {
    for (size_t row = 0; row < usableCodecs.size(); ++row) {
        const int source = sourceOfUsable(row);
        if (source >= 0 && static_cast<size_t>(source) < allCodecs.size())
            usableCodecs[row] = allCodecs[static_cast<size_t>(source)];
    }
}
