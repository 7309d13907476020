// Placeholder until the export job is built.
#include "plugin/PluginApp.h"

#include <cstdio>

int32_t PluginApp::Compile(const void*) { return 3; }
int32_t PluginApp::DoCompile(const host::HostJob&, const host::StreamDef*, const host::StreamDef*) { return 3; }
int32_t PluginApp::FirstPass(const host::HostJob&, const host::StreamDef&, uint32_t, int32_t) { return 1; }
bool PluginApp::UpdateDescriptions() {
    std::snprintf(videoDescription, sizeof videoDescription, "Uncompressed");
    std::snprintf(audioDescription, sizeof audioDescription, "Uncompressed");
    return true;
}
bool PluginApp::PrepareFormats(const host::StreamDef*, const host::StreamDef*, uint32_t, int32_t) { return true; }
void PluginApp::SetupStreamHeaders(const host::StreamDef*, const host::StreamDef*) {}
