// The two texts the host shows for the current choice.
#include "job/Descriptions.h"

#include "common/AnsiText.h"

#include <cstring>

namespace {
// Each text is looked up in the catalogue passed in on every call, with this word as the fallback
// when the lookup finds no match.
constexpr char kUncompressed[] = "Uncompressed";
} // namespace

std::string describeVideo(const OutputSelection& selection, const CodecCatalogue& codecs) {
    const int row = chosenVideoRow(selection, codecs);
    return row >= 0 ? toAnsi(codecs.codecAt(row).description) : kUncompressed;
}

std::string describeAudio(const OutputSelection& selection, const AudioCatalogue& formats) {
    int entry = 0, format = 0;
    if (!chosenAudioFormat(selection, formats, &entry, &format)) return kUncompressed;
    const char* name = formats.entries[static_cast<size_t>(entry)].name;
    // The bound comes from the member because sizeof on the local pointer would give the pointer's
    // size; a name filling its field needs no terminator.
    return std::string(name, strnlen(name, sizeof formats.entries[0].name));
}
