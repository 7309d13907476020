// What avihost can see before an export that the plug-in will not manage:
// a chosen audio format of another rate or channel count than the source, a
// chosen codec that takes none of the source's layout, an analysis pass
// that cannot run. Each is a one-line warning; the export still runs, as the
// plug-in decides.
#pragma once

#include "host/Session.h"
#include "host/source.h"

#include <string>
#include <vector>

std::vector<std::string> exportWarnings(const Session& session, const VideoSource* video, const AudioSource* audio,
                                        bool twoPass);
