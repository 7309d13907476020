// The abstract AVI output and its stream objects. The streams hold what the
// file records about them (the 56-byte "strh" data and the "strf" bytes) and
// write their chunks through the output that owns them.
#pragma once

#include "common/LittleEndian.h"

#include <cstdint>
#include <memory>

class AVIOutputBase;

class AVIOutputStream {
public:
    explicit AVIOutputStream(AVIOutputBase& owner) : owner(owner) {}
    virtual ~AVIOutputStream() = default;
    AVIOutputStream(const AVIOutputStream&) = delete;
    AVIOutputStream& operator=(const AVIOutputStream&) = delete;

    // Writes one chunk; flags bit 0x10 marks a key frame. Returns 1.
    virtual int write(uint32_t flags, const void* data, uint32_t size, int samples) = 0;
    // Completes length, rate and scale in header before it is rewritten.
    virtual int completeHeader() { return 1; }

    // Replaces format with a copy of the given bytes (reallocated only when
    // absent or of another size).
    void setFormat(const void* bytes, int32_t size);

    int32_t formatSize = 0;
    std::unique_ptr<uint8_t[]> format;
    AVIOutputBase& owner;
    uint8_t header[56] = {};
};

class AVIVideoOutputStream : public AVIOutputStream {
public:
    using AVIOutputStream::AVIOutputStream;
    int write(uint32_t flags, const void* data, uint32_t size, int samples) override;
    int completeHeader() override;

    int32_t frameCount = 0;
    uint32_t chunkId = 0;
};

class AVIAudioOutputStream : public AVIOutputStream {
public:
    static constexpr uint32_t kChunkId = le::fourcc("01wb");

    using AVIOutputStream::AVIOutputStream;
    int write(uint32_t flags, const void* data, uint32_t size, int samples) override;
    int completeHeader() override;

    int64_t totalBytes = 0;
};

class AVIOutputBase {
public:
    AVIOutputBase() = default;
    virtual ~AVIOutputBase();
    AVIOutputBase(const AVIOutputBase&) = delete;
    AVIOutputBase& operator=(const AVIOutputBase&) = delete;

    virtual int createStreams() = 0;
    virtual int _init(const char* path, int width, int height, int hasVideo, int hasAudio,
                      int reserved, int interleaved) = 0;
    virtual int finalize() = 0;
    virtual void writeChunk(uint32_t chunkId, uint32_t flags, const void* data, uint32_t size) = 0;

    std::unique_ptr<AVIAudioOutputStream> audioStream;
    std::unique_ptr<AVIVideoOutputStream> videoStream;
};
