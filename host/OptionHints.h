// What avihost says to a user who types ffmpeg's options: an option ffmpeg
// knows gets a hint that names avihost's option for the same thing, and
// "--name=value" the form avihost takes (the value as the next argument).
// And the warning for an export whose output is not named as an AVI file.
#pragma once

#include <string>
#include <vector>

// "unknown option ARG", with a hint when there is one. valueOptions are the
// command's options that take a value, flagOptions the ones that take none.
std::string unknownOptionText(const std::string& arg, const std::vector<std::string>& valueOptions,
                              const std::vector<std::string>& flagOptions);

// The warning for an output whose name does not end in ".avi" (in any
// case), or empty.
std::string outputNameWarning(const std::string& output);
