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

bool readFile(const std::string& path, std::vector<uint8_t>& out);
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The listings printed as a host shows them (rows numbered, the plug-in's
// reply marked with '*').
void printVideoListing(const Listing& listing);
void printAudioListing(const Listing& listing);
