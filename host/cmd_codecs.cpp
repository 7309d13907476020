// codecs: the plug-in's video listing, with what the Video Compression
// Manager itself says of each usable codec: its FourCC, names, the input
// layouts it accepts at 640 x 480 and whether it has a configuration dialog.
// The host matches the plug-in's rows to installed codecs by name, as the
// listing carries nothing else.
#include "host/Command.h"
#include "host/Installed.h"
#include "host/Session.h"
#include "host/source.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The table's layouts in capitals, as the formats name them.
std::string layoutText(uint32_t layouts) {
    std::string s = layoutListText(layouts);
    if (!layouts) return s;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void printFacts(const char* row, const InstalledCodec& f) {
    std::printf("  %4s  %-4s  %-15s  %-14s  %-9s  %5ld  %s [%s]\n", row, fourccText(f.fourcc).c_str(), f.name.c_str(),
                layoutText(f.layouts).c_str(), f.configurable ? "yes" : "no", f.stateSize > 0 ? f.stateSize : 0L,
                f.description.c_str(), f.driver.c_str());
}

void printHeading() {
    std::printf("  %4s  %-4s  %-15s  %-14s  %-9s  %5s  %s\n", "row", "fcc", "name", "layouts", "configure", "state",
                "description [driver]");
}

int runCodecs(CommandContext& c) {
    bool all = false;
    for (const std::string& a : c.args) {
        if (a == "--all")
            all = true;
        else
            return usageError(c, "unknown argument " + a);
    }
    Session s;
    if (!s.open(c.dllPath)) return fail(s.error());
    const Listing listing = s.videoListing();
    printVideoListing(listing);

    const std::vector<InstalledCodec> installed = installedCodecs();

    std::printf("\nusable codecs as the VCM describes them (layouts at 640x480):\n");
    printHeading();
    // The last row is "Uncompressed Video".
    for (size_t row = 0; row + 1 < listing.rows.size(); ++row) {
        const std::string rowText = std::to_string(row);
        bool found = false;
        for (const InstalledCodec& f : installed) {
            if (f.name != listing.rows[row]) continue;
            printFacts(rowText.c_str(), f);
            found = true;
        }
        if (!found) std::printf("  %4s  (no installed codec of that name)\n", rowText.c_str());
    }
    if (listing.rows.size() <= 1) std::printf("  (none)\n");

    if (all) {
        std::printf("\nevery installed video codec that opens for compression (layouts none: it compresses none\n"
                    "of the host's layouts at 640x480, so the plug-in does not list it):\n");
        printHeading();
        for (const InstalledCodec& f : installed) printFacts("-", f);
    }
    return 0;
}

CommandRegistrar codecs({"codecs",
                         "prints the video listing with each usable codec's FourCC, names, layouts and "
                         "configuration",
                         "[--all]   (--all: also every installed codec, usable or not)", runCodecs});

} // namespace
