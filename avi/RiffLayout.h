// The RIFF chunks of a file being written: which one is open, what each
// closed one holds, and how many bytes the open one has been charged. A
// RIFF chunk is charged at most kByteLimit bytes: for every data chunk its
// size, its pad byte and 16 more, and every standard index chunk placed in
// it. At most kMaxChunks RIFF chunks: RIFF 0 ("AVI ") and 63 "AVIX".
//
// A plain value: the writer copies it before a step that may fail halfway
// (closing RIFF 0 with its "idx1", placing the indexes) and puts the copy
// back when it does.
#pragma once

#include <cstdint>

class RiffLayout {
public:
    static constexpr int kMaxChunks = 64;
    // Below the 2 GiB that readers with signed 32-bit sizes accept, with
    // room for the headers.
    static constexpr int64_t kByteLimit = 0x7F000000;

    struct Riff {
        int64_t offset = 0;      // of its "RIFF" header
        int64_t moviOffset = 0;  // of its "movi" list header
        int64_t moviEnd = 0;     // end of the list's last chunk, once closed
        int64_t end = 0;         // end of the RIFF chunk, once closed
        int32_t firstEntry = 0;  // the chunk record's entry of its first data chunk
        int64_t charged = 0;     // what it was charged, once closed
    };

    // RIFF chunks begun so far; the open one, if any, is the last of them.
    int count() const { return begun; }
    bool isOpen() const { return open; }
    // The index of the open RIFF chunk (count() - 1 while one is open).
    int openIndex() const { return begun - 1; }
    bool isLast() const { return begun == kMaxChunks; }
    const Riff& riff(int i) const { return riffs[i]; }
    // Where the data chunks of RIFF chunk i begin.
    int64_t dataStart(int i) const { return riffs[i].moviOffset + kMoviHeaderBytes; }

    int64_t charged() const { return bytes; }
    bool fits(int64_t charge) const { return bytes + charge <= kByteLimit; }
    void charge(int64_t b) { bytes += b; }

    // Opens RIFF chunk count(); the caller has written its headers.
    void begin(int64_t offset, int64_t moviOffset, int32_t firstEntry);
    // Closes the open RIFF chunk: its "movi" list ends at moviEnd, the RIFF
    // chunk itself at end (after "idx1" for RIFF 0).
    void close(int64_t moviEnd, int64_t end);
    // Opens RIFF chunk i again with what it was charged when it closed,
    // forgetting those after it: finalize takes back chunks that no index
    // can be written for.
    void reopen(int i);

    // The final sizes, as stored in the headers (low 32 bits).
    uint32_t riffSize(int i) const {
        return static_cast<uint32_t>(riffs[i].end - riffs[i].offset - 8);
    }
    uint32_t moviSize(int i) const {
        return static_cast<uint32_t>(riffs[i].moviEnd - riffs[i].moviOffset - 8);
    }

    static constexpr int64_t kMoviHeaderBytes = 12;

private:
    Riff riffs[kMaxChunks];
    int begun = 0;
    bool open = false;
    int64_t bytes = 0;
};
