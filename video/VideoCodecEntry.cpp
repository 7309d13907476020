#include "video/VideoCodecEntry.h"

#include <cstring>

namespace {
std::unique_ptr<uint8_t[]> copyBytes(const void* bytes, int32_t size) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[size > 0 ? size : 0]);
    if (size > 0 && bytes) std::memcpy(out.get(), bytes, static_cast<size_t>(size));
    return out;
}
} // namespace

VideoCodecEntry::VideoCodecEntry(const VideoCodecEntry& other) { *this = other; }

VideoCodecEntry& VideoCodecEntry::operator=(const VideoCodecEntry& other) {
    if (this == &other) return *this;
    hic = other.hic;
    fccHandler = other.fccHandler;
    std::memcpy(name, other.name, sizeof name);
    std::memcpy(description, other.description, sizeof description);
    std::memcpy(driver, other.driver, sizeof driver);
    layouts = other.layouts;
    stateSize = other.stateSize;
    if (other.stateSize != 0) {
        singlePassState = copyBytes(other.singlePassState.get(), other.stateSize);
        firstPassState = copyBytes(other.firstPassState.get(), other.stateSize);
        secondPassState = copyBytes(other.secondPassState.get(), other.stateSize);
    }
    return *this;
}

void VideoCodecEntry::setSinglePassState(const void* bytes, int32_t size) {
    singlePassState = copyBytes(bytes, size);
    stateSize = size;
}
void VideoCodecEntry::setFirstPassState(const void* bytes, int32_t size) {
    firstPassState = copyBytes(bytes, size);
    stateSize = size;
}
void VideoCodecEntry::setSecondPassState(const void* bytes, int32_t size) {
    secondPassState = copyBytes(bytes, size);
    stateSize = size;
}
