// A look inside an AudioConversion for the tests that check what the stream
// keeps between conversions and what it holds open.
#pragma once

#include "audio/AudioConversion.h"

class AudioConversionProbe {
public:
    // PCM gathered and not yet taken by the codec, from the buffer's front.
    static int32_t pendingBytes(const AudioConversion& c) { return c.pendingBytes; }
    static const uint8_t* pending(const AudioConversion& c) { return c.sourceBuffer.get(); }
    // The rest of a block that waits for ConvertMore.
    static int32_t carrySize(const AudioConversion& c) { return c.carrySize; }
    // The driver instance the stream opened for itself.
    static bool driverOpen(const AudioConversion& c) { return c.driver != nullptr; }
};
