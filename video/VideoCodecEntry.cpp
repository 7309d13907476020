#include "video/VideoCodecEntry.h"

#include <cstring>
#include <initializer_list>

namespace {

// A missing source reads as zeros, so a present buffer always holds size
// defined bytes.
std::unique_ptr<uint8_t[]> copyBytes(const void* bytes, int32_t size) {
    const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    std::unique_ptr<uint8_t[]> out(new uint8_t[n]());
    if (n && bytes) std::memcpy(out.get(), bytes, n);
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

// The three states share the one stateSize, and every reader takes stateSize
// bytes from each. A state of another length is the codec's state in another
// form (a new version, other options), so the two states not given would be
// read past their end or misread: they follow the new state instead.
void VideoCodecEntry::setState(std::unique_ptr<uint8_t[]>& target, const void* bytes, int32_t size) {
    const bool resized = size != stateSize;
    target = copyBytes(bytes, size);
    stateSize = size;
    for (std::unique_ptr<uint8_t[]>* other : {&singlePassState, &firstPassState, &secondPassState})
        if (other != &target && (resized || !*other)) *other = copyBytes(bytes, size);
}

void VideoCodecEntry::setSinglePassState(const void* bytes, int32_t size) {
    setState(singlePassState, bytes, size);
}
void VideoCodecEntry::setFirstPassState(const void* bytes, int32_t size) {
    setState(firstPassState, bytes, size);
}
void VideoCodecEntry::setSecondPassState(const void* bytes, int32_t size) {
    setState(secondPassState, bytes, size);
}
