#include "avi/AVIOutput.h"

#include <cstring>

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
    if (!formatBytes || formatBytesSize != size) {
        formatBytes.reset(new uint8_t[size]);
        formatBytesSize = size;
    }
    std::memcpy(formatBytes.get(), bytes, size);
}

int AVIVideoOutputStream::write(uint32_t flags, const void* data, uint32_t size, int samples) {
    owner.writeChunk(id_, flags, data, size, samples);
    return 1;
}

int AVIAudioOutputStream::write(uint32_t flags, const void* data, uint32_t size, int) {
    owner.writeChunk(kChunkId, flags, data, size, 0);
    return 1;
}

void AVIAudioOutputStream::setAverageBytesPerSec(uint32_t rate) {
    if (formatSize() >= static_cast<int32_t>(wfx::kAvgBytesPerSec + 4)) {
        std::unique_ptr<uint8_t[]> f(new uint8_t[formatSize()]);
        std::memcpy(f.get(), format(), formatSize());
        le::put32(f.get(), wfx::kAvgBytesPerSec, rate);
        setFormat(f.get(), formatSize());
    }
    uint8_t h[strh::kBytes];
    std::memcpy(h, header(), sizeof h);
    le::put32(h, strh::kRate, rate);
    setHeader(h);
}
