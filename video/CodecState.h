// A codec's state as ICM_GETSTATE gives it: first its size (a null buffer of
// size 0), then the bytes into a buffer of that size.
#pragma once

#include <windows.h>
#include <vfw.h>

#include <cstdint>
#include <memory>

struct CodecState {
    // Null when the codec keeps no state: a size that is not above 0 (none,
    // or an error code such as ICERR_UNSUPPORTED), or a fetch answered with
    // an error code.
    std::unique_ptr<uint8_t[]> bytes;
    int32_t size = 0;
    // The answer to the fetch: a byte count, or ICERR_OK from codecs that
    // report success instead.
    LRESULT fetched = 0;
};

// Throws std::bad_alloc when the codec asks for more memory than there is.
CodecState readCodecState(HIC hic);
