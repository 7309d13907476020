// The two texts the host shows for the current choice.
#include "plugin/PluginApp.h"

#include "common/AnsiText.h"

#include <cstdio>
#include <cstring>

namespace {

void setText(char (&out)[256], const std::string& text) { std::snprintf(out, sizeof out, "%s", text.c_str()); }

} // namespace

bool PluginApp::UpdateDescriptions() {
    const int row = SelectedVideoRow();
    if (row >= 0)
        setText(videoDescription, toAnsi(videoCompressor.usableCodecs[static_cast<size_t>(row)].description));
    else
        setText(videoDescription, "Uncompressed");

    int entry = 0, format = 0;
    if (SelectedAudioFormat(&entry, &format)) {
        const char* name = audioCompressor.entries[static_cast<size_t>(entry)].name;
        setText(audioDescription, std::string(name, strnlen(name, sizeof audioCompressor.entries[0].name)));
    } else {
        setText(audioDescription, "Uncompressed");
    }
    return true;
}
