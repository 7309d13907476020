// Placeholder until the settings blob is built.
#include "video/OutputSelection.h"

bool SettingsBlobHolder::buildSettings(const uint8_t** blobOut, uint32_t* sizeOut, uint32_t,
                                       uint32_t, const std::vector<uint8_t>&,
                                       const std::vector<VideoCodecEntry>&) {
    *blobOut = nullptr;
    *sizeOut = 0;
    return true;
}
bool SettingsBlobHolder::applySettings(const uint8_t*, uint32_t, uint32_t*, uint32_t*,
                                       std::vector<uint8_t>&, std::vector<VideoCodecEntry>&) {
    return false;
}
