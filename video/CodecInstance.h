// An instance of an installed codec opened for one piece of work (an export,
// a configuration) and closed when it ends. The catalogue's handles may be
// closed, and their values handed to another codec, by a host call made
// while the work runs: from a host callback, another thread, or the message
// loop of a codec's dialog.
#pragma once

#include <windows.h>
#include <vfw.h>

#include <cstdint>

class CodecInstance {
public:
    // The handler the codec is installed under (VideoCodecEntry's
    // installedHandler); 0 opens nothing.
    explicit CodecInstance(uint32_t installedHandler)
        : hic(installedHandler ? ICOpen(ICTYPE_VIDEO, installedHandler, ICMODE_COMPRESS) : nullptr) {}
    ~CodecInstance() {
        if (hic) ICClose(hic);
    }
    CodecInstance(const CodecInstance&) = delete;
    CodecInstance& operator=(const CodecInstance&) = delete;

    // Null when the codec could not be opened.
    HIC get() const { return hic; }

private:
    HIC hic;
};
