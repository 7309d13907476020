// An output that is already there, met as ffmpeg meets it.
#pragma once

#include "host/Command.h"

#include <string>

// Whether an output may be written at path (the user's form): a missing
// file may; an existing one as overwrite says (-y, -n, or asking on a
// terminal: standard input a terminal, and not itself a source). Otherwise
// false with error set.
bool outputWritable(const std::string& path, Overwrite overwrite, bool stdinIsSource, std::string& error);

