// Makes a settings blob that chooses an audio format, as a host does: the
// audio listing, the choice of one row (FLOUT_AUDIOFORMATS with obj -1), then
// the state query. avihost export --state takes the blob back.
//   choose_state DLL OUT_BLOB LABEL_TEXT RATE CHANNELS
#include "host/Session.h"

#include "plugin/HostRecords.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: choose_state DLL OUT_BLOB LABEL_TEXT RATE CHANNELS\n");
        return 2;
    }
    const std::string want = argv[3];
    const int rate = std::atoi(argv[4]), channels = std::atoi(argv[5]);
    Session s;
    if (!s.open(argv[1])) {
        std::fprintf(stderr, "choose_state: %s\n", s.error().c_str());
        return 1;
    }
    // Rows per driver: its name, then a label and a triple per format, then
    // an empty row; "Uncompressed Audio" closes the list.
    const Listing l = s.audioListing();
    int driver = 0;
    size_t i = 0;
    while (i < l.rows.size() && l.rows[i] != "Uncompressed Audio") {
        ++i;  // the driver's name
        int format = 0;
        while (i + 1 < l.rows.size() && !l.rows[i].empty()) {
            const std::string& label = l.rows[i];
            int avg = 0, ch = 0, hz = 0;
            std::sscanf(l.rows[i + 1].c_str(), "%d %d %d", &avg, &ch, &hz);
            if (label.find(want) != std::string::npos && ch == channels && hz == rate) {
                const uint32_t packed = (static_cast<uint32_t>(format) << 16) | static_cast<uint32_t>(driver);
                s.plugin().call(host::FLOUT_AUDIOFORMATS, -1, static_cast<int32_t>(packed));
                const std::vector<uint8_t> blob = s.queryState();
                if (blob.empty() || !writeFile(argv[2], blob)) {
                    std::fprintf(stderr, "choose_state: no blob written\n");
                    return 1;
                }
                std::printf("chosen: %s [%s], audio description %s\n", label.c_str(), l.rows[i + 1].c_str(),
                            s.audioDescription().c_str());
                return 0;
            }
            i += 2;
            ++format;
        }
        ++i;
        ++driver;
    }
    std::fprintf(stderr, "choose_state: no format \"%s\" at %d Hz with %d channels\n", want.c_str(), rate, channels);
    return 1;
}
