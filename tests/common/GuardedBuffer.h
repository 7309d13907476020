// Places bytes so that the last one sits just before a page the process may
// not read: one byte read past the end faults.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t maxBytes) {
        pages = (maxBytes + kPage - 1) / kPage + 1;
        base = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        DWORD old;
        if (base) VirtualProtect(base + (pages - 1) * kPage, kPage, PAGE_NOACCESS, &old);
    }
    ~GuardedBuffer() {
        if (base) VirtualFree(base, 0, MEM_RELEASE);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    bool ok() const { return base != nullptr; }
    // The bytes' new place, up to maxBytes of them; valid until the next call.
    const uint8_t* place(const std::vector<uint8_t>& bytes) {
        uint8_t* at = base + (pages - 1) * kPage - bytes.size();
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }
    // The first byte the process may not read.
    const uint8_t* guard() const { return base + (pages - 1) * kPage; }

private:
    static constexpr size_t kPage = 4096;
    uint8_t* base = nullptr;
    size_t pages = 0;
};
