// The choice as the listings, the descriptions, the dialog and the export
// find it in the catalogues.
#include "video/OutputSelection.h"

#include "audio/AudioCatalogue.h"

const VideoCodecEntry* chosenCodec(const OutputSelection& selection, const CodecCatalogue& codecs) {
    // An index past the end of the list gives null, as uncompressed video does; entry() would
    // throw std::out_of_range for it.
    if (!selection.compressed() || static_cast<size_t>(selection.codec) >= codecs.allCodecs().size()) return nullptr;
    return &codecs.entry(static_cast<size_t>(selection.codec));
}

uint32_t chosenFourcc(const OutputSelection& selection, const CodecCatalogue& codecs) {
    const VideoCodecEntry* codec = chosenCodec(selection, codecs);
    return codec ? codec->fccHandler : 0;
}

uint32_t chosenLayouts(const OutputSelection& selection, const CodecCatalogue& codecs) {
    // A listed codec answers with its own mask, even 0 when it accepts no layout; the uncompressed
    // mask serves only a null codec.
    if (const VideoCodecEntry* codec = chosenCodec(selection, codecs)) return codec->layouts;
    return selection.videoChosen ? kUncompressedLayouts : 0;
}

int chosenVideoRow(const OutputSelection& selection, const CodecCatalogue& codecs) {
    // Rows count usable codecs only: with entries 0 to 2 and entry 1 unusable, codec 2 is row 1.
    return selection.compressed() ? codecs.rowOfEntry(selection.codec) : -1;
}

bool chosenAudioFormat(const OutputSelection& selection, const AudioCatalogue& formats, int* entry, int* format) {
    const std::vector<uint8_t>& stored = selection.audioFormatBytes;
    return formats.FindFormat(selection.audioDriver(), reinterpret_cast<const WAVEFORMATEX*>(stored.data()),
                              static_cast<int>(stored.size()), entry, format);
}

void resolveAudioDriver(OutputSelection& selection, const AudioCatalogue& formats) {
    const std::vector<uint8_t>& stored = selection.audioFormatBytes;
    if (stored.empty()) return;
    // A driver that still offers the format stays selected, even when an earlier catalogue entry
    // offers the same bytes.
    if (chosenAudioFormat(selection, formats, nullptr, nullptr)) return;
    for (const AudioCodecEntry& entry : formats.entries) {
        for (const std::vector<uint8_t>& bytes : entry.formatBytes) {
            if (AudioCatalogue::SameFormat(bytes.data(), bytes.size(), stored.data(), stored.size())) {
                // The first match in catalogue order wins; without one the stored id stays
                // unchanged.
                selection.setAudioDriver(entry.driverId);
                return;
            }
        }
    }
}
