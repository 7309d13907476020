// A settings blob that chooses a test codec slot and the test ACM driver's
// pattern format for 16-bit stereo PCM at 44.1 kHz, as the ACM of this
// process names the driver.
#pragma once

#include "drivers/acm_test/TestAcmControl.h"
#include "tests/audio/AcmWalk.h"
#include "tests/video/PluginHost.h"

#include <cstdint>
#include <vector>

namespace plugin_test {

inline std::vector<uint8_t> patternChoice(uint32_t codec) {
    std::vector<uint8_t> format;
    uint32_t driver = 0;
    for (const acmwalk::Accepted& a : acmwalk::accepted(44100, 2))
        if (a.driverName == testacm::kLongName && a.formatTag == testacm::kTagPattern &&
            acmwalk::rateOf(a.bytes) == 44100) {
            format = a.bytes;
            driver = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a.driverId));
        }
    if (format.empty()) return {};
    return video_test::settingsBlob(codec, driver, format, {});
}

} // namespace plugin_test
