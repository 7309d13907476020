// The settings blob: its exact layout, restoring states through the real
// VCM, the rejections, and a fuzz run against a guard page.
#include "ScriptedCodecs.h"

#include "common/GuardedBuffer.h"
#include "common/LittleEndian.h"
#include "plugin/PluginApp.h"
#include "video/CodecCatalogue.h"
#include "video/SettingsBlob.h"

#include <new>
#include <random>

using namespace video_test;
using testcodec::ACCEPT_RGB24;
using testcodec::kSlot1;
using testcodec::kSlot2;
using testcodec::kSlot3;

namespace {

// Checks how a codec selection, an audio format and the codecs' states are packed into one block
// of bytes and read back. Most tests script fake codecs, enumerate them into a catalogue, then
// either build a blob with the holder or write one by hand, and apply it to the same catalogue.
// Scripting comes before enumeration, because a later change to a script shows up only when the
// codec is asked again. The applied header values land in the fixture's own fields, which start at
// marker values so that an unwanted write is visible. The last part damages good blobs, first one
// field at a time and then at random.
constexpr uint32_t kTag = 0x00106600;

// Builds through the holder and returns a copy of the bytes, because the holder owns the blob and
// a later build may replace it. A null blob comes back as an empty vector, so a failed build is
// reported here and the caller's own checks still run.
std::vector<uint8_t> built(SettingsBlobHolder& holder, uint32_t fourcc, uint32_t driver,
                           const std::vector<uint8_t>& audio, const CodecCatalogue& codecs) {
    const uint8_t* blob = nullptr;
    uint32_t size = 0;
    EXPECT_TRUE(holder.buildSettings(&blob, &size, fourcc, driver, audio, codecs));
    EXPECT_EQ(blob, holder.data()) << "the holder keeps the blob it hands out";
    EXPECT_EQ(size, holder.size());
    return blob ? std::vector<uint8_t>(blob, blob + size) : std::vector<uint8_t>();
}

// A null state becomes an empty vector, so comparing a missing state fails the test instead of
// reading through null. A present state of size zero looks the same, which is why the test for
// empty states checks the pointers themselves.
std::vector<uint8_t> state(const uint8_t* p, int32_t n) {
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// Looks through the whole catalogue, usable or not, and returns the entry itself, so setting a
// state through the pointer changes what the next blob holds. The first match wins. An unknown
// name gives null, which the callers dereference unchecked, so the name must match the scripted
// one.
VideoCodecEntry* named(CodecCatalogue& codecs, const std::string& name) {
    for (size_t i = 0; i < codecs.allCodecs().size(); ++i)
        if (narrow(codecs.entry(i).name) == name) return &codecs.entry(i);
    return nullptr;
}

// Searches just the usable list, so together with named() it tells a codec that was filtered out
// from one that isn't in the catalogue.
bool usable(const CodecCatalogue& codecs, const std::string& name) {
    for (const VideoCodecEntry* e : codecs.usableCodecs())
        if (narrow(e->name) == name) return true;
    return false;
}

// An audio format of the 18 bytes of a WAVEFORMATEX. Its tag isn't PCM, so the cbSize at offset 16
// counts; it is zero, and the format is complete without extra bytes.
std::vector<uint8_t> waveFormat18() {
    std::vector<uint8_t> w(18);
    le::put16(w.data(), 0, 0x11);
    le::put16(w.data(), 2, 2);
    le::put32(w.data(), 4, 44100);
    le::put32(w.data(), 8, 44359);
    le::put16(w.data(), 12, 2048);
    le::put16(w.data(), 14, 4);
    le::put16(w.data(), 16, 0);
    return w;
}

// A hand-made blob, record by record.
struct BlobWriter {
    std::vector<uint8_t> bytes;
    void u32(uint32_t v) {
        uint8_t b[4];
        le::put32(b, 0, v);
        bytes.insert(bytes.end(), b, b + 4);
    }
    void raw(const std::vector<uint8_t>& v) { bytes.insert(bytes.end(), v.begin(), v.end()); }
    // Writes the layout without using the holder, so reader and writer can't agree on a shared
    // mistake. Each record's bytes are its single-pass, first-pass and second-pass states in that
    // order, and their length must be a multiple of three.
    static std::vector<uint8_t> make(uint32_t fourcc, uint32_t driver, const std::vector<uint8_t>& audio,
                                     const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& records) {
        BlobWriter w;
        w.u32(kTag);
        // Holds the place of the total size, which is known only after the last record and is
        // filled in at offset 4 below.
        w.u32(0);
        w.u32(fourcc);
        w.u32(driver);
        w.u32(static_cast<uint32_t>(audio.size()));
        w.raw(audio);
        w.u32(static_cast<uint32_t>(records.size()));
        for (const auto& r : records) {
            // The record stores the size of one state, not of all three: 12 bytes of states give S
            // = 4.
            const uint32_t s = static_cast<uint32_t>(r.second.size() / 3);
            w.u32(r.first);
            w.u32(s);
            w.raw(r.second);
        }
        le::put32(w.bytes.data(), 4, static_cast<uint32_t>(w.bytes.size()));
        return w.bytes;
    }
};

class Settings : public ScriptedCodecs {
protected:
    // The codecs are closed first, while what the base fixture set up is still there.
    void TearDown() override {
        codecs.closeCodecs();
        ScriptedCodecs::TearDown();
    }
    // Passes the vector's real length as the given size, so the size word inside the blob
    // disagrees with it only if the test made it so.
    bool apply(const std::vector<uint8_t>& blob) {
        return holder.applySettings(blob.data(), static_cast<uint32_t>(blob.size()), &fourcc, &driver, audio, codecs);
    }
    CodecCatalogue codecs;
    SettingsBlobHolder holder;
    // Markers no test blob carries in these fields: if they are still there after a refused blob,
    // nothing was written.
    uint32_t fourcc = 0xDEADBEEF, driver = 0xDEADBEEF;
    std::vector<uint8_t> audio = {0xAA};
};

// The smallest blob is six 32-bit words: tag, size, FourCC, driver, N and M. With N = 0 there is
// nothing between the N and M words.
TEST_F(Settings, UncompressedPcmAndNoUsableCodecGiveTheTwentyFourByteBlob) {
    codecs.enumerateCodecs();
    ASSERT_EQ(codecs.usableCount(), 0u);
    std::vector<uint8_t> blob = built(holder, 0, 0x1234, {}, codecs);
    ASSERT_EQ(blob.size(), 24u);
    EXPECT_EQ(le::u32(blob.data(), 0), kTag);
    EXPECT_EQ(le::u32(blob.data(), 4), 24u);
    EXPECT_EQ(le::u32(blob.data(), 8), 0u);
    EXPECT_EQ(le::u32(blob.data(), 12), 0x1234u);
    EXPECT_EQ(le::u32(blob.data(), 16), 0u) << "N";
    EXPECT_EQ(le::u32(blob.data(), 20), 0u) << "M";
}

TEST_F(Settings, TwoCodecsOfStateSizesZeroAndHundredGiveThreeHundredFiftyEightBytes) {
    script(kSlot1, accepting(ACCEPT_RGB24, L"NoState"));
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"Hundred"), 100, 0x10));
    codecs.enumerateCodecs();
    ASSERT_EQ(codecs.usableCount(), 2u);
    const std::vector<uint8_t> wave = waveFormat18();
    std::vector<uint8_t> blob = built(holder, kSlot2, 7, wave, codecs);
    ASSERT_EQ(blob.size(), 358u) << "24 + 18 + (8 + 0) + (8 + 3 x 100)";
    EXPECT_EQ(le::u32(blob.data(), 4), 358u);
    EXPECT_EQ(le::u32(blob.data(), 8), kSlot2);
    EXPECT_EQ(le::u32(blob.data(), 12), 7u);
    EXPECT_EQ(le::u32(blob.data(), 16), 18u);
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 20, blob.begin() + 38), wave);
    // M follows the audio directly, at 20 + 18 = 38. That isn't a multiple of four, so the words
    // after the audio have to be read and written bytewise.
    EXPECT_EQ(le::u32(blob.data(), 38), 2u) << "M";
    EXPECT_EQ(le::u32(blob.data(), 42), kSlot1);
    EXPECT_EQ(le::u32(blob.data(), 46), 0u);
    // The record of the codec without state is just its 8 bytes of header, so the next one starts
    // at 42 + 8 = 50 and its states at 58.
    EXPECT_EQ(le::u32(blob.data(), 50), kSlot2);
    EXPECT_EQ(le::u32(blob.data(), 54), 100u);
    // No state was set after enumeration, so all three are still the one the codec itself gave.
    const std::vector<uint8_t> s = stateBytes(100, 0x10);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(std::vector<uint8_t>(blob.begin() + 58 + 100 * k, blob.begin() + 158 + 100 * k), s)
            << "state " << k << " follows without padding";
}

TEST_F(Settings, ApplyingABuiltBlobRestoresStatesAndAudioBytes) {
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"One"), 8, 0x20));
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"Two"), 16, 0x30));
    codecs.enumerateCodecs();
    // This reference is used across filterCodecs and apply, so the test also depends on both
    // leaving the entries where they are.
    VideoCodecEntry& one = *named(codecs, "One");
    // Three different states, so that two of them swapped on the way out or back would be noticed.
    const std::vector<uint8_t> a = stateBytes(8, 1), b = stateBytes(8, 2), c = stateBytes(8, 3);
    one.setSinglePassState(a.data(), 8);
    one.setFirstPassState(b.data(), 8);
    one.setSecondPassState(c.data(), 8);
    codecs.filterCodecs(640, 480);
    const std::vector<uint8_t> wave = waveFormat18();
    const std::vector<uint8_t> blob = built(holder, kSlot1, 99, wave, codecs);

    // Everything changes afterwards ...
    const std::vector<uint8_t> junk(8, 0xEE);
    // The junk has the right size, so the record still fits the codec and only the contents
    // differ.
    one.setSinglePassState(junk.data(), 8);
    one.setFirstPassState(junk.data(), 8);
    one.setSecondPassState(junk.data(), 8);
    // ... and the blob brings it back.
    ASSERT_TRUE(apply(blob));
    EXPECT_EQ(fourcc, kSlot1);
    EXPECT_EQ(driver, 99u);
    EXPECT_EQ(audio, wave);
    EXPECT_EQ(state(one.singlePassState.get(), 8), a);
    EXPECT_EQ(state(one.firstPassState.get(), 8), b);
    EXPECT_EQ(state(one.secondPassState.get(), 8), c);
    // The second record is reached only if the reader steps over the first one's 8 + 3 x 8 bytes
    // correctly.
    const VideoCodecEntry& two = *named(codecs, "Two");
    EXPECT_EQ(two.stateSize, 16);
    EXPECT_EQ(state(two.secondPassState.get(), 16), stateBytes(16, 0x30));
}

TEST_F(Settings, RecordsForMissingCodecsOrChangedStateSizesAreSkipped) {
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"Same"), 4, 0x50));
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"Resized"), 6, 0x60));
    codecs.enumerateCodecs();
    // Three states each of 4, 6 and 10 bytes.
    const std::vector<uint8_t> four(12, 0x11), six(18, 0x22), gone(30, 0x33);
    const uint32_t kGone = testcodec::fourcc('G', 'O', 'N', 'E');
    // The record that applies comes last, so the reader must advance by 8 + 3 x S over both
    // skipped ones: 38 bytes for the missing codec, then 26 for the resized one.
    const std::vector<uint8_t> blob =
        BlobWriter::make(0, 0, {}, {{kGone, gone}, {kSlot2, six}, {kSlot1, four}});
    // The codec behind TST2 now keeps a state of another size.
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"Resized"), 7, 0x60));

    ASSERT_TRUE(apply(blob));
    const VideoCodecEntry& same = *named(codecs, "Same");
    EXPECT_EQ(state(same.firstPassState.get(), 4), std::vector<uint8_t>(4, 0x11))
        << "the record after a skipped one is still found";
    const VideoCodecEntry& resized = *named(codecs, "Resized");
    // The entry still says 6, the same as the record, so comparing those two alone would accept
    // it. Only asking the codec, which now answers 7, shows that the record no longer fits.
    EXPECT_EQ(resized.stateSize, 6);
    EXPECT_EQ(state(resized.singlePassState.get(), 6), stateBytes(6, 0x60))
        << "a record whose size the codec no longer answers leaves the codec's states";
}

TEST_F(Settings, ARecordOfSizeZeroLeavesThreePresentEmptyStates) {
    script(kSlot1, accepting(ACCEPT_RGB24, L"Empty"));
    codecs.enumerateCodecs();
    ASSERT_TRUE(apply(BlobWriter::make(0, 0, {}, {{kSlot1, {}}})));
    const VideoCodecEntry& e = *named(codecs, "Empty");
    EXPECT_EQ(e.stateSize, 0);
    // Size zero must still leave pointers that aren't null, since null means that there is no
    // state at all.
    EXPECT_NE(e.singlePassState, nullptr);
    EXPECT_NE(e.firstPassState, nullptr);
    EXPECT_NE(e.secondPassState, nullptr);
}

// Records are written from the usable codecs in list order, so the records
// of a FourCC shared by two codecs pair with those codecs in that order. Were
// every record applied to the first codec of the FourCC, the second record
// would give it the other codec's state and leave the other codec at its
// defaults.
TEST_F(Settings, RecordsOfASharedFourccPairWithItsCodecsInOrder) {
    const uint32_t kDupe = testcodec::fourcc('D', 'U', 'P', 'E');
    // This one takes the first slot but accepts no layout, so a reader that went by slot order
    // alone would give it the first record.
    script(kSlot1, withState(accepting(0, L"Unusable", kDupe), 2, 0x60));
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"First", kDupe), 2, 0x70));
    script(kSlot3, withState(accepting(ACCEPT_RGB24, L"Second", kDupe), 2, 0x80));
    codecs.enumerateCodecs();
    // Two bytes per state: the first-pass states are 2, 2 in the first record and 5, 5 in the
    // second, so the value shows both which record arrived and which of its parts.
    const std::vector<uint8_t> first = {1, 1, 2, 2, 3, 3}, second = {4, 4, 5, 5, 6, 6};
    const std::vector<uint8_t> blob = BlobWriter::make(0, 0, {}, {{kDupe, first}, {kDupe, second}});
    ASSERT_TRUE(apply(blob));
    EXPECT_EQ(state(named(codecs, "First")->firstPassState.get(), 2), std::vector<uint8_t>(2, 2));
    EXPECT_EQ(state(named(codecs, "Second")->firstPassState.get(), 2), std::vector<uint8_t>(2, 5));
    EXPECT_EQ(state(named(codecs, "Unusable")->singlePassState.get(), 2), stateBytes(2, 0x60))
        << "the records were written from the usable codecs; one that accepts no layout comes after them";

    // Comparing whole blobs works because FourCC, driver and audio are given as the same zeros and
    // empty format that the hand-made one has.
    EXPECT_EQ(built(holder, 0, 0, {}, codecs), blob) << "and written back the same way";

    ASSERT_TRUE(apply(BlobWriter::make(0, 0, {}, {{kDupe, first}, {kDupe, second}, {kDupe, first}})));
    EXPECT_EQ(state(named(codecs, "Unusable")->singlePassState.get(), 2), std::vector<uint8_t>(2, 1))
        << "a third record finds the codec that has left the usable list";
}

TEST_F(Settings, ACodecThatLeftTheUsableListStillGetsItsStates) {
    script(kSlot3, withState(accepting(ACCEPT_RGB24, L"Leaving"), 3, 0x90));
    codecs.enumerateCodecs();
    const std::vector<uint8_t> blob = built(holder, 0, 0, {}, codecs);
    // The same codec with the same state, now accepting no layout. The catalogue notices when
    // filterCodecs asks again; the entry stays and only its place in the usable list goes.
    script(kSlot3, withState(accepting(0, L"Leaving"), 3, 0x90));
    codecs.filterCodecs(640, 480);
    ASSERT_FALSE(usable(codecs, "Leaving"));
    VideoCodecEntry& e = *named(codecs, "Leaving");
    const std::vector<uint8_t> junk(3, 0);
    // Only the first-pass state is overwritten, so that is the one whose return proves the record
    // was applied.
    e.setFirstPassState(junk.data(), 3);
    ASSERT_TRUE(apply(blob));
    EXPECT_EQ(state(e.firstPassState.get(), 3), stateBytes(3, 0x90));
}

// The usable rows are the catalogue's entries themselves: what a state
// request restores is in the next blob at once.
TEST_F(Settings, RestoredStatesAreInTheNextBlobAtOnce) {
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"Held"), 2, 0x01));
    codecs.enumerateCodecs();
    // With no audio, the 24 bytes of header and counts and the record's own 8 put the first byte
    // of the single-pass state at 32.
    ASSERT_EQ(built(holder, 0, 0, {}, codecs)[32], 0x01);
    ASSERT_TRUE(apply(BlobWriter::make(0, 0, {}, {{kSlot1, std::vector<uint8_t>(6, 0x77)}})));
    const std::vector<uint8_t> blob = built(holder, 0, 0, {}, codecs);
    ASSERT_EQ(blob.size(), 24u + 8 + 6);
    EXPECT_EQ(blob[32], 0x77);
}

// A blob that cannot be built is no blob: the holder says so, and the one it
// handed out before stays valid for the host that still reads it.
TEST_F(Settings, ABlobThatCannotBeBuiltFailsAndKeepsTheBlobBefore) {
    const std::vector<uint8_t> before = built(holder, kSlot1, 5, waveFormat18(), codecs);
    const uint8_t* held = holder.data();
    const settingsblob::Allocate real = settingsblob::allocate;
    settingsblob::allocate = [](size_t) -> uint8_t* { return nullptr; };
    // Both outputs start as a plausible answer, so the checks for null and zero prove that the
    // failing build cleared them.
    const uint8_t* out = held;
    uint32_t size = 1;
    const bool ok = holder.buildSettings(&out, &size, kSlot2, 6, {}, codecs);
    // The allocator is shared by the whole program, so it is put back before anything is asserted;
    // an ASSERT returning early would leave later tests unable to build a blob.
    settingsblob::allocate = real;
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    // Fatal, because the next line reads through the old pointer.
    ASSERT_EQ(holder.data(), held);
    EXPECT_EQ(std::vector<uint8_t>(held, held + holder.size()), before);
}

// The host stores whatever the state query hands out as the user's settings;
// an empty answer given as success would store "nothing chosen". A blob that
// cannot be built is reported by the query's result instead.
TEST_F(Settings, TheStateQueryReportsABlobThatCannotBeBuilt) {
    // Goes through the application's global object, so the blob here is not the fixture's.
    PluginApp& app = theApp();
    // The reply is a 4-byte pointer followed by a 4-byte size.
    uint8_t reply[8] = {};
    ASSERT_EQ(app.Query(host::QUERY_STATE, reply), 0);
    const uint8_t* before = static_cast<const uint8_t*>(le::ptr(reply, 0));
    ASSERT_NE(before, nullptr);
    const std::vector<uint8_t> held(before, before + le::u32(reply, 4));

    const settingsblob::Allocate real = settingsblob::allocate;
    settingsblob::allocate = [](size_t) -> uint8_t* { return nullptr; };
    // Filled with a pattern, so a null pointer and a zero size can be there only if the failing
    // query wrote them.
    std::memset(reply, 0xAA, sizeof reply);
    const int32_t result = app.Query(host::QUERY_STATE, reply);
    settingsblob::allocate = real;
    EXPECT_NE(result, 0);
    EXPECT_EQ(le::ptr(reply, 0), nullptr);
    EXPECT_EQ(le::u32(reply, 4), 0u);
    // Reads through the pointer of the first query, after the failed one, and compares with the
    // copy taken in between.
    EXPECT_EQ(std::vector<uint8_t>(before, before + held.size()), held)
        << "the blob handed out before is still there to read";
}

// --- rejections ------------------------------------------------------------------

struct Rejection {
    const char* what;
    std::vector<uint8_t> (*make)();
};

// The blob the mutations start from, 41 bytes: N = 3 at 16, audio at 20, M = 1 at 23, the record's
// FourCC at 27, S = 2 at 31 and six state bytes from 35. The offsets patched below follow from
// this, so changing the audio length moves them.
std::vector<uint8_t> good() { return BlobWriter::make(kSlot1, 5, {1, 2, 3}, {{kSlot1, std::vector<uint8_t>(6, 9)}}); }
std::vector<uint8_t> wrongTag() { auto b = good(); b[0] ^= 1; return b; }
std::vector<uint8_t> sizeTooLarge() { auto b = good(); le::put32(b.data(), 4, static_cast<uint32_t>(b.size() + 1)); return b; }
std::vector<uint8_t> sizeTooSmall() { auto b = good(); le::put32(b.data(), 4, static_cast<uint32_t>(b.size() - 1)); return b; }
std::vector<uint8_t> audioOverrun() { auto b = good(); le::put32(b.data(), 16, static_cast<uint32_t>(b.size())); return b; }
// In 32 bits, 20 + N wraps round to 4, which would look well inside the blob.
std::vector<uint8_t> audioHuge() { auto b = good(); le::put32(b.data(), 16, 0xFFFFFFF0u); return b; }
// The only record ends exactly at the end of the blob, so the second has not even a header.
std::vector<uint8_t> countOverrun() { auto b = good(); le::put32(b.data(), 23, 2); return b; }
std::vector<uint8_t> countHuge() { auto b = good(); le::put32(b.data(), 23, 0xFFFFFFFFu); return b; }
// Three states of 3 bytes need nine, and six are left.
std::vector<uint8_t> stateOverrun() { auto b = good(); le::put32(b.data(), 31, 3); return b; }
// 3 x 0x55555556 is 0x100000002, which is 2 in 32 bits and would seem to fit into the six bytes
// left.
std::vector<uint8_t> stateWraps() { auto b = good(); le::put32(b.data(), 31, 0x55555556u); return b; }
std::vector<uint8_t> stateNegative() { auto b = good(); le::put32(b.data(), 31, 0x80000002u); return b; }
// The size word is corrected to the shorter length, so the blob passes the size check and has to
// be refused for its contents: N still says 3, but the blob ends right after that word.
std::vector<uint8_t> truncated() { auto b = good(); b.resize(20); le::put32(b.data(), 4, 20); return b; }
std::vector<uint8_t> headerOnly() { auto b = good(); b.resize(8); le::put32(b.data(), 4, 8); return b; }

class Rejected : public Settings, public ::testing::WithParamInterface<Rejection> {};

TEST_P(Rejected, ChangesNothing) {
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"Kept"), 2, 0x44));
    codecs.enumerateCodecs();
    ASSERT_TRUE(apply(good())) << "the unmutated blob is accepted";
    // The good blob has just set these, so the markers go back before the damaged one is tried.
    fourcc = driver = 0xDEADBEEF;
    audio = {0xAA};
    VideoCodecEntry& e = *named(codecs, "Kept");
    // Differs from the 9s in the good blob, so a state copied before the error was found would
    // show.
    const std::vector<uint8_t> mark(2, 0x5C);
    e.setSinglePassState(mark.data(), 2);

    EXPECT_FALSE(apply(GetParam().make())) << GetParam().what;
    EXPECT_EQ(fourcc, 0xDEADBEEFu);
    EXPECT_EQ(driver, 0xDEADBEEFu);
    EXPECT_EQ(audio, std::vector<uint8_t>{0xAA});
    EXPECT_EQ(state(e.singlePassState.get(), 2), mark);
}

INSTANTIATE_TEST_SUITE_P(
    Blobs, Rejected,
    ::testing::Values(Rejection{"wrong tag", wrongTag}, Rejection{"stored size above the given", sizeTooLarge},
                      Rejection{"stored size below the given", sizeTooSmall},
                      Rejection{"N past the end", audioOverrun}, Rejection{"N near 4 GiB", audioHuge},
                      Rejection{"M one too many", countOverrun}, Rejection{"M of 4 billion", countHuge},
                      Rejection{"S past the end", stateOverrun}, Rejection{"3 x S wrapping in 32 bits", stateWraps},
                      Rejection{"S negative as a state size", stateNegative},
                      Rejection{"no record count", truncated}, Rejection{"header only", headerOnly}));

// A format's cbSize states how many extra bytes follow its 18; the ACM copies
// that many when it opens a stream, so they must all be in the blob. PCM
// formats have no extra bytes, and the ACM reads no cbSize of theirs.
TEST_F(Settings, AFormatWhoseExtraBytesAreNotAllThereIsRefused) {
    struct Case { const char* what; uint16_t tag; size_t bytes; uint16_t cbSize; bool taken; };
    // A format other than PCM is taken when 18 + cbSize is at most its length: 18 + 2 = 20 fits,
    // 18 + 3 = 21 doesn't. Spare bytes at the end do no harm.
    const Case cases[] = {
        {"two extra bytes, both there", 0x55, 20, 2, true},
        {"three extra bytes, two there", 0x55, 20, 3, false},
        {"65535 extra bytes, two there", 0x55, 20, 0xFFFF, false},
        {"no extra bytes, two more there", 0xFFFF, 20, 0, true},
        {"PCM whose cbSize says 65535", WAVE_FORMAT_PCM, 18, 0xFFFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> format(c.bytes, 0x33);
        le::put16(format.data(), 0, c.tag);
        le::put16(format.data(), 16, c.cbSize);
        // Set anew for every case, since a format taken earlier would otherwise still be there.
        audio = {0xAA};
        EXPECT_EQ(apply(BlobWriter::make(0, 5, format, {})), c.taken);
        EXPECT_EQ(audio, c.taken ? format : std::vector<uint8_t>{0xAA});
    }
}

TEST_F(Settings, NullAndEmptyBlobsAreRejected) {
    std::vector<uint8_t> blob = good();
    EXPECT_FALSE(holder.applySettings(nullptr, static_cast<uint32_t>(blob.size()), &fourcc, &driver, audio, codecs));
    EXPECT_FALSE(holder.applySettings(blob.data(), 0, &fourcc, &driver, audio, codecs));
    EXPECT_EQ(audio, std::vector<uint8_t>{0xAA});
}

// --- fuzz --------------------------------------------------------------------------

TEST_F(Settings, FuzzedBlobsNeverReadPastTheirEnd) {
    script(kSlot1, withState(accepting(ACCEPT_RGB24, L"F1"), 5, 1));
    script(kSlot2, withState(accepting(ACCEPT_RGB24, L"F2"), 40, 2));
    codecs.enumerateCodecs();
    const std::vector<uint8_t> seed = built(holder, kSlot1, 3, waveFormat18(), codecs);
    ASSERT_GT(seed.size(), 24u);

    // Large enough for every mutant: the seed is 24 + 18 + (8 + 15) + (8 + 120) = 193 bytes, and
    // four edits add at most 63 each, which gives 445.
    GuardedBuffer guard(8192);
    ASSERT_TRUE(guard.ok());
    // A fixed seed, so a failing round comes up again on the next run.
    std::mt19937 rng(20240601);
    // Values at the edges of the reader's arithmetic: small counts, the sign bit, an S whose
    // triple wraps to 2, and the seed's own size. As N, the size less 20 makes the audio end
    // exactly at the end of the blob, leaving no room for M.
    const uint32_t interesting[] = {0, 1, 2, 3, 4, 7, 8, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x55555556u,
                                    static_cast<uint32_t>(seed.size()), static_cast<uint32_t>(seed.size() - 20)};
    int accepted = 0, rejected = 0;
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> blob;
        // Every fifth round is random bytes from scratch; about half of those long enough get a
        // valid tag and size, as without them they would hardly pass the first checks.
        if (round % 5 == 0) {
            blob.resize(rng() % 300);
            for (uint8_t& b : blob) b = static_cast<uint8_t>(rng());
            if (blob.size() >= 8 && (rng() & 1)) {
                le::put32(blob.data(), 0, kTag);
                le::put32(blob.data(), 4, static_cast<uint32_t>(blob.size()));
            }
        } else {
            blob = seed;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < edits; ++k) {
                switch (rng() % 4) {
                case 0: blob[rng() % blob.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                case 1: {
                    // The last possible position is size - 4, so the four bytes always fit. This
                    // needs a blob of at least 4 bytes, and the cut below never leaves fewer than
                    // 8.
                    size_t at = rng() % (blob.size() - 3);
                    le::put32(blob.data(), at, interesting[rng() % (sizeof interesting / sizeof *interesting)]);
                    break;
                }
                // Cuts to a length from 8 up to the present one, which keeps both the tag and the
                // size word.
                case 2: blob.resize(8 + rng() % (blob.size() - 7)); break;
                default: blob.insert(blob.end(), rng() % 64, static_cast<uint8_t>(rng())); break;
                }
            }
            // Most mutants keep a consistent size word, so that the reader
            // gets past the first check and walks the counts.
            if (blob.size() >= 8 && rng() % 8) le::put32(blob.data(), 4, static_cast<uint32_t>(blob.size()));
        }
        const uint8_t* at = guard.place(blob);
        // The audio carries over from round to round, so a refused blob is compared with what the
        // last accepted one left, not with a marker.
        std::vector<uint8_t> audioBefore = audio;
        const bool ok = holder.applySettings(at, static_cast<uint32_t>(blob.size()), &fourcc, &driver, audio, codecs);
        if (ok) {
            ++accepted;
            ASSERT_GE(blob.size(), 24u);
            ASSERT_EQ(le::u32(blob.data(), 4), blob.size()) << "only a blob carrying its own size is accepted";
            // The limits are worked out again from the blob's own bytes, independently of what the
            // reader reported.
            const uint32_t n = le::u32(blob.data(), 16);
            ASSERT_LE(24u + n, blob.size());
            ASSERT_EQ(audio, std::vector<uint8_t>(blob.begin() + 20, blob.begin() + 20 + n));
            // The length test comes first because the cbSize at 16 is there only in a format of 18
            // bytes or more.
            if (n >= 18 && le::u16(audio.data(), 0) != WAVE_FORMAT_PCM) {
                ASSERT_LE(18u + le::u16(audio.data(), 16), n) << "a format's extra bytes lie inside it";
            }
        } else {
            ++rejected;
            ASSERT_EQ(audio, audioBefore) << "a rejected blob changes nothing";
        }
        // Checked after accepted and refused blobs alike: an entry that claims a state size must
        // have all three states, or the next build would copy from null.
        for (const VideoCodecEntry& e : codecs.allCodecs())
            ASSERT_TRUE(e.stateSize == 0 || (e.singlePassState && e.firstPassState && e.secondPassState));
    }
    // A reader that refused everything would pass all the checks above, so the run must also have
    // accepted a fair number, and refused some.
    EXPECT_GT(accepted, 100) << "the run reaches the record walk, not only the first checks";
    EXPECT_GT(rejected, 100);
    std::printf("fuzz: %d accepted, %d rejected\n", accepted, rejected);
}

} // namespace
