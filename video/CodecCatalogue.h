// The video codec catalogue: every installed VCM video codec opened once for
// compression (allCodecs), each with the input layouts it accepts at the
// listing size and its three saved states, and the rows the host and the
// dialog see (the codecs that accept a layout, in the order of allCodecs).
// A usable row names its allCodecs entry; no entry is copied. The catalogue
// owns the handles of its entries and closes them at its end.
#pragma once

#include "video/VideoCodecEntry.h"

#include <cstdint>
#include <vector>

class CodecCatalogue {
public:
    CodecCatalogue() = default;
    // Closes the handles still open (an unload without a shutdown).
    ~CodecCatalogue();
    CodecCatalogue(const CodecCatalogue&) = delete;
    CodecCatalogue& operator=(const CodecCatalogue&) = delete;
    // A catalogue moved from is empty; its handles go with the entries. The
    // catalogue moved to closes its own handles first.
    CodecCatalogue(CodecCatalogue&& other) noexcept;
    CodecCatalogue& operator=(CodecCatalogue&& other) noexcept;

    // Closes the handles of an earlier enumeration, opens every installed
    // codec again and refilters at 640 x 480. A codec is found again by the
    // handler it is installed under; one found again keeps its states while
    // their size is still the codec's. The answer gives for each entry of
    // the earlier list its index now, or -1 for a codec no longer installed.
    std::vector<int> enumerateCodecs();
    // Asks every open codec which layouts it accepts at this size and
    // rebuilds the usable rows. A closed codec keeps the layouts it
    // accepted last.
    void filterCodecs(int32_t width, int32_t height);
    // Closes every handle once; the entries forget them and stay listed.
    void closeCodecs();
    // Forgets every handle without closing it: at the process's end the
    // codecs' DLLs may have been detached already, and the system reclaims
    // what they held.
    void abandonHandles();

    const std::vector<VideoCodecEntry>& allCodecs() const { return entries; }
    VideoCodecEntry& entry(size_t index) { return entries.at(index); }
    const VideoCodecEntry& entry(size_t index) const { return entries.at(index); }

    size_t usableCount() const { return usable.size(); }
    // The entry of a usable row; throws std::out_of_range outside the rows.
    const VideoCodecEntry& codecAt(int row) const;
    // The allCodecs index of a usable row, or -1 outside the rows.
    int entryOfRow(int row) const;
    // The usable row of an allCodecs entry, or -1 when it is not usable.
    int rowOfEntry(int entry) const;
    // The first usable row of that FourCC.
    bool findCodec(uint32_t fccHandler, int* row) const;
    // The entries of the usable rows, in row order: what the host's listing
    // shows and the settings blob stores.
    std::vector<const VideoCodecEntry*> usableCodecs() const;

private:
    std::vector<VideoCodecEntry> entries;
    std::vector<size_t> usable;  // allCodecs index of each usable row
};
