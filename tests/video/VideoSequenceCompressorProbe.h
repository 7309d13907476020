// A look inside a VideoSequenceCompressor for the tests that check what a
// job's compression keeps between its messages to the codec.
#pragma once

#include "video/VideoSequenceCompressor.h"

class VideoSequenceCompressorProbe {
public:
    static bool started(const VideoSequenceCompressor& c) { return c.started; }
    // The buffer a temporal codec decodes each frame into; null for others.
    static const uint8_t* previousFrame(const VideoSequenceCompressor& c) { return c.previousFrame.get(); }
    static int32_t quality(const VideoSequenceCompressor& c) { return c.quality; }
    static int32_t frameSizeTarget(const VideoSequenceCompressor& c) { return c.frameSizeTarget; }
    static int32_t sizeSlack(const VideoSequenceCompressor& c) { return c.sizeSlack; }
    static int32_t frameNumber(const VideoSequenceCompressor& c) { return c.frameNumber; }
    // The codec's state as init read it, which finish gives back.
    static const uint8_t* savedState(const VideoSequenceCompressor& c) { return c.savedState.get(); }
    // The handle prepare opened itself, which finish closes.
    static HIC ownedCodec(const VideoSequenceCompressor& c) {
        return c.ownedInstance ? c.ownedInstance->get() : nullptr;
    }
    // The handle the compression sends its messages to.
    static HIC codec(const VideoSequenceCompressor& c) { return c.codec; }
};
