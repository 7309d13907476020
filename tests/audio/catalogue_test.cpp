// The audio format catalogue against the Wine prefix's real ACM drivers and
// the scriptable test driver, compared with the test's own walk.
#include "audio/AcmCalls.h"
#include "audio/AudioCatalogue.h"

#include "AcmWalk.h"
#include "DebugCapture.h"
#include "drivers/acm_test/TestAcmControl.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using acmwalk::Accepted;
using acmwalk::ExpectedEntry;
using acmwalk::expectedCatalogue;

// Entries and their formats are paired by index, so their order counts. The size checks are fatal
// because the indexing after them would run past the shorter array. A fatal failure leaves only
// this helper; the calling test goes on.
void expectCatalogue(const AudioCatalogue& c, const std::vector<ExpectedEntry>& expected) {
    ASSERT_EQ(c.entries.size(), expected.size()) << "one entry per driver that accepted a format";
    for (size_t i = 0; i < expected.size(); ++i) {
        const AudioCodecEntry& got = c.entries[i];
        const ExpectedEntry& want = expected[i];
        SCOPED_TRACE("entry " + std::to_string(i) + " " + want.name);
        EXPECT_EQ(got.driverId, want.driverId);
        EXPECT_STREQ(got.name, want.name.c_str()) << "the entry's name is the driver's long name";
        ASSERT_EQ(got.formatDetails.size(), want.formats.size());
        ASSERT_EQ(got.formatBytes.size(), want.formats.size()) << "the three arrays are parallel";
        ASSERT_EQ(got.tagNames.size(), want.formats.size()) << "the three arrays are parallel";
        for (size_t k = 0; k < want.formats.size(); ++k) {
            SCOPED_TRACE("format " + std::to_string(k));
            const Accepted& a = want.formats[k];
            EXPECT_EQ(got.formatDetails[k].dwFormatTag, a.formatTag);
            EXPECT_EQ(got.formatDetails[k].dwFormatIndex, a.formatIndex);
            EXPECT_STREQ(got.formatDetails[k].szFormat, a.description.c_str());
            EXPECT_EQ(got.tagNames[k], a.tagName);
            EXPECT_EQ(got.formatBytes[k], a.bytes)
                << "a stored format is the structure as delivered, 18 + cbSize bytes long";
            EXPECT_EQ(got.formatDetails[k].pwfx, nullptr) << "no pointer into the build's scratch memory is kept";
        }
    }
}

// Returns nullptr when the driver has no entry. The pointer aims into the catalogue's own vector,
// so the tests fetch it again after a build instead of keeping it across one.
const AudioCodecEntry* entryOf(const AudioCatalogue& c, HACMDRIVERID id) {
    for (const AudioCodecEntry& e : c.entries)
        if (e.driverId == id) return &e;
    return nullptr;
}

class Catalogue : public ::testing::Test {
protected:
    // A fatal failure here keeps googletest from running the test body, so the tests can use
    // testDriver without checking it for null.
    void SetUp() override {
        ASSERT_TRUE(control.loaded()) << "the test ACM driver is installed in the prefix";
        testDriver = acmwalk::driverNamed(testacm::kLongName);
        ASSERT_NE(testDriver, nullptr) << "the test ACM driver is enumerated as a global driver";
    }
    void script(const testacm::Script& s) { ASSERT_TRUE(control.set(s)); }
    // The first call clears the catalogue and reads the formats for 44,100 Hz; the second keeps
    // them and puts those for 48,000 Hz in front. The calls cannot be swapped, because tests below
    // rely on that order. A failed build does not stop the caller, as both checks are non-fatal.
    void standardBuild() {
        EXPECT_TRUE(catalogue.EnumerateFormats(44100, 2, 16, true));
        EXPECT_TRUE(catalogue.EnumerateFormats(48000, 2, 16, false));
    }

    testacm::Control control;
    HACMDRIVERID testDriver = nullptr;
    AudioCatalogue catalogue;
};

// The expectation comes from asking the drivers directly, not from a fixed list, so it follows
// whatever drivers the prefix holds. The check that at44 is not empty keeps two empty catalogues
// from passing as equal.
TEST_F(Catalogue, StandardBuildMatchesTheDriversOwnAnswers) {
    standardBuild();
    auto at44 = acmwalk::accepted(44100, 2);
    auto at48 = acmwalk::accepted(48000, 2);
    ASSERT_FALSE(at44.empty()) << "Wine's IMA ADPCM and G.711 drivers accept 16-bit stereo at 44,100 Hz";
    expectCatalogue(catalogue, expectedCatalogue({at44, at48}));
}

TEST_F(Catalogue, DriverFirstSeenAt48kHzStandsFirst) {
    testacm::Script s;
    // With 48,000 Hz as the only rate, the driver accepts nothing in the first pass and gets its
    // entry in the second, when other drivers already have theirs.
    s.acceptedRates[0] = 48000;
    s.acceptedRates[1] = 0;
    script(s);
    standardBuild();
    ASSERT_FALSE(catalogue.entries.empty());
    EXPECT_EQ(catalogue.entries[0].driverId, testDriver)
        << "a driver first accepting in the 48,000 Hz build is inserted before all others";
    for (const auto& bytes : catalogue.entries[0].formatBytes)
        EXPECT_EQ(acmwalk::rateOf(bytes), 48000u) << "the driver converts without resampling";
    expectCatalogue(catalogue, acmwalk::expectedStandardCatalogue());
}

TEST_F(Catalogue, FormatAcceptedAtBothRatesIsStoredTwiceThe48kHzCopyFirst) {
    testacm::Script s;
    s.resamples = 1;  // every format from either source rate
    script(s);
    standardBuild();
    const AudioCodecEntry* e = entryOf(catalogue, testDriver);
    ASSERT_NE(e, nullptr);
    auto at44 = acmwalk::accepted(44100, 2);
    size_t n = 0;
    for (const Accepted& a : at44) n += a.driverId == testDriver;
    ASSERT_GT(n, 0u);
    ASSERT_EQ(e->formatCount(), 2 * n) << "no de-duplication beyond the driver key";
    // Formats 0 to n - 1 come from the second build and n to 2n - 1 from the first. As the driver
    // resamples, both builds got the same answers, so each format must equal the one n places
    // behind it.
    for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(e->formatBytes[k], e->formatBytes[k + n]) << "format " << k << " of the 48,000 Hz build first";
        EXPECT_EQ(e->formatDetails[k].dwFormatIndex, e->formatDetails[k + n].dwFormatIndex);
    }
    expectCatalogue(catalogue, expectedCatalogue({at44, acmwalk::accepted(48000, 2)}));
}

TEST_F(Catalogue, TagWithoutNameGivesLabelBeginningWithDash) {
    // Both modes use the same catalogue object; the resetting first call in standardBuild removes
    // the entry that the previous mode left.
    for (uint32_t mode : {testacm::kNameEmpty, testacm::kNameUnreadable}) {
        SCOPED_TRACE(mode == testacm::kNameEmpty ? "empty name" : "name query fails");
        testacm::Script s;
        s.patternTagName = mode;
        script(s);
        standardBuild();
        const AudioCodecEntry* e = entryOf(catalogue, testDriver);
        ASSERT_NE(e, nullptr);
        size_t pattern = 0;
        for (size_t k = 0; k < e->formatCount(); ++k) {
            std::string label = e->formatLabel(k);
            if (e->formatDetails[k].dwFormatTag == testacm::kTagPattern) {
                ++pattern;
                EXPECT_EQ(label, std::string(" - ") + e->formatDetails[k].szFormat);
            } else {
                EXPECT_EQ(label.rfind("MPEG Layer-3 - ", 0), 0u) << label;
            }
        }
        EXPECT_GT(pattern, 0u) << "the nameless tag's formats are still listed";
    }
}

// For a target rate other than 44,100 and 48,000 Hz the catalogue keeps the formats at the target
// rate and drops the others that a driver accepted. The expected list is therefore the drivers'
// own answers, filtered by the rate in the format bytes.
TEST_F(Catalogue, TargetRateOtherThanTheTwoKeepsOnlyThatRate) {
    testacm::Script s;
    s.resamples = 1;  // the driver itself would take every rate from 32,000 Hz
    script(s);
    EXPECT_TRUE(catalogue.EnumerateFormats(32000, 2, 16, true));
    auto walk = acmwalk::accepted(32000, 2);
    bool otherRateAccepted = false;
    std::vector<Accepted> only32;
    for (const Accepted& a : walk) {
        if (acmwalk::rateOf(a.bytes) == 32000)
            only32.push_back(a);
        else
            otherRateAccepted = true;
    }
    // Without a format at some other rate the filtered and unfiltered lists would be equal, and
    // the test would pass with no filter at all.
    ASSERT_TRUE(otherRateAccepted) << "the driver accepts other rates, so the rule is what filters them";
    ASSERT_FALSE(only32.empty());
    expectCatalogue(catalogue, expectedCatalogue({only32}));
}

TEST_F(Catalogue, ResetFalseKeepsEntriesAndAddsToTheirFront) {
    EXPECT_TRUE(catalogue.EnumerateFormats(48000, 2, 16, true));
    ASSERT_EQ(catalogue.entries.size(), 1u) << "at 48,000 Hz only the test driver converts";
    // A copy and not a reference, because the next build inserts into this same vector.
    const std::vector<std::vector<uint8_t>> first = catalogue.entries[0].formatBytes;
    EXPECT_TRUE(catalogue.EnumerateFormats(44100, 2, 16, false));
    const AudioCodecEntry* e = entryOf(catalogue, testDriver);
    ASSERT_NE(e, nullptr);
    // A larger count shows that new formats were added, and it keeps the iterator arithmetic below
    // from stepping in front of the vector's beginning.
    ASSERT_GT(e->formatBytes.size(), first.size());
    EXPECT_EQ(acmwalk::rateOf(e->formatBytes.front()), 44100u) << "new formats go to the front of the entry";
    EXPECT_TRUE(std::equal(first.begin(), first.end(), e->formatBytes.end() - first.size()))
        << "the earlier build's formats are kept, behind the new ones";
    EXPECT_EQ(catalogue.entries.back().driverId, testDriver)
        << "drivers first seen in the later build stand before it";
    expectCatalogue(catalogue, expectedCatalogue({acmwalk::accepted(48000, 2), acmwalk::accepted(44100, 2)}));
}

TEST_F(Catalogue, ResetTrueStartsOver) {
    standardBuild();
    ASSERT_NE(entryOf(catalogue, testDriver), nullptr);
    testacm::Script s;
    s.acceptedRates[0] = 0;  // accepts nothing any more
    script(s);
    standardBuild();
    EXPECT_EQ(entryOf(catalogue, testDriver), nullptr) << "a driver that accepts nothing has no entry";
    expectCatalogue(catalogue, acmwalk::expectedStandardCatalogue());
}

TEST_F(Catalogue, StoredFormatsAreTheirOwnLengthAndTextsComposeFromThem) {
    standardBuild();
    const AudioCodecEntry* e = entryOf(catalogue, testDriver);
    ASSERT_NE(e, nullptr);
    for (size_t k = 0; k < e->formatCount(); ++k) {
        const std::vector<uint8_t>& f = e->formatBytes[k];
        ASSERT_GE(f.size(), 18u);
        // Bytes 16 and 17 hold cbSize, low byte first. A cbSize of 12, for example, must give a
        // vector of 30 bytes.
        EXPECT_EQ(f.size(), 18u + (f[16] | (f[17] << 8))) << "not the ACM's buffer size of 50";
        char triple[64];
        // The expected text is built from the stored bytes, not from formatDetails. Three numbers
        // of at most ten digits, two spaces and the terminator take 33 bytes, so 64 are enough.
        std::snprintf(triple, sizeof triple, "%u %u %u", f[8] | (f[9] << 8) | (f[10] << 16) | (f[11] << 24),
                      f[2] | (f[3] << 8), acmwalk::rateOf(f));
        EXPECT_EQ(e->formatTriple(k), triple) << "nAvgBytesPerSec, nChannels, nSamplesPerSec";
        EXPECT_EQ(e->formatLabel(k), e->tagNames[k] + " - " + e->formatDetails[k].szFormat);
    }
}

TEST_F(Catalogue, DriverThatCannotBeOpenedIsSkippedWithItsText) {
    testacm::Script s;
    s.failDriverOpen = 1;
    script(s);
    DebugCapture debug;
    standardBuild();
    EXPECT_EQ(entryOf(catalogue, testDriver), nullptr);
    EXPECT_EQ(debug.count(" acmDriverEnumCallback - Error opening ACM driver "), 2u) << "once per build";
    EXPECT_FALSE(catalogue.entries.empty()) << "the other drivers are still walked";
}

// Wine's acmDriverClose never fails, so the failure comes through the seam:
// the real close runs, then the call reports an error.
MMRESULT WINAPI closeThenFail(HACMDRIVER driver, DWORD flags) {
    // The real close has to run, or each build would leave drivers open. The signature and the
    // WINAPI calling convention must match acmDriverClose, since both are stored in the same
    // function pointer.
    acmDriverClose(driver, flags);
    return MMSYSERR_ERROR;
}

TEST_F(Catalogue, DriverThatCannotBeClosedGivesItsTextAndTheBuildGoesOn) {
    DebugCapture debug;
    // The pointer is global and not part of the fixture, so it has to be put back or later tests
    // would run with the failing close. A failed check cannot skip the second assignment, because
    // standardBuild uses only non-fatal ones.
    acmcalls::catalogueDriverClose = closeThenFail;
    standardBuild();
    acmcalls::catalogueDriverClose = acmDriverClose;
    const size_t drivers = acmwalk::driverCount();
    EXPECT_NE(entryOf(catalogue, testDriver), nullptr) << "its formats were read before the close";
    EXPECT_EQ(debug.count("acmDriverEnumCallback - Couldnt close driver\n"), 2 * drivers)
        << "once per driver and build";
    expectCatalogue(catalogue, acmwalk::expectedStandardCatalogue());
}

// FindFormat on a hand-built catalogue: the whole format first, the five
// fields when no format agrees whole.
std::vector<uint8_t> waveFormat(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg, uint16_t align,
                                uint16_t bits, std::vector<uint8_t> extra = {}) {
    // The vector starts zeroed, with room for the 18 bytes of a WAVEFORMATEX and the extra bytes.
    // Extra bytes {0xF9, 0x07}, for example, give 20 bytes in all and a cbSize of 2.
    std::vector<uint8_t> f(18 + extra.size());
    auto put16 = [&](size_t o, uint16_t v) { f[o] = uint8_t(v); f[o + 1] = uint8_t(v >> 8); };
    auto put32 = [&](size_t o, uint32_t v) { put16(o, uint16_t(v)); put16(o + 2, uint16_t(v >> 16)); };
    put16(0, tag);
    put16(2, channels);
    put32(4, rate);
    put32(8, avg);
    put16(12, align);
    put16(14, bits);
    put16(16, static_cast<uint16_t>(extra.size()));
    for (size_t i = 0; i < extra.size(); ++i) f[18 + i] = extra[i];
    return f;
}

// The parameter is a copy, so the caller's format stays as it was. cbSize is not touched: a
// 20-byte format grown to 50 bytes still says that its own length is 20.
std::vector<uint8_t> withTail(std::vector<uint8_t> f, size_t size, uint8_t fill) {
    f.resize(size, fill);
    return f;
}

// Two formats that agree in their first 18 bytes and differ in their extra
// bytes are two choices (an MPEG Layer-3 encoder's constant and average bit
// rate variants of one byte rate, for one): each must be found as itself,
// not as whichever comes first. A stored format longer than its own 18 +
// cbSize bytes (Wine reports the caller's whole buffer as a format's size)
// is still that format.
TEST(FindFormat, FindsTheWholeFormatFirstAndTheFiveFieldsOtherwise) {
    AudioCatalogue c;
    HACMDRIVERID a = reinterpret_cast<HACMDRIVERID>(0x1000), b = reinterpret_cast<HACMDRIVERID>(0x2000);
    const auto base = waveFormat(0x11, 2, 44100, 44251, 2048, 4, {0xF9, 0x07});
    const auto twin = waveFormat(0x11, 2, 44100, 44251, 2048, 4, {0x00, 0x01});
    // Each format adds one element to each of the three parallel arrays. Details and tag name are
    // placeholders, since the cases search by the format bytes.
    auto addEntry = [&](HACMDRIVERID id, std::vector<std::vector<uint8_t>> formats) {
        AudioCodecEntry e;
        e.driverId = id;
        for (auto& f : formats) {
            e.formatBytes.push_back(f);
            e.formatDetails.push_back(ACMFORMATDETAILSA{});
            e.tagNames.push_back("t");
        }
        c.entries.push_back(e);
    };
    const auto unrelated = waveFormat(0x06, 2, 44100, 88200, 2, 8, {0, 0});
    addEntry(a, {unrelated});
    // The order is what gives the cases their force. Position 1 shares the five fields with twin
    // and base but has another block alignment, so a search by fields alone would stop there. twin
    // stands before base, so a search by the first 18 bytes would return 2 for both.
    addEntry(b, {unrelated, waveFormat(0x11, 2, 44100, 44251, 1024, 4, {0x00, 0x01}), twin, base});

    // entry and index count only where found is true. The block alignment is not among the five
    // fields: a query with 512 finds position 1, which has 1024.
    struct Case {
        const char* what;
        HACMDRIVERID id;
        std::vector<uint8_t> format;
        bool found;
        int entry, index;
    } cases[] = {
        {"the format itself", b, base, true, 1, 3},
        {"its twin in the first 18 bytes", b, twin, true, 1, 2},
        {"the format in a 50-byte buffer of zeros", b, withTail(base, 50, 0), true, 1, 3},
        {"the format followed by leftover bytes", b, withTail(base, 50, 0xCD), true, 1, 3},
        {"no whole match: the first with the five fields", b, waveFormat(0x11, 2, 44100, 44251, 512, 4, {1, 1}),
         true, 1, 1},
        {"no whole match, another length", b, waveFormat(0x11, 2, 44100, 44251, 2048, 4, {0, 0, 0}), true, 1, 1},
        {"another driver", a, base, false, 0, 0},
        {"other tag", b, waveFormat(0x12, 2, 44100, 44251, 2048, 4, {0, 0}), false, 0, 0},
        {"other channels", b, waveFormat(0x11, 1, 44100, 44251, 2048, 4, {0, 0}), false, 0, 0},
        {"other rate", b, waveFormat(0x11, 2, 48000, 44251, 2048, 4, {0, 0}), false, 0, 0},
        {"other byte rate", b, waveFormat(0x11, 2, 44100, 44252, 2048, 4, {0, 0}), false, 0, 0},
        {"other bits", b, waveFormat(0x11, 2, 44100, 44251, 2048, 8, {0, 0}), false, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int entry = -1, index = -1;
        bool found = c.FindFormat(k.id, reinterpret_cast<const WAVEFORMATEX*>(k.format.data()),
                                  static_cast<int>(k.format.size()), &entry, &index);
        EXPECT_EQ(found, k.found);
        if (k.found) {
            EXPECT_EQ(entry, k.entry);
            EXPECT_EQ(index, k.index);
        }
    }
    // The same two variables go through all four calls, so the final check that entry is still -1
    // covers each of them.
    int entry = -1, index = -1;
    EXPECT_FALSE(c.FindFormat(b, nullptr, 20, &entry, &index)) << "a null format finds nothing";
    EXPECT_FALSE(c.FindFormat(b, reinterpret_cast<const WAVEFORMATEX*>(base.data()), 0, &entry, &index))
        << "a size of 0 finds nothing";
    EXPECT_FALSE(c.FindFormat(b, reinterpret_cast<const WAVEFORMATEX*>(base.data()), 17, &entry, &index))
        << "fewer bytes than a WAVEFORMATEX are no format";
    AudioCatalogue empty;
    EXPECT_FALSE(empty.FindFormat(b, reinterpret_cast<const WAVEFORMATEX*>(base.data()), 20, &entry, &index));
    EXPECT_EQ(entry, -1) << "nothing is written without a match";
}

} // namespace
