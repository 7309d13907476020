#include "video/VideoCodecEntry.h"

#include "common/Bytes.h"

#include <cstring>
#include <initializer_list>

namespace {

// A missing source reads as zeros, so a present buffer always holds size
// defined bytes.
std::unique_ptr<uint8_t[]> copyBytes(const void* bytes, int32_t size) {
    return copyOfBytes(bytes, size > 0 ? static_cast<size_t>(size) : 0);
}

// An absent state stays absent in the copy.
std::unique_ptr<uint8_t[]> copyState(const std::unique_ptr<uint8_t[]>& state, int32_t size) {
    return state ? copyBytes(state.get(), size) : nullptr;
}

} // namespace

VideoCodecEntry::VideoCodecEntry(const VideoCodecEntry& other) { *this = other; }

VideoCodecEntry& VideoCodecEntry::operator=(const VideoCodecEntry& other) {
    if (this == &other) return *this;
    hic = other.hic;
    installedHandler = other.installedHandler;
    fccHandler = other.fccHandler;
    std::memcpy(name, other.name, sizeof name);
    std::memcpy(description, other.description, sizeof description);
    std::memcpy(driver, other.driver, sizeof driver);
    layouts = other.layouts;
    setStatesOf(other);
    return *this;
}

void VideoCodecEntry::setStatesOf(const VideoCodecEntry& other) {
    if (this == &other) return;
    stateSize = other.stateSize;
    singlePassState = copyState(other.singlePassState, other.stateSize);
    firstPassState = copyState(other.firstPassState, other.stateSize);
    secondPassState = copyState(other.secondPassState, other.stateSize);
}

std::unique_ptr<uint8_t[]> VideoCodecEntry::*VideoCodecEntry::member(CodecPass pass) {
    switch (pass) {
    case CodecPass::FirstPass: return &VideoCodecEntry::firstPassState;
    case CodecPass::SecondPass: return &VideoCodecEntry::secondPassState;
    case CodecPass::SinglePass: break;
    }
    return &VideoCodecEntry::singlePassState;
}

const uint8_t* VideoCodecEntry::state(CodecPass pass) const { return (this->*member(pass)).get(); }

// The three states share the one stateSize, and every reader takes stateSize
// bytes from each. A state of another length is the codec's state in another
// form (a new version, other options), so the two states not given would be
// read past their end or misread: they follow the new state instead.
void VideoCodecEntry::setState(CodecPass pass, const void* bytes, int32_t size) {
    std::unique_ptr<uint8_t[]>& target = this->*member(pass);
    const bool resized = size != stateSize;
    target = copyBytes(bytes, size);
    stateSize = size;
    for (std::unique_ptr<uint8_t[]>* other : {&singlePassState, &firstPassState, &secondPassState})
        if (other != &target && (resized || !*other)) *other = copyBytes(bytes, size);
}

void VideoCodecEntry::setStates(const void* single, const void* first, const void* second, int32_t size) {
    stateSize = size;
    singlePassState = copyBytes(single, size);
    firstPassState = copyBytes(first, size);
    secondPassState = copyBytes(second, size);
}
