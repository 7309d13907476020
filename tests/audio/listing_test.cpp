// The host's audio listing (FLOUT_AUDIOFORMATS) through the plug-in DLL,
// against the test's own walk of the installed drivers.
#include "AcmWalk.h"
#include "drivers/acm_test/TestAcmControl.h"
#include "host/Session.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The settings blob of a choice: uncompressed video, this audio format of
// this driver, no codec records.
std::vector<uint8_t> settingsWithAudio(uint32_t driverId, const std::vector<uint8_t>& format) {
    std::vector<uint8_t> b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(0x00106600);
    put32(static_cast<uint32_t>(24 + format.size()));
    put32(0);  // video FourCC: uncompressed
    put32(driverId);
    put32(static_cast<uint32_t>(format.size()));
    b.insert(b.end(), format.begin(), format.end());
    put32(0);  // no codec records
    return b;
}

uint32_t idWord(HACMDRIVERID id) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id)); }

struct Expected {
    std::vector<std::string> rows;
    std::vector<HACMDRIVERID> drivers;               // in listing order
    std::vector<std::vector<acmwalk::Accepted>> formats;  // per driver, in listing order
};

// The listing the standard build should give: drivers newest first, each
// with its formats newest first, as label and triple rows.
Expected expectedListing() {
    std::vector<acmwalk::Accepted> all = acmwalk::accepted(44100, 2);
    std::vector<acmwalk::Accepted> at48 = acmwalk::accepted(48000, 2);
    all.insert(all.end(), at48.begin(), at48.end());
    Expected e;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        size_t i = 0;
        while (i < e.drivers.size() && e.drivers[i] != it->driverId) ++i;
        if (i == e.drivers.size()) {
            e.drivers.push_back(it->driverId);
            e.formats.emplace_back();
        }
        e.formats[i].push_back(*it);
    }
    // Drivers stand in the reverse order of their first acceptance.
    std::vector<HACMDRIVERID> firstSeen;
    for (const auto& a : all)
        if (std::find(firstSeen.begin(), firstSeen.end(), a.driverId) == firstSeen.end())
            firstSeen.push_back(a.driverId);
    Expected ordered;
    for (auto it = firstSeen.rbegin(); it != firstSeen.rend(); ++it) {
        size_t i = static_cast<size_t>(std::find(e.drivers.begin(), e.drivers.end(), *it) - e.drivers.begin());
        ordered.drivers.push_back(*it);
        ordered.formats.push_back(e.formats[i]);
    }
    for (size_t d = 0; d < ordered.drivers.size(); ++d) {
        ordered.rows.push_back(ordered.formats[d].front().driverName);
        for (const acmwalk::Accepted& a : ordered.formats[d]) {
            ordered.rows.push_back(a.tagName + " - " + a.description);
            const auto& f = a.bytes;
            char triple[64];
            std::snprintf(triple, sizeof triple, "%u %u %u", f[8] | (f[9] << 8) | (f[10] << 16) | (f[11] << 24),
                          f[2] | (f[3] << 8), acmwalk::rateOf(f));
            ordered.rows.push_back(triple);
        }
        ordered.rows.push_back("");
    }
    ordered.rows.push_back("Uncompressed Audio");
    ordered.rows.push_back("");
    ordered.rows.push_back("");
    return ordered;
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
    EXPECT_EQ(got.reply, 0xFFFF0000u | static_cast<uint32_t>(want.drivers.size()))
        << "no stored choice: the driver half is the index of \"Uncompressed Audio\", no format";
}

TEST_F(AudioListing, StoredChoiceIsMarkedAtItsDriverAndFormat) {
    Expected want = expectedListing();
    size_t d = static_cast<size_t>(std::find(want.drivers.begin(), want.drivers.end(), testDriver) -
                                   want.drivers.begin());
    ASSERT_LT(d, want.drivers.size());
    const size_t k = 1;
    ASSERT_GT(want.formats[d].size(), k);
    session.setState(settingsWithAudio(idWord(testDriver), want.formats[d][k].bytes));
    Listing got = session.audioListing();
    EXPECT_EQ(got.rows, want.rows) << "a choice changes no row";
    EXPECT_EQ(got.reply, (static_cast<uint32_t>(k) << 16) | static_cast<uint32_t>(d));
}

TEST_F(AudioListing, StoredChoiceWhoseDriverIsGoneMarksUncompressed) {
    Expected before = expectedListing();
    size_t d = static_cast<size_t>(std::find(before.drivers.begin(), before.drivers.end(), testDriver) -
                                   before.drivers.begin());
    ASSERT_LT(d, before.drivers.size());
    const std::vector<uint8_t> chosen = before.formats[d][0].bytes;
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
        session.setState(settingsWithAudio(c.driverId, format));
        Expected want = expectedListing();
        Listing got = session.audioListing();
        EXPECT_EQ(got.rows, want.rows);
        EXPECT_EQ(got.reply, 0xFFFF0000u | static_cast<uint32_t>(want.drivers.size()))
            << "the driver half is the index of \"Uncompressed Audio\" and the format half none";
    }
}

TEST_F(AudioListing, StoredChoiceWithAStaleIdentifierIsFoundByItsFormat) {
    // Driver identifiers are addresses in the process: a blob from an earlier
    // run can carry one that names nothing now although the driver and its
    // format are still installed.
    Expected before = expectedListing();
    size_t d = static_cast<size_t>(std::find(before.drivers.begin(), before.drivers.end(), testDriver) -
                                   before.drivers.begin());
    ASSERT_LT(d, before.drivers.size());
    const std::vector<uint8_t> chosen = before.formats[d][0].bytes;
    uint32_t k = 0;
    for (uint32_t i = 0; i < before.formats[d].size(); ++i)
        if (before.formats[d][i].bytes == chosen) k = i;
    session.setState(settingsWithAudio(0x7E570000u, chosen));
    Listing got = session.audioListing();
    EXPECT_EQ(got.reply, (k << 16) | static_cast<uint32_t>(d))
        << "the choice is the driver that still offers exactly these format bytes";
    EXPECT_NE(session.audioDescription(), "Uncompressed");
}

} // namespace
