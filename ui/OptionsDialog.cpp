// Placeholder until the options dialog is built.
#include "plugin/PluginApp.h"

bool PluginApp::RunOptionsDialog() { return true; }
