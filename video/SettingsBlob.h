// The settings blob: the output selection and the saved states of every
// usable codec in the byte form the host keeps between runs, and the holder
// that keeps the blobs handed out alive.
#pragma once

#include "video/CodecCatalogue.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace settingsblob {
// The memory of a new blob (null when there is none) and its release; tests
// replace them (with memory that faults once released, say). A blob is
// released by the function that was current when it was allocated.
using Allocate = uint8_t* (*)(size_t bytes);
using Release = void (*)(uint8_t* bytes);
extern Allocate allocate;
extern Release release;
} // namespace settingsblob

class SettingsBlobHolder {
public:
    static constexpr uint32_t kTag = 0x00106600;

    SettingsBlobHolder();
    // Releases every blob still held: the unload ends them all.
    virtual ~SettingsBlobHolder();
    SettingsBlobHolder(const SettingsBlobHolder&) = delete;
    SettingsBlobHolder& operator=(const SettingsBlobHolder&) = delete;

    // The blob of the choice and of the catalogue's usable codecs. It is the
    // calling thread's: it replaces (and releases) the blob this thread was
    // handed last, and no other thread's call ends it, so that a host thread
    // may read its blob after the call while another thread asks for one.
    // False, with null and 0, when the blob cannot be built; the thread's
    // blob built before stays held and valid. Callers serialise the calls
    // (the plug-in's lock).
    bool buildSettings(const uint8_t** blobOut, uint32_t* sizeOut, uint32_t videoFourcc,
                       uint32_t audioDriverId, const std::vector<uint8_t>& audioFormat,
                       const CodecCatalogue& codecs);
    // Accepts the blob, or changes nothing when a size or count it states
    // does not fit the bytes present; never reads past size. The states of
    // its records go to the catalogue's entries, paired as recordEntries
    // gives.
    bool applySettings(const uint8_t* blob, uint32_t size, uint32_t* videoFourcc,
                       uint32_t* audioDriverId, std::vector<uint8_t>& audioFormat, CodecCatalogue& codecs);

    // The allCodecs entries of that FourCC in the order its records pair
    // with them: those that accept a layout (the ones written), then the
    // others.
    static std::vector<size_t> recordEntries(const CodecCatalogue& codecs, uint32_t fourcc);

    // The calling thread's blob, or null and 0 before its first.
    const uint8_t* data() const;
    uint32_t size() const;

private:
    // One blob in the memory it was allocated from.
    struct Blob {
        DWORD thread = 0;
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        settingsblob::Release release = nullptr;
        Blob() = default;
        Blob(const Blob&) = delete;
        Blob& operator=(const Blob&) = delete;
        ~Blob() {
            if (bytes) release(bytes);
        }
    };
    // The blob of the calling thread, or null before its first. A thread
    // finds its own through a thread-local slot, which starts empty in every
    // new thread: a thread identifier may be handed to a new thread once the
    // old one has ended, whose blob stays valid until the unload. Without a
    // slot the identifier decides.
    Blob* threadBlob() const;
    void keepThreadBlob(std::unique_ptr<Blob> fresh);

    DWORD slot = TLS_OUT_OF_INDEXES;
    std::vector<std::unique_ptr<Blob>> blobs;  // one per thread that was handed one
};
