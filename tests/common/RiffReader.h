// A structure reader for RIFF files, for tests: walks the RIFF chunks, lists
// and chunks of a file (by path, or of any byte source), and decodes the AVI
// records that a test checks: "avih", "strh", "idx1", the OpenDML super index
// "indx" and the standard index chunks "ix##". It never trusts the file:
// every size is checked against its parent, and problems are collected as
// texts instead of stopping the walk.
//
// Header-only; reads through stdio, so it works in a Windows test program
// under Wine as well as natively.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace riff {

inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
inline uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | (uint64_t(rd32(p + 4)) << 32); }

constexpr uint32_t fcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | (uint32_t(uint8_t(s[1])) << 8) |
           (uint32_t(uint8_t(s[2])) << 16) | (uint32_t(uint8_t(s[3])) << 24);
}

inline std::string fccText(uint32_t v) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        char c = char((v >> (8 * i)) & 0xFF);
        s[i] = (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// Where the bytes come from.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    // Reads n bytes at offset; false when they are not all there.
    virtual bool read(uint64_t offset, void* out, size_t n) const = 0;
};

class FileSource : public Source {
public:
    explicit FileSource(const std::string& path) : file(std::fopen(path.c_str(), "rb")) {
        if (file && seek(0, SEEK_END)) {
            fileSize = tell();
        }
    }
    ~FileSource() override {
        if (file) std::fclose(file);
    }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool isOpen() const { return file != nullptr; }
    uint64_t size() const override { return fileSize; }
    bool read(uint64_t offset, void* out, size_t n) const override {
        if (!file || offset > fileSize || n > fileSize - offset) return false;
        if (!seek(static_cast<int64_t>(offset), SEEK_SET)) return false;
        return std::fread(out, 1, n, file) == n;
    }

private:
    bool seek(int64_t offset, int whence) const {
#ifdef _WIN32
        return _fseeki64(file, offset, whence) == 0;
#else
        return fseeko(file, static_cast<off_t>(offset), whence) == 0;
#endif
    }
    uint64_t tell() const {
#ifdef _WIN32
        return static_cast<uint64_t>(_ftelli64(file));
#else
        return static_cast<uint64_t>(ftello(file));
#endif
    }
    std::FILE* file = nullptr;
    uint64_t fileSize = 0;
};

class MemorySource : public Source {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
    uint64_t size() const override { return bytes.size(); }
    bool read(uint64_t offset, void* out, size_t n) const override {
        if (offset > bytes.size() || n > bytes.size() - offset) return false;
        if (n) std::memcpy(out, bytes.data() + offset, n);
        return true;
    }

private:
    std::vector<uint8_t> bytes;
};

struct Chunk {
    uint32_t id = 0;
    uint32_t size = 0;      // as stored: data bytes, without header and pad
    uint64_t offset = 0;    // of the id
    uint32_t type = 0;      // form or list type for "RIFF" and "LIST"
    std::vector<Chunk> children;

    bool isList() const { return id == fcc("RIFF") || id == fcc("LIST"); }
    uint64_t dataOffset() const { return offset + 8; }
    // Offset just after the data and its pad byte.
    uint64_t end() const { return offset + 8 + size + (size & 1); }
    std::string name() const { return isList() ? fccText(id) + ":" + fccText(type) : fccText(id); }

    // The n-th child with this id (and list type, for lists), or null.
    const Chunk* child(uint32_t childId, int nth = 0, uint32_t listType = 0) const {
        for (const Chunk& c : children)
            if (c.id == childId && (listType == 0 || c.type == listType) && nth-- == 0) return &c;
        return nullptr;
    }
    const Chunk* list(uint32_t listType, int nth = 0) const {
        return child(fcc("LIST"), nth, listType);
    }
};

class Reader {
public:
    explicit Reader(const Source& source) : src(source) { walk(); }

    const Source& source() const { return src; }
    // Top-level chunks in file order (the RIFF chunks).
    const std::vector<Chunk>& chunks() const { return top; }
    // Everything that did not add up; empty for a well-formed file.
    const std::vector<std::string>& problems() const { return issues; }
    bool ok() const { return issues.empty(); }

    // Nothing when they are not all there, or more than any record a test
    // reads (a size read from a damaged file allocates nothing).
    static constexpr size_t kLargestRead = size_t(64) << 20;
    std::vector<uint8_t> bytes(uint64_t offset, size_t n) const {
        if (offset > src.size() || n > src.size() - offset || n > kLargestRead) return {};
        std::vector<uint8_t> out(n);
        if (!src.read(offset, out.data(), n)) out.clear();
        return out;
    }
    // The data of a chunk (at most limit bytes).
    std::vector<uint8_t> data(const Chunk& c, size_t limit = SIZE_MAX) const {
        size_t n = c.size < limit ? c.size : limit;
        return bytes(c.dataOffset(), n);
    }
    // The pad byte after an odd-sized chunk, or -1 when there is none.
    int padByte(const Chunk& c) const {
        if (!(c.size & 1)) return -1;
        uint8_t b = 0;
        return src.read(c.dataOffset() + c.size, &b, 1) ? b : -1;
    }
    uint32_t u32At(uint64_t offset) const {
        uint8_t b[4] = {};
        src.read(offset, b, 4);
        return rd32(b);
    }

private:
    void problem(const std::string& s) {
        if (issues.size() < 100) issues.push_back(s);
    }

    // Reads the chunks between begin and end into out.
    void walkRange(uint64_t begin, uint64_t end, std::vector<Chunk>& out, int depth) {
        uint64_t at = begin;
        while (at + 8 <= end) {
            uint8_t h[12];
            if (!src.read(at, h, 8)) {
                problem("cannot read the chunk header at " + std::to_string(at));
                return;
            }
            Chunk c;
            c.id = rd32(h);
            c.size = rd32(h + 4);
            c.offset = at;
            // No chunk has a zero id: these are bytes that never reached the
            // file (which would otherwise read as millions of empty chunks).
            if (c.id == 0) {
                problem("zeros where a chunk header goes at " + std::to_string(at));
                return;
            }
            if (c.offset + 8 + c.size > end) {
                problem("chunk " + fccText(c.id) + " at " + std::to_string(at) + " of size " +
                        std::to_string(c.size) + " runs past its parent's end " +
                        std::to_string(end));
                out.push_back(c);
                return;
            }
            if (c.isList()) {
                if (c.size < 4 || !src.read(at + 8, h + 8, 4)) {
                    problem("list at " + std::to_string(at) + " has no type");
                } else {
                    c.type = rd32(h + 8);
                    if (depth < 8) walkRange(at + 12, at + 8 + c.size, c.children, depth + 1);
                }
            }
            at = c.end();
            out.push_back(std::move(c));
        }
        if (at < end)
            problem("stray " + std::to_string(end - at) + " bytes at " + std::to_string(at));
        else if (at > end)
            problem("the pad byte of the chunk ending at " + std::to_string(at) +
                    " lies outside its parent");
    }

    void walk() {
        walkRange(0, src.size(), top, 0);
        for (const Chunk& c : top)
            if (c.id != fcc("RIFF")) problem("top-level chunk " + c.name() + " is not RIFF");
        if (top.empty()) problem("no RIFF chunk");
    }

    const Source& src;
    std::vector<Chunk> top;
    std::vector<std::string> issues;
};

// ------------------------------------------------------------- AVI records

struct MainHeader {
    uint32_t microSecPerFrame = 0, maxBytesPerSec = 0, paddingGranularity = 0, flags = 0,
             totalFrames = 0, initialFrames = 0, streams = 0, suggestedBufferSize = 0,
             width = 0, height = 0;
    static MainHeader parse(const std::vector<uint8_t>& d) {
        MainHeader h;
        if (d.size() < 40) return h;
        const uint8_t* p = d.data();
        h.microSecPerFrame = rd32(p);
        h.maxBytesPerSec = rd32(p + 4);
        h.paddingGranularity = rd32(p + 8);
        h.flags = rd32(p + 12);
        h.totalFrames = rd32(p + 16);
        h.initialFrames = rd32(p + 20);
        h.streams = rd32(p + 24);
        h.suggestedBufferSize = rd32(p + 28);
        h.width = rd32(p + 32);
        h.height = rd32(p + 36);
        return h;
    }
};

struct StreamHeader {
    uint32_t type = 0, handler = 0, flags = 0, initialFrames = 0, scale = 0, rate = 0, start = 0,
             length = 0, suggestedBufferSize = 0, quality = 0, sampleSize = 0;
    uint16_t priority = 0, language = 0;
    int16_t frame[4] = {};
    static StreamHeader parse(const std::vector<uint8_t>& d) {
        StreamHeader h;
        if (d.size() < 56) return h;
        const uint8_t* p = d.data();
        h.type = rd32(p);
        h.handler = rd32(p + 4);
        h.flags = rd32(p + 8);
        h.priority = rd16(p + 12);
        h.language = rd16(p + 14);
        h.initialFrames = rd32(p + 16);
        h.scale = rd32(p + 20);
        h.rate = rd32(p + 24);
        h.start = rd32(p + 28);
        h.length = rd32(p + 32);
        h.suggestedBufferSize = rd32(p + 36);
        h.quality = rd32(p + 40);
        h.sampleSize = rd32(p + 44);
        for (int i = 0; i < 4; ++i) h.frame[i] = int16_t(rd16(p + 48 + 2 * i));
        return h;
    }
};

struct LegacyEntry {
    uint32_t chunkId, flags, offset, length;
};

inline std::vector<LegacyEntry> parseIdx1(const std::vector<uint8_t>& d) {
    std::vector<LegacyEntry> out;
    for (size_t i = 0; i + 16 <= d.size(); i += 16)
        out.push_back({rd32(&d[i]), rd32(&d[i + 4]), rd32(&d[i + 8]), rd32(&d[i + 12])});
    return out;
}

struct SuperIndexEntry {
    uint64_t offset;
    uint32_t size, duration;
};

struct SuperIndex {
    uint16_t longsPerEntry = 0;
    uint8_t subType = 0, indexType = 0;
    uint32_t entriesInUse = 0, chunkId = 0;
    uint32_t reserved[3] = {};
    std::vector<SuperIndexEntry> entries;  // all slots of the chunk
    static SuperIndex parse(const std::vector<uint8_t>& d) {
        SuperIndex s;
        if (d.size() < 24) return s;
        const uint8_t* p = d.data();
        s.longsPerEntry = rd16(p);
        s.subType = p[2];
        s.indexType = p[3];
        s.entriesInUse = rd32(p + 4);
        s.chunkId = rd32(p + 8);
        for (int i = 0; i < 3; ++i) s.reserved[i] = rd32(p + 12 + 4 * i);
        for (size_t i = 24; i + 16 <= d.size(); i += 16)
            s.entries.push_back({rd64(&d[i]), rd32(&d[i + 8]), rd32(&d[i + 12])});
        return s;
    }
};

struct StandardIndexEntry {
    uint32_t offset, size;  // size keeps bit 31 (not a key frame)
};

struct StandardIndex {
    uint16_t longsPerEntry = 0;
    uint8_t subType = 0, indexType = 0;
    uint32_t entriesInUse = 0, chunkId = 0, reserved = 0;
    uint64_t baseOffset = 0;
    std::vector<StandardIndexEntry> entries;
    static StandardIndex parse(const std::vector<uint8_t>& d) {
        StandardIndex s;
        if (d.size() < 24) return s;
        const uint8_t* p = d.data();
        s.longsPerEntry = rd16(p);
        s.subType = p[2];
        s.indexType = p[3];
        s.entriesInUse = rd32(p + 4);
        s.chunkId = rd32(p + 8);
        s.baseOffset = rd64(p + 12);
        s.reserved = rd32(p + 20);
        for (size_t i = 24; i + 8 <= d.size(); i += 8)
            s.entries.push_back({rd32(&d[i]), rd32(&d[i + 4])});
        return s;
    }
};

// The parts of an AVI file that tests look at, found by structure.
struct AviFile {
    struct Stream {
        const Chunk* strl = nullptr;
        const Chunk* strh = nullptr;
        const Chunk* strf = nullptr;
        const Chunk* indexSlot = nullptr;  // "indx" or "JUNK" after "strf"
        StreamHeader header;
    };
    const Chunk* hdrl = nullptr;
    const Chunk* avih = nullptr;
    const Chunk* dmlh = nullptr;
    const Chunk* headerPadding = nullptr;  // "JUNK" between "hdrl" and "movi"
    MainHeader mainHeader;
    std::vector<Stream> streams;
    std::vector<const Chunk*> riffs;
    std::vector<const Chunk*> movis;  // one per RIFF chunk
    const Chunk* idx1 = nullptr;
    std::vector<std::string> problems;

    explicit AviFile(const Reader& r) {
        for (const Chunk& c : r.chunks())
            if (c.id == fcc("RIFF")) riffs.push_back(&c);
        if (riffs.empty() || riffs[0]->type != fcc("AVI ")) {
            problems.push_back("the first RIFF chunk is not of form \"AVI \"");
            return;
        }
        for (size_t i = 1; i < riffs.size(); ++i)
            if (riffs[i]->type != fcc("AVIX"))
                problems.push_back("RIFF chunk " + std::to_string(i) + " is not \"AVIX\"");
        const Chunk& r0 = *riffs[0];
        hdrl = r0.list(fcc("hdrl"));
        if (!hdrl) {
            problems.push_back("no hdrl list");
            return;
        }
        avih = hdrl->child(fcc("avih"));
        if (avih) mainHeader = MainHeader::parse(r.data(*avih));
        for (int i = 0;; ++i) {
            const Chunk* strl = hdrl->list(fcc("strl"), i);
            if (!strl) break;
            Stream s;
            s.strl = strl;
            s.strh = strl->child(fcc("strh"));
            s.strf = strl->child(fcc("strf"));
            for (size_t k = 0; k + 1 < strl->children.size(); ++k)
                if (strl->children[k].id == fcc("strf")) s.indexSlot = &strl->children[k + 1];
            if (s.strh) s.header = StreamHeader::parse(r.data(*s.strh));
            streams.push_back(s);
        }
        if (const Chunk* odml = hdrl->list(fcc("odml"))) dmlh = odml->child(fcc("dmlh"));
        for (size_t k = 0; k + 1 < r0.children.size(); ++k)
            if (&r0.children[k] == hdrl && r0.children[k + 1].id == fcc("JUNK"))
                headerPadding = &r0.children[k + 1];
        for (const Chunk* riffChunk : riffs) {
            const Chunk* m = riffChunk->list(fcc("movi"));
            if (!m) problems.push_back("a RIFF chunk has no movi list");
            movis.push_back(m);
        }
        idx1 = r0.child(fcc("idx1"));
    }

    // Data chunks of all "movi" lists in file order (index chunks and
    // padding left out).
    std::vector<const Chunk*> dataChunks() const {
        std::vector<const Chunk*> out;
        for (const Chunk* m : movis) {
            if (!m) continue;
            for (const Chunk& c : m->children)
                if ((c.id & 0xFFFF) != (fcc("ix00") & 0xFFFF) && c.id != fcc("JUNK"))
                    out.push_back(&c);
        }
        return out;
    }
    // Standard index chunks of all "movi" lists in file order.
    std::vector<const Chunk*> indexChunks() const {
        std::vector<const Chunk*> out;
        for (const Chunk* m : movis) {
            if (!m) continue;
            for (const Chunk& c : m->children)
                if ((c.id & 0xFFFF) == (fcc("ix00") & 0xFFFF)) out.push_back(&c);
        }
        return out;
    }
};

// ------------------------------------------ a file as the writer promised it

// One data chunk as it was handed to the writer.
struct WrittenChunk {
    uint32_t id = 0;
    uint32_t size = 0;
    bool keyFrame = false;
    // The bytes the file must hold for it, or null when they are not kept.
    const uint8_t* data = nullptr;
};

// What a file is expected to be: the complete one that finalize leaves, or
// one whose writer was killed, which must hold the chunks of its last
// checkpoint, indexed and counted.
struct Expectation {
    // The file of a writer that did not finish: bytes may follow its last
    // RIFF chunk, index chunks that nothing leads to yet may lie in its
    // "movi" lists, and RIFF 0 may end without its "idx1" while it is the
    // last RIFF chunk.
    bool killed = false;
    // The number of written chunks the indexes and counts describe (all
    // of them when the file is complete). Complete chunks written after
    // them may still lie in the "movi" lists.
    size_t indexed = SIZE_MAX;
    // The chunk that opens a RIFF chunk begun again after a split that
    // failed: the writer puts nothing where that split's indexes may lie,
    // so it may have fitted the RIFF chunk before.
    size_t splitAgainAt = SIZE_MAX;
};

// Everything that makes a file the complete one the writer promises for the
// chunks it reported as written: a well-formed structure ending with its
// last RIFF chunk; exactly these chunks in the "movi" lists, in order, and
// nothing else there but standard index chunks and padding; RIFF chunks
// that readers with signed sizes accept, each begun only when the chunk
// that opens it did not fit the one before; the legacy index of RIFF 0's
// chunks; the frame and sample counts of the headers; and each stream's
// super index (where the file has one, always with more than one RIFF
// chunk) leading to index chunks that lead to every chunk of the stream, in
// order. Returns the problems found.
// The first n bytes of a source: a killed file as readers see it, up to the
// end of its last RIFF chunk whose size the file holds.
class PrefixSource : public Source {
public:
    PrefixSource(const Source& whole, uint64_t n) : whole(whole), n(n) {}
    uint64_t size() const override { return n; }
    bool read(uint64_t offset, void* out, size_t count) const override {
        return offset <= n && count <= n - offset && whole.read(offset, out, count);
    }

private:
    const Source& whole;
    uint64_t n;
};

// Where the RIFF chunks of a file end, walking them by their sizes from the
// start: what follows is what a writer killed between checkpoints left past
// the sizes it had stored.
inline uint64_t endOfRiffChunks(const Source& src) {
    uint64_t at = 0;
    uint8_t h[8];
    while (at + 12 <= src.size() && src.read(at, h, 8) && rd32(h) == fcc("RIFF")) {
        const uint64_t end = at + 8 + rd32(h + 4);
        if (end > src.size()) break;
        at = end + (end & 1);
    }
    return at > src.size() ? src.size() : at;
}

inline std::vector<std::string> checkWrittenAvi(const Reader& r,
                                                const std::vector<WrittenChunk>& all,
                                                const Expectation& expect = Expectation{});

// The same check of the file a source holds; a killed file is read up to the
// end of its RIFF chunks, as readers read it, never through what lies past.
inline std::vector<std::string> checkWrittenAvi(const Source& src,
                                                const std::vector<WrittenChunk>& all,
                                                const Expectation& expect) {
    const PrefixSource prefix(src, expect.killed ? endOfRiffChunks(src) : src.size());
    return checkWrittenAvi(Reader(prefix), all, expect);
}

inline std::vector<std::string> checkWrittenAvi(const Reader& r,
                                                const std::vector<WrittenChunk>& all,
                                                const Expectation& expect) {
    constexpr int64_t kChargeLimit = 0x7F000000;
    constexpr uint64_t kLargestRiffSize = 0x7FFFFFFF;
    std::vector<std::string> bad;
    auto problem = [&](const std::string& s) {
        if (bad.size() < 20) bad.push_back(s);
    };
    auto charge = [](uint32_t size) { return int64_t(size) + (size & 1) + 16; };
    auto streamOf = [](uint32_t id) { return (id & 0xFFFF) == (fcc("01wb") & 0xFFFF) ? 1 : 0; };
    auto isIndexChunk = [](uint32_t id) { return (id & 0xFFFF) == (fcc("ix00") & 0xFFFF); };

    for (const std::string& p : r.problems()) problem("structure: " + p);
    if (!bad.empty()) return bad;
    const AviFile avi(r);
    for (const std::string& p : avi.problems) problem("layout: " + p);
    if (!bad.empty()) return bad;
    if (r.chunks().back().end() != r.source().size())
        problem("the file goes on after its last RIFF chunk");
    // The chunks the indexes and counts must describe.
    const std::vector<WrittenChunk> written(
        all.begin(), all.begin() + std::min(all.size(), expect.indexed));
    for (size_t k = 0; k < avi.riffs.size(); ++k)
        if (avi.riffs[k]->size > kLargestRiffSize)
            problem("RIFF chunk " + std::to_string(k) + " is larger than 2 GiB");
    const size_t streams = avi.streams.size();
    const bool multi = avi.riffs.size() > 1;

    // The data chunks in file order, each with its RIFF chunk.
    std::vector<const Chunk*> data;
    std::vector<size_t> riffOf;
    // The bytes of each RIFF chunk's index chunks and their retired copies.
    std::vector<int64_t> indexBytes(avi.movis.size(), 0);
    for (size_t k = 0; k < avi.movis.size(); ++k) {
        int64_t bytes = 0;
        for (const Chunk& c : avi.movis[k]->children) {
            if (isIndexChunk(c.id) || c.id == fcc("JUNK")) {
                bytes += int64_t(c.end() - c.offset);
                indexBytes[k] += int64_t(c.end() - c.offset);
                continue;
            }
            data.push_back(&c);
            riffOf.push_back(k);
            bytes += int64_t(c.end() - c.offset);
        }
        if (bytes > kChargeLimit)
            problem("RIFF chunk " + std::to_string(k) + " holds " + std::to_string(bytes) +
                    " bytes of chunks");
    }
    // A reader that walks on past the last data chunk (MPlayer's own
    // demuxer) skips at most 64 KiB of a chunk it does not know and reads
    // what follows as chunk headers: no chunk after the last data chunk is
    // larger.
    bool pastLastData = true;
    for (size_t k = avi.movis.size(); k-- > 0 && pastLastData;) {
        if (!avi.movis[k]) continue;
        const std::vector<Chunk>& in = avi.movis[k]->children;
        for (size_t m = in.size(); m-- > 0 && pastLastData;) {
            pastLastData = isIndexChunk(in[m].id) || in[m].id == fcc("JUNK");
            if (pastLastData && in[m].size > 65536)
                problem("a chunk " + fccText(in[m].id) + " of " + std::to_string(in[m].size) +
                        " bytes follows the last data chunk");
        }
    }
    // A killed file may hold complete chunks beyond those it indexes: the
    // sizes of a checkpoint landed, its header did not.
    if (data.size() > all.size() || (!expect.killed && data.size() != written.size()) ||
        data.size() < written.size())
        problem("the file holds " + std::to_string(data.size()) + " data chunks, " +
                std::to_string(written.size()) + " were written and indexed");
    const size_t n = std::min(data.size(), written.size());
    size_t inRiff0 = 0;
    while (inRiff0 < data.size() && riffOf[inRiff0] == 0) ++inRiff0;
    uint32_t frames = 0, framesInRiff0 = 0;
    uint64_t audioBytes = 0;
    for (size_t i = 0; i < std::min(data.size(), all.size()); ++i) {
        const Chunk& c = *data[i];
        const WrittenChunk& w = all[i];
        if (c.id != w.id || c.size != w.size) {
            problem("chunk " + std::to_string(i) + " is " + fccText(c.id) + " of " +
                    std::to_string(c.size) + " bytes, not " + fccText(w.id) + " of " +
                    std::to_string(w.size));
            return bad;
        }
        if (w.data && r.data(c) != std::vector<uint8_t>(w.data, w.data + w.size))
            problem("the data of chunk " + std::to_string(i) + " differs");
        if ((c.size & 1) && r.padByte(c) != 0)
            problem("chunk " + std::to_string(i) + " has no zero pad");
        if (i < n && streamOf(c.id) == 0) {
            ++frames;
            if (i < inRiff0) ++framesInRiff0;
        } else if (i < n) {
            audioBytes += c.size;
        }
        if (i > 0 && riffOf[i] != riffOf[i - 1]) {
            // A chunk begins the next RIFF chunk only when it did not fit:
            // by its charge (with its entry and the header of an index
            // chunk it may begin), or for RIFF 0 by the real size with its
            // "idx1". What the RIFF chunk before was charged for its index
            // chunks is at most their bytes in it, and its index chunks end
            // its "movi" list.
            const size_t before = riffOf[i - 1];
            int64_t charged = indexBytes[before];
            for (size_t m = 0; m < i; ++m)
                if (riffOf[m] == before) charged += charge(data[m]->size);
            const bool byCharge = charged + charge(c.size) + 32 > kChargeLimit;
            const uint64_t riff0Size =
                avi.movis[0]->end() + 8 + c.size + (c.size & 1) + 8 + 32 + 16 * (i + 1);
            const bool bySize = before == 0 && riff0Size > kLargestRiffSize;
            if (!byCharge && !bySize && i != expect.splitAgainAt)
                problem("chunk " + std::to_string(i) + " begins a RIFF chunk though it fitted");
        }
    }

    // RIFF 0's legacy index; a killed file's open RIFF 0 has none yet.
    const bool riff0Open = expect.killed && avi.riffs.size() == 1;
    if (!avi.idx1 && riff0Open) {
        // Readers find its chunks through the super index, or by scanning
        // when there are none yet.
    } else if (!avi.idx1) {
        problem("no idx1");
    } else {
        const std::vector<LegacyEntry> idx1 = parseIdx1(r.data(*avi.idx1));
        if (idx1.size() != inRiff0)
            problem("idx1 has " + std::to_string(idx1.size()) + " entries, RIFF 0 " +
                    std::to_string(inRiff0) + " chunks");
        for (size_t i = 0; i < std::min(idx1.size(), std::min(inRiff0, n)); ++i) {
            const LegacyEntry& e = idx1[i];
            if (e.chunkId != data[i]->id || e.length != data[i]->size ||
                e.offset != data[i]->offset - (avi.movis[0]->offset + 8) ||
                e.flags != (written[i].keyFrame ? 0x10u : 0u)) {
                problem("idx1 entry " + std::to_string(i) + " does not describe its chunk");
                break;
            }
        }
    }

    // The counts of the headers.
    if (avi.mainHeader.totalFrames != framesInRiff0) problem("avih does not count RIFF 0's frames");
    if (avi.mainHeader.streams != streams) problem("avih counts another number of streams");
    if (streams < 1 || (streams == 1 && audioBytes > 0)) {
        problem("the file has no stream for its chunks");
        return bad;
    }
    if (avi.streams[0].header.length != (frames ? frames : 1))
        problem("the video header counts " + std::to_string(avi.streams[0].header.length) +
                " frames, not " + std::to_string(frames));
    if (!avi.dmlh || r.u32At(avi.dmlh->dataOffset()) != (frames ? frames : 1))
        problem("dmlh does not count every frame");
    if (streams > 1) {
        const std::vector<uint8_t> wfx = r.data(*avi.streams[1].strf, 14);
        const uint32_t blockAlign = wfx.size() >= 14 ? rd16(&wfx[12]) : 0;
        // Past 2^32 blocks the length says the most it can.
        const uint64_t blocks = audioBytes && blockAlign ? audioBytes / blockAlign : 1;
        const uint32_t length = blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(blocks);
        if (avi.streams[1].header.length != length)
            problem("the audio header's length is not the bytes written");
    }

    // Standard and super indexes: a file of one RIFF chunk may do without.
    const std::vector<const Chunk*> ix = avi.indexChunks();
    bool superIndexes = multi;
    for (const AviFile::Stream& s : avi.streams)
        if (s.indexSlot && s.indexSlot->id == fcc("indx")) superIndexes = true;
    if (!superIndexes) {
        if (!ix.empty() && !expect.killed) problem("a file without super index has index chunks");
        if (riff0Open && !avi.idx1 && n > 0)
            problem("a killed file indexes its " + std::to_string(n) + " chunks nowhere");
        for (const AviFile::Stream& s : avi.streams)
            if (!s.indexSlot || s.indexSlot->id != fcc("JUNK"))
                problem("a placeholder is not JUNK");
        return bad;
    }
    // Where the super indexes lead; every index chunk in the lists must be one of them.
    std::vector<uint64_t> pointedAt;
    for (size_t s = 0; s < streams; ++s) {
        std::vector<size_t> mine;
        for (size_t i = 0; i < n; ++i)
            if (size_t(streamOf(data[i]->id)) == s) mine.push_back(i);
        const Chunk* slot = avi.streams[s].indexSlot;
        const std::string name = "stream " + std::to_string(s) + ": ";
        if (!slot || slot->size != 4120) {
            problem(name + "no index placeholder");
            continue;
        }
        if (mine.empty()) {
            if (slot->id != fcc("JUNK")) problem(name + "a super index for no chunk");
            continue;
        }
        if (slot->id != fcc("indx")) {
            problem(name + "no super index");
            continue;
        }
        const SuperIndex sup = SuperIndex::parse(r.data(*slot));
        if (sup.entriesInUse > 256 || sup.longsPerEntry != 4 || sup.indexType != 0)
            problem(name + "a malformed super index");
        size_t k = 0;
        for (uint32_t e = 0; e < sup.entriesInUse && e < sup.entries.size(); ++e) {
            const SuperIndexEntry& se = sup.entries[e];
            pointedAt.push_back(se.offset);
            const uint32_t ixId = r.u32At(se.offset);
            if (ixId != (s == 0 ? fcc("ix00") : fcc("ix01"))) {
                problem(name + "super index entry " + std::to_string(e) +
                        " points at no index chunk");
                return bad;
            }
            const StandardIndex x =
                StandardIndex::parse(r.bytes(se.offset + 8, r.u32At(se.offset + 4)));
            if (se.size != 32 + 8 * x.entries.size() || x.entriesInUse != x.entries.size() ||
                x.longsPerEntry != 2 || x.indexType != 1)
                problem(name + "index chunk " + std::to_string(e) + " is malformed");
            uint64_t bytes = 0;
            for (const StandardIndexEntry& xe : x.entries) {
                if (k >= mine.size()) {
                    problem(name + "more index entries than chunks");
                    return bad;
                }
                const Chunk& c = *data[mine[k]];
                if (x.chunkId != c.id || x.baseOffset + xe.offset != c.dataOffset() ||
                    (xe.size & 0x7FFFFFFF) != c.size ||
                    ((xe.size & 0x80000000u) == 0) != written[mine[k]].keyFrame) {
                    problem(name + "the index entry of chunk " + std::to_string(mine[k]) +
                            " does not describe it");
                    return bad;
                }
                bytes += c.size;
                ++k;
            }
            const StreamHeader& h = avi.streams[s].header;
            const uint32_t duration =
                h.sampleSize ? uint32_t(bytes / h.sampleSize) : uint32_t(x.entries.size());
            if (se.duration != duration)
                problem(name + "a super index entry has the wrong duration");
        }
        for (size_t e = sup.entriesInUse; e < sup.entries.size(); ++e)
            if (sup.entries[e].offset || sup.entries[e].size || sup.entries[e].duration) {
                problem(name + "an unused super index entry is not zero");
                break;
            }
        if (k != mine.size())
            problem(name + std::to_string(mine.size() - k) + " chunks are in no index");
    }
    // A complete file holds no index chunk that nothing leads to (a stray
    // copy of a retried write); a killed one may, written for a checkpoint
    // whose header did not land.
    if (!expect.killed) {
        for (const Chunk* c : ix)
            if (std::find(pointedAt.begin(), pointedAt.end(), c->offset) == pointedAt.end())
                problem("the index chunk at " + std::to_string(c->offset) +
                        " is one that no super index leads to");
        if (ix.size() != pointedAt.size())
            problem("the super indexes lead to " + std::to_string(pointedAt.size()) +
                    " index chunks, the lists hold " + std::to_string(ix.size()));
    }
    return bad;
}

}  // namespace riff
