// Placeholder until the catalogue and compressor are built: no codecs.
#include "video/VideoSequenceCompressor.h"

#include <stdexcept>

VideoSequenceCompressor::~VideoSequenceCompressor() = default;
bool VideoSequenceCompressor::enumerateCodecs() { allCodecs.clear(); return filterCodecs(640, 480); }
bool VideoSequenceCompressor::filterCodecs(int32_t, int32_t) { usableCodecs.clear(); return true; }
bool VideoSequenceCompressor::findCodec(uint32_t fcc, int* index) const {
    for (size_t i = 0; i < usableCodecs.size(); ++i)
        if (usableCodecs[i].fccHandler == fcc) { *index = static_cast<int>(i); return true; }
    return false;
}
VideoCodecEntry& VideoSequenceCompressor::codecAt(int index) { return usableCodecs.at(static_cast<size_t>(index)); }
bool VideoSequenceCompressor::closeCodecs() { return true; }
bool VideoSequenceCompressor::prepare(uint32_t, HIC, int32_t, int32_t, int32_t, int32_t, uint32_t,
                                      int32_t, const void*, int32_t) { return false; }
void VideoSequenceCompressor::init(HIC, const BITMAPINFOHEADER*, const BITMAPINFOHEADER*, int32_t, int32_t) {}
void VideoSequenceCompressor::setFramesInfo(int32_t, int32_t, int32_t) {}
void VideoSequenceCompressor::begin() {}
const void* VideoSequenceCompressor::compressFrame(const void*, bool*, uint32_t*) { return nullptr; }
bool VideoSequenceCompressor::finish() { return true; }
const BITMAPINFOHEADER* VideoSequenceCompressor::getOutputFormat() const { return nullptr; }
int32_t VideoSequenceCompressor::getOutputFormatSize() const { return 0; }
