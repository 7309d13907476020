// The catalogue side of VideoSequenceCompressor: every installed VCM video
// codec opened once for compression, with the input layouts it accepts.
#include "video/VideoSequenceCompressor.h"

#include "common/LittleEndian.h"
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
// passes. A codec without state answers 0 or an error code.
void readInitialState(HIC hic, VideoCodecEntry& entry) {
    LRESULT n = ICSendMessage(hic, ICM_GETSTATE, 0, 0);
    if (n <= 0) return;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(n)]());
    if (!buffer) return;
    ICSendMessage(hic, ICM_GETSTATE, reinterpret_cast<DWORD_PTR>(buffer.get()), static_cast<DWORD_PTR>(n));
    entry.setSinglePassState(buffer.get(), static_cast<int32_t>(n));
    entry.setFirstPassState(buffer.get(), static_cast<int32_t>(n));
    entry.setSecondPassState(buffer.get(), static_cast<int32_t>(n));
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
    return filterCodecs(640, 480);
}

bool VideoSequenceCompressor::filterCodecs(int32_t width, int32_t height) {
    usableCodecs.clear();
    for (VideoCodecEntry& entry : allCodecs) {
        entry.layouts = layoutMask(entry.hic, width, height);
        if (entry.layouts) usableCodecs.push_back(entry);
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

// The handles are closed once; the entries forget them, so that a second
// shutdown does not close them again and no later message goes to a handle
// value the VCM may since have given to another codec.
bool VideoSequenceCompressor::closeCodecs() {
    for (VideoCodecEntry& entry : allCodecs) {
        if (!entry.hic) continue;
        HIC closed = entry.hic;
        ICClose(closed);
        for (VideoCodecEntry& copy : usableCodecs)
            if (copy.hic == closed) copy.hic = nullptr;
        entry.hic = nullptr;
    }
    return true;
}
