/*
 * Gives video sources a one-frame read-ahead over their readFrame() and restart(), and words the
 * messages about input that stops short.
 */
#include "host/source.h"

std::string truncationText(const std::string& name, const char* what, uint64_t whole, uint64_t partBytes) {
    return name + " ends " + std::to_string(partBytes) + " bytes into " + what + " " + std::to_string(whole) +
           " (counting from 0), which is left out";
}

std::string atByte(const std::string& text, uint64_t offset) {
    return text + " (at byte " + std::to_string(offset) + ")";
}

const uint8_t* VideoSource::next() {
    if (held) {
        const uint8_t* frame = held;
        held = nullptr;
        return frame;
    }
    return readFrame();
}

// A repeated call keeps the frame already held, so none is skipped.
bool VideoSource::prime() {
    if (!held) held = readFrame();
    return held != nullptr;
}

// Dropping the held frame keeps next() from handing out one read before the restart.
bool VideoSource::rewind() {
    held = nullptr;
    return restart();
}

bool deliverableBits(int32_t bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

std::string channelsText(int32_t channels) {
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
}
