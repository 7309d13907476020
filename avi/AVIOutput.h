// The abstract AVI output and its stream objects. A stream holds what the job
// tells the file about it (the 56-byte "strh" data and the "strf" bytes) and
// writes its chunks through the output that owns it; the output keeps the
// counts the headers carry (lengths, largest chunk) and stamps them into the
// stream's header when it writes the header region.
#pragma once

#include "common/FormatFields.h"
#include "common/LittleEndian.h"

#include <cstdint>
#include <memory>

class AVIOutputBase;
class AVIOutputFile;

class AVIOutputStream {
public:
    virtual ~AVIOutputStream() = default;
    AVIOutputStream(const AVIOutputStream&) = delete;
    AVIOutputStream& operator=(const AVIOutputStream&) = delete;

    // The flag of a key frame (AVIIF_KEYFRAME), in write's flags as in the
    // "idx1" records.
    static constexpr uint32_t kKeyFrameFlag = 0x10;

    // Writes one chunk; kKeyFrameFlag in flags marks a key frame. Throws
    // MyError on every failure; the chunk then counts nowhere. Returns 1.
    virtual int write(uint32_t flags, const void* data, uint32_t size, int samples) = 0;

    // The "strh" data as the job fills it (strh::kBytes). dwLength and
    // dwSuggestedBufferSize are the writer's: it stamps them from what was
    // written.
    void setHeader(const uint8_t* bytes);
    const uint8_t* header() const { return headerBytes; }
    // Replaces the format with a copy of the given bytes.
    void setFormat(const void* bytes, int32_t size);
    const uint8_t* format() const { return formatBytes.get(); }
    int32_t formatSize() const { return formatBytesSize; }

protected:
    explicit AVIOutputStream(AVIOutputBase& owner) : owner(owner) {}
    AVIOutputBase& owner;

private:
    friend class AVIOutputFile;  // stamps the counts into the header

    uint8_t headerBytes[strh::kBytes] = {};
    std::unique_ptr<uint8_t[]> formatBytes;
    int32_t formatBytesSize = 0;
};

class AVIVideoOutputStream : public AVIOutputStream {
public:
    explicit AVIVideoOutputStream(AVIOutputBase& owner) : AVIOutputStream(owner) {}
    // One frame's chunk; samples is the number of frames it counts for.
    int write(uint32_t flags, const void* data, uint32_t size, int samples) override;

    // "00dc" for compressed frames, "00db" for uncompressed ones.
    void setChunkId(uint32_t id) { id_ = id; }
    uint32_t chunkId() const { return id_; }
    // Frames written.
    int32_t frames() const { return frameCount; }

private:
    friend class AVIOutputFile;  // counts the frames as they reach the file
    int32_t frameCount = 0;
    uint32_t id_ = 0;
};

class AVIAudioOutputStream : public AVIOutputStream {
public:
    static constexpr uint32_t kChunkId = le::fourcc("01wb");

    explicit AVIAudioOutputStream(AVIOutputBase& owner) : AVIOutputStream(owner) {}
    // One block of audio; samples is not used.
    int write(uint32_t flags, const void* data, uint32_t size, int samples) override;

    // Sets nAvgBytesPerSec of the format and the header's dwRate (a rate
    // measured over the job, for formats whose codec announces a nominal one).
    void setAverageBytesPerSec(uint32_t rate);
    // Audio bytes written.
    int64_t bytes() const { return totalBytes; }

private:
    friend class AVIOutputFile;  // counts the bytes as they reach the file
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

    std::unique_ptr<AVIAudioOutputStream> audioStream;
    std::unique_ptr<AVIVideoOutputStream> videoStream;

private:
    // The streams' chunks, and only theirs, reach the file through here.
    friend class AVIVideoOutputStream;
    friend class AVIAudioOutputStream;
    // samples: the frames a video chunk counts for (not used for audio).
    virtual void writeChunk(uint32_t chunkId, uint32_t flags, const void* data, uint32_t size,
                            int samples) = 0;
};
