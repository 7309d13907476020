/*
 * Keeps the RIFF chunks in the order they begin: begin starts the running charge at zero, close
 * saves it in the entry, and reopen restores it so that charging continues from there.
 */
#include "avi/RiffLayout.h"

void RiffLayout::begin(int64_t offset, int64_t moviOffset, int32_t firstEntry) {
    if (begun == kMaxChunks) return;  // refused by the writer before
    Riff& r = riffs[begun++];
    r = Riff{};
    r.offset = offset;
    r.moviOffset = moviOffset;
    r.firstEntry = firstEntry;
    open = true;
    bytes = 0;
}

void RiffLayout::close(int64_t moviEnd, int64_t end) {
    if (!open) return;
    riffs[begun - 1].moviEnd = moviEnd;
    riffs[begun - 1].end = end;
    riffs[begun - 1].charged = bytes;
    open = false;
    bytes = 0;
}

void RiffLayout::reopen(int i) {
    begun = i + 1;
    open = true;
    bytes = riffs[i].charged;
}
