#include "avi/AVIOutput.h"

#include "common/FormatFields.h"
#include "common/LittleEndian.h"

#include <cstring>

namespace {

// The audio format must reach its nBlockAlign for the header to be completed.
constexpr int32_t kWfxFieldsUpToBlockAlign = static_cast<int32_t>(wfx::kBlockAlign + 2);

} // namespace

AVIOutputBase::~AVIOutputBase() {
    audioStream.reset();
    videoStream.reset();
}

void AVIOutputStream::setFormat(const void* bytes, int32_t size) {
    if (size <= 0 || !bytes) {
        format.reset();
        formatSize = 0;
        return;
    }
    if (!format || formatSize != size) {
        format.reset(new uint8_t[size]);
        formatSize = size;
    }
    std::memcpy(format.get(), bytes, size);
}

int AVIVideoOutputStream::write(uint32_t flags, const void* data, uint32_t size, int samples) {
    owner.writeChunk(chunkId, flags, data, size);
    frameCount += samples;
    return 1;
}

int AVIVideoOutputStream::completeHeader() {
    le::put32(header, strh::kLength, frameCount != 0 ? static_cast<uint32_t>(frameCount) : 1u);
    return 1;
}

int AVIAudioOutputStream::write(uint32_t flags, const void* data, uint32_t size, int) {
    owner.writeChunk(kChunkId, flags, data, size);
    totalBytes += size;
    return 1;
}

int AVIAudioOutputStream::completeHeader() {
    // Without a format that reaches nBlockAlign there is nothing to take the
    // rate and scale from; the header keeps what the job put there.
    if (!format || formatSize < kWfxFieldsUpToBlockAlign) {
        le::put32(header, strh::kLength, 1);
        return 1;
    }
    const uint16_t blockAlign = le::u16(format.get(), wfx::kBlockAlign);
    // A block alignment of 0 would divide by zero; such a stream claims one
    // block, as an empty one does.
    uint32_t length = 1;
    if (totalBytes != 0 && blockAlign != 0)
        length = static_cast<uint32_t>(static_cast<uint64_t>(totalBytes) / blockAlign);
    le::put32(header, strh::kLength, length);
    le::put32(header, strh::kRate, le::u32(format.get(), wfx::kAvgBytesPerSec));
    // Readers divide the rate by the scale.
    le::put32(header, strh::kScale, blockAlign != 0 ? blockAlign : 1u);
    return 1;
}
