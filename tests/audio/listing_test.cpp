// The host's audio listing (FLOUT_AUDIOFORMATS) through the plug-in DLL,
// against the test's own walk of the installed drivers.
#include "AcmWalk.h"
#include "SettingsBlob.h"
#include "drivers/acm_test/TestAcmControl.h"
#include "host/Session.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using audiotest::idWord;
using audiotest::settingsBlob;

struct Expected {
    std::vector<acmwalk::ExpectedEntry> entries;  // in listing order
    std::vector<std::string> rows;
};

// The listing the standard build should give: the catalogue's entries, each
// with its formats as label and triple rows.
Expected expectedListing() {
    Expected e;
    e.entries = acmwalk::expectedStandardCatalogue();
    e.rows = acmwalk::listingRows(e.entries);
    return e;
}

class AudioListing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(control.loaded());
        ASSERT_TRUE(session.open(FLOUT_DLL)) << session.error();
        testDriver = acmwalk::driverNamed(testacm::kLongName);
        ASSERT_NE(testDriver, nullptr);
    }
    testacm::Control control;
    Session session;
    HACMDRIVERID testDriver = nullptr;
};

TEST_F(AudioListing, WithoutChoiceListsEveryDriverAndMarksUncompressed) {
    Expected want = expectedListing();
    Listing got = session.audioListing();
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.reply, 0xFFFF0000u | static_cast<uint32_t>(want.entries.size()))
        << "no stored choice: the driver half is the index of \"Uncompressed Audio\", no format";
}

TEST_F(AudioListing, StoredChoiceIsMarkedAtItsDriverAndFormat) {
    Expected want = expectedListing();
    const size_t d = acmwalk::entryRow(want.entries, testDriver);
    ASSERT_LT(d, want.entries.size());
    const size_t k = 1;
    ASSERT_GT(want.entries[d].formats.size(), k);
    session.setState(settingsBlob(idWord(testDriver), want.entries[d].formats[k].bytes));
    Listing got = session.audioListing();
    EXPECT_EQ(got.rows, want.rows) << "a choice changes no row";
    EXPECT_EQ(got.reply, (static_cast<uint32_t>(k) << 16) | static_cast<uint32_t>(d));
}

TEST_F(AudioListing, StoredChoiceWhoseDriverIsGoneMarksUncompressed) {
    Expected before = expectedListing();
    const size_t d = acmwalk::entryRow(before.entries, testDriver);
    ASSERT_LT(d, before.entries.size());
    const std::vector<uint8_t> chosen = before.entries[d].formats[0].bytes;
    struct Case {
        const char* what;
        bool driverAcceptsNothing;
        uint32_t driverId;
    } cases[] = {
        {"the driver no longer converts the host's PCM", true, idWord(testDriver)},
        {"an identifier no installed driver has, for a format nobody offers", false, 0x7E570000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testacm::Script s;
        if (c.driverAcceptsNothing) s.acceptedRates[0] = 0;
        ASSERT_TRUE(control.set(s));
        std::vector<uint8_t> format = chosen;
        if (!c.driverAcceptsNothing) format[8] ^= 0x5A;  // an nAvgBytesPerSec no driver offers
        session.setState(settingsBlob(c.driverId, format));
        Expected want = expectedListing();
        Listing got = session.audioListing();
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.reply, 0xFFFF0000u | static_cast<uint32_t>(want.entries.size()))
            << "the driver half is the index of \"Uncompressed Audio\" and the format half none";
    }
}

TEST_F(AudioListing, StoredChoiceWithAStaleIdentifierIsFoundByItsFormat) {
    // Driver identifiers are addresses in the process: a blob from an earlier
    // run can carry one that names nothing now, or, once the installed
    // drivers have changed, one that names another driver, although the
    // driver of the format and the format itself are still installed.
    Expected before = expectedListing();
    const size_t d = acmwalk::entryRow(before.entries, testDriver);
    ASSERT_LT(d, before.entries.size());
    ASSERT_GT(before.entries.size(), 1u) << "another driver besides the test driver";
    const HACMDRIVERID other = before.entries[d == 0 ? 1 : 0].driverId;
    const std::vector<uint8_t> chosen = before.entries[d].formats[0].bytes;
    uint32_t k = 0;
    for (uint32_t i = 0; i < before.entries[d].formats.size(); ++i)
        if (before.entries[d].formats[i].bytes == chosen) k = i;
    const struct {
        const char* what;
        uint32_t driverId;
    } cases[] = {
        {"an identifier that names no driver now", 0x7E570000u},
        {"an identifier that names another driver now", idWord(other)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session.setState(settingsBlob(c.driverId, chosen));
        Listing got = session.audioListing();
        EXPECT_EQ(got.reply, (k << 16) | static_cast<uint32_t>(d))
            << "the choice is the driver that still offers exactly these format bytes";
        EXPECT_EQ(session.audioDescription(), testacm::kLongName);
    }
}

// Two formats of one driver that agree in their first 18 bytes and differ in
// their extra bytes are two choices: an MPEG Layer-3 encoder offers its
// constant and average bit rate modes of one byte rate so. The listing must
// mark the one chosen, or a host that applies the marked row again switches
// the user to the other mode; the description must name its driver.
TEST_F(AudioListing, FormatsThatDifferOnlyInTheirExtraBytesAreMarkedAsThemselves) {
    Expected want = expectedListing();
    const size_t d = acmwalk::entryRow(want.entries, testDriver);
    ASSERT_LT(d, want.entries.size());
    const auto& formats = want.entries[d].formats;
    const std::vector<uint32_t> twins = acmwalk::twinFormats(want.entries[d]);
    ASSERT_EQ(twins.size(), 2u) << "the test driver offers one pair of such formats";
    for (uint32_t k : twins) {
        SCOPED_TRACE(formats[k].description);
        session.setState(settingsBlob(idWord(testDriver), formats[k].bytes));
        EXPECT_EQ(session.audioListing().reply, (k << 16) | static_cast<uint32_t>(d));
        EXPECT_EQ(session.audioDescription(), testacm::kLongName);
    }
}

// Wine's ACM reports the caller's whole buffer (50 bytes) as every format's
// size, so blobs stored before the formats were cut to 18 + cbSize bytes hold
// 50-byte formats. Such a stored format is the format it holds: the listing
// marks it and the description names its driver, as the export converts it.
TEST_F(AudioListing, AStoredFormatOfTheEnumerationsSizeIsTheFormatItHolds) {
    Expected want = expectedListing();
    const size_t d = acmwalk::entryRow(want.entries, testDriver);
    ASSERT_LT(d, want.entries.size());
    for (uint8_t tail : {0x00, 0xCD}) {
        SCOPED_TRACE(tail ? "leftover bytes after the format" : "zeros after the format");
        for (uint32_t k = 0; k < want.entries[d].formats.size(); ++k) {
            std::vector<uint8_t> stored = want.entries[d].formats[k].bytes;
            ASSERT_LT(stored.size(), 50u);
            stored.resize(50, tail);
            for (uint32_t id : {idWord(testDriver), 0x7E570000u}) {
                session.setState(settingsBlob(id, stored));
                EXPECT_EQ(session.audioListing().reply, (k << 16) | static_cast<uint32_t>(d))
                    << want.entries[d].formats[k].description << ", driver word " << id;
                EXPECT_EQ(session.audioDescription(), testacm::kLongName);
            }
        }
    }
}

} // namespace
