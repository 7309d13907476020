// What a power cut may leave of a file, built from the calls a FakeDisk
// logged (recordOps). The kernel keeps only what it had written back: every
// write, size change and flush before the last flush that returned is on the
// disk; of those after it, any may be lost and the rest kept in any order,
// and a write that spans pages may lose any one of its 4 KiB pages.
//
// The logged calls are cut into epochs at the flushes. For each epoch the
// sweep builds, on the disk as the flush before it left it: the epoch kept
// whole and lost whole; each call lost alone and kept alone; each prefix;
// every subset when the epoch is short (the steps of a checkpoint), and some
// pseudo-random mixes; each page of a multi-page write lost (from the whole
// epoch, and as the only call kept); and each pair of overlapping writes
// landing in the other order. A state a power cut at any moment of a short
// epoch leaves is of this kind (every moment's calls are a part of the
// epoch's); of a long one, mostly data chunks past the sizes on disk, these
// are a sample.
#pragma once

#include "FakeDisk.h"

#include "common/RiffReader.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace powercut {

using Op = FakeDisk::Op;

// A file as a set of 4 KiB pages shared between states (copied on write).
class DiskImage : public riff::Source {
public:
    static constexpr uint64_t kPage = 4096;
    using Page = std::array<uint8_t, kPage>;

    uint64_t size() const override { return bytes; }
    bool read(uint64_t offset, void* out, size_t n) const override {
        return readPages(pages, kPage, bytes, offset, out, n, [](const auto& p) { return p->data(); });
    }

    // Applies one call; with skipPage, that page of a write does not land.
    void apply(const Op& op, int64_t skipPage = -1) {
        if (op.kind == Op::Flush) return;
        if (op.kind == Op::SizeChange) {
            cut(op.offset);
            return;
        }
        const uint64_t end = op.offset + op.length;
        if (!op.payload) {
            uint64_t at = op.offset;
            const uint8_t* data = op.bytes.data();
            while (at < end) {
                const uint64_t page = at / kPage, in = at % kPage;
                const size_t m = static_cast<size_t>(std::min<uint64_t>(end - at, kPage - in));
                if (int64_t(page) != skipPage) std::memcpy(writable(page).data() + in, data, m);
                at += m;
                data += m;
            }
        }
        if (end > bytes) bytes = end;
    }

private:
    Page& writable(uint64_t page) {
        std::shared_ptr<Page>& p = pages[page];
        if (!p) {
            p = std::make_shared<Page>();
            p->fill(0);
        } else if (p.use_count() > 1) {
            p = std::make_shared<Page>(*p);
        }
        return *p;
    }
    void cut(uint64_t newSize) {
        if (newSize < bytes) {
            for (auto it = pages.lower_bound((newSize + kPage - 1) / kPage); it != pages.end();)
                it = pages.erase(it);
            if (newSize % kPage && pages.count(newSize / kPage)) {
                Page& p = writable(newSize / kPage);
                std::memset(p.data() + newSize % kPage, 0, kPage - newSize % kPage);
            }
        }
        bytes = newSize;
    }

    std::map<uint64_t, std::shared_ptr<Page>> pages;
    uint64_t bytes = 0;
};

inline uint64_t firstPage(const Op& op) { return op.offset / DiskImage::kPage; }
inline uint64_t lastPage(const Op& op) {
    return (op.offset + op.length - 1) / DiskImage::kPage;
}
inline bool overlap(const Op& a, const Op& b) {
    return a.kind == Op::Write && b.kind == Op::Write && a.offset < b.offset + b.length &&
           b.offset < a.offset + a.length;
}

// One state: which calls of the epoch landed (in this order), and a page
// of one of them that did not.
struct State {
    std::vector<size_t> kept;  // indexes into the epoch, in the order applied
    size_t tornOp = SIZE_MAX;
    int64_t tornPage = -1;
};

// Epochs of at most this many calls have every subset of them swept.
constexpr size_t kWholeEpochCalls = 8;

// The states of one epoch of m calls, as the header describes them, each
// handed to visit as it is made; visit returns false to stop.
inline void forEachState(const std::vector<Op>& epoch, const std::function<bool(const State&)>& visit) {
    const size_t m = epoch.size();
    auto all = [&] {
        State s;
        for (size_t i = 0; i < m; ++i) s.kept.push_back(i);
        return s;
    };
    if (!visit(State{}) || m == 0) return;  // none landed
    if (!visit(all())) return;
    for (size_t j = 0; j < m; ++j) {
        State lost = all();
        lost.kept.erase(lost.kept.begin() + long(j));
        if (!visit(lost) || !visit(State{{j}})) return;
        if (j > 0 && j + 1 < m) {
            State prefix;
            for (size_t i = 0; i < j; ++i) prefix.kept.push_back(i);
            if (!visit(prefix)) return;
        }
    }
    // A short epoch (the steps of a checkpoint) is swept whole: every subset
    // of its calls, in order.
    if (m <= kWholeEpochCalls)
        for (uint32_t mask = 1; mask + 1 < (1u << m); ++mask) {
            State s;
            for (size_t i = 0; i < m; ++i)
                if (mask & (1u << i)) s.kept.push_back(i);
            if (!visit(s)) return;
        }
    uint32_t seed = 2654435761u * uint32_t(m + 1);
    for (int r = 0; r < 8 && m > 2; ++r) {
        State s;
        for (size_t i = 0; i < m; ++i) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) & 1) s.kept.push_back(i);
        }
        if (!visit(s)) return;
    }
    for (size_t j = 0; j < m; ++j) {
        const Op& op = epoch[j];
        if (op.kind != Op::Write || op.payload || firstPage(op) == lastPage(op)) continue;
        for (uint64_t p = firstPage(op); p <= lastPage(op); ++p) {
            State torn = all();
            torn.tornOp = j;
            torn.tornPage = int64_t(p);
            if (!visit(torn) || !visit(State{{j}, j, int64_t(p)})) return;
        }
    }
    for (size_t j = 0; j < m; ++j)
        for (size_t k = j + 1; k < m; ++k)
            if (overlap(epoch[j], epoch[k])) {
                State swapped = all();
                std::swap(swapped.kept[j], swapped.kept[k]);
                if (!visit(swapped)) return;
            }
}

inline DiskImage build(const DiskImage& durable, const std::vector<Op>& epoch, const State& s) {
    DiskImage image = durable;
    for (size_t i : s.kept) image.apply(epoch[i], i == s.tornOp ? s.tornPage : -1);
    return image;
}

// A checkpoint the writer committed: the index of the call that made its
// header claim it (its commit write), and the chunks it claims.
struct Commit {
    size_t op;
    size_t chunks;
};

struct Sweep {
    int epochs = 0;
    int states = 0;
    int bad = 0;
    std::vector<std::string> firstBad;
};

// Every state of every epoch that ends after the call `from` (where _init
// returned): the file must hold a checkpoint that its headers claim, at
// least the last one committed before the epoch's flush, each claimed chunk
// as written. check(image, chunks) gives the problems of a state that
// claims that many chunks.
inline Sweep sweep(const std::vector<Op>& ops, size_t from, const std::vector<Commit>& commits,
                   const std::function<std::vector<std::string>(const DiskImage&, size_t)>& check) {
    Sweep out;
    DiskImage durable;
    size_t start = 0;
    for (size_t end = 0; end <= ops.size(); ++end) {
        if (end < ops.size() && ops[end].kind != Op::Flush) continue;
        const std::vector<Op> epoch(ops.begin() + long(start), ops.begin() + long(end));
        if (end > from || end == ops.size()) {
            ++out.epochs;
            // The claims a state of this epoch may make: the last commit
            // durable before it, or one made in it.
            std::vector<size_t> claims;
            size_t durableClaim = 0;
            for (const Commit& c : commits) {
                if (c.op < start) durableClaim = c.chunks;
                if (c.op >= start && c.op < end) claims.push_back(c.chunks);
            }
            claims.insert(claims.begin(), durableClaim);
            forEachState(epoch, [&](const State& s) {
                const DiskImage image = build(durable, epoch, s);
                ++out.states;
                std::vector<std::string> first;
                bool good = false;
                for (size_t n : claims) {
                    const std::vector<std::string> p = check(image, n);
                    if (p.empty()) {
                        good = true;
                        break;
                    }
                    if (first.empty()) first = p;
                }
                if (!good && ++out.bad <= 5) {
                    std::string what = "calls " + std::to_string(start) + ".." +
                                       std::to_string(end) + " (" + std::to_string(s.kept.size()) +
                                       " of " + std::to_string(epoch.size()) + " kept";
                    if (s.tornOp != SIZE_MAX)
                        what += ", page " + std::to_string(s.tornPage) + " of call " +
                                std::to_string(start + s.tornOp) + " lost";
                    what += "), durable checkpoint of " + std::to_string(durableClaim) +
                            " chunks: " + (first.empty() ? std::string("?") : first.front());
                    out.firstBad.push_back(what);
                }
                // Enough to tell a writer that breaks the promise.
                return out.bad < 50;
            });
            if (out.bad >= 50) return out;
        }
        for (const Op& op : epoch) durable.apply(op);
        start = end + 1;
    }
    return out;
}

}  // namespace powercut
