/*
 * Stores each stream's header and format as its own copies and hands the chunks of both streams to
 * the owning output's writeChunk.
 */
#include "avi/AVIOutput.h"

#include "common/Bytes.h"

#include <cstring>

// The derived output is already gone here, so a stream's destructor must not write: writeChunk is
// pure at this level.
AVIOutputBase::~AVIOutputBase() {
    audioStream.reset();
    videoStream.reset();
}

void AVIOutputStream::setHeader(const uint8_t* bytes) {
    std::memcpy(headerBytes, bytes, sizeof headerBytes);
}

void AVIOutputStream::setFormat(const void* bytes, int32_t size) {
    if (size <= 0 || !bytes) {
        formatBytes.reset();
        formatBytesSize = 0;
        return;
    }
    // The copy is made before the old one goes: bytes may lie in it.
    formatBytes = copyOfBytes(bytes, static_cast<size_t>(size));
    formatBytesSize = size;
}

int AVIVideoOutputStream::write(uint32_t flags, const void* data, uint32_t size, int samples) {
    owner.writeChunk(id_, flags, data, size, samples);
    return 1;
}

int AVIAudioOutputStream::write(uint32_t flags, const void* data, uint32_t size, int) {
    // Zero frames: record counts audio by its bytes.
    owner.writeChunk(kChunkId, flags, data, size, 0);
    return 1;
}

void AVIAudioOutputStream::setAverageBytesPerSec(uint32_t rate) {
    // A format too short to hold the whole four-byte field stays as it is. Otherwise it must
    // change along with the header, because stampHeaders later copies dwRate from it.
    if (formatSize() >= static_cast<int32_t>(wfx::kAvgBytesPerSec + 4)) {
        const std::unique_ptr<uint8_t[]> f = copyOfBytes(format(), static_cast<size_t>(formatSize()));
        le::put32(f.get(), wfx::kAvgBytesPerSec, rate);
        setFormat(f.get(), formatSize());
    }
    uint8_t h[strh::kBytes];
    std::memcpy(h, header(), sizeof h);
    le::put32(h, strh::kRate, rate);
    setHeader(h);
}
