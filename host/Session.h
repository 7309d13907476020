// One plug-in session as a host runs it: load, info request, then whatever a
// command needs, and the shutdown request at the end.
#pragma once

#include "host/PluginLibrary.h"

#include <cstdint>
#include <string>
#include <vector>

struct Listing {
    std::vector<std::string> rows;
    uint32_t reply = 0;  // the int the plug-in wrote through pos
};

class Session {
public:
    // Loads the DLL and sends the info request; false with error() on failure.
    bool open(const std::string& dllPath);
    ~Session();
    const std::string& error() const { return library.error(); }
    const PluginLibrary& plugin() const { return library; }

    std::string displayName;
    uint32_t pluginId = 0;

    // The listing requests (function codes 5 and 6), released at once.
    Listing videoListing() const;
    Listing audioListing() const;
    std::string videoDescription(uint32_t* layouts) const;
    std::string audioDescription() const;
    std::string extension() const;
    // The state query: a copy of the blob.
    std::vector<uint8_t> queryState() const;
    // The state request.
    void setState(const std::vector<uint8_t>& blob) const;

private:
    Listing listing(int32_t code) const;
    PluginLibrary library;
    bool opened = false;
};

// The audio listing's rows: per driver its name, then a label and a triple
// ("bytes-per-second channels rate") per format and an empty row; then
// "Uncompressed Audio" and two empty rows.
struct AudioFormatRow {
    std::string label, triple;
};
struct AudioDriverRows {
    std::string name;
    std::vector<AudioFormatRow> formats;
};
// The drivers of the listing, without the uncompressed row (which is the
// driver row numbered after them).
std::vector<AudioDriverRows> audioDriversOf(const Listing& audioListing);

// The listings printed as a host shows them (rows numbered, the plug-in's
// reply marked with '*').
void printVideoListing(const Listing& listing);
void printAudioListing(const Listing& listing);
