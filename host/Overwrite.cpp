/*
 * Decides whether an output path may be written, going from the cases that need no question (no
 * such file, a folder, -y, -n) to asking on the terminal. It opens and deletes nothing.
 */
#include "host/Overwrite.h"

#include "host/Console.h"
#include "host/Files.h"

#include <cstdio>

bool outputWritable(const std::string& path, Overwrite overwrite, bool stdinIsSource, std::string& error) {
    const DWORD attributes = fileAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        error = "cannot write " + path + ": it is a folder";
        return false;
    }
    if (overwrite == Overwrite::Always) return true;
    if (overwrite == Overwrite::Never) {
        error = path + " already exists; not overwriting it (-n)";
        return false;
    }
    if (stdinIsSource || !isTerminal(STD_INPUT_HANDLE)) {
        error = path + " already exists: -y overwrites it (there is no terminal to ask on)";
        return false;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
    std::fflush(stderr);
    char answer[64] = {};
    // End of input counts as a no, and only the first character is looked at, so "yes" passes and
    // an empty line refuses.
    if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y')) {
        error = "not overwriting " + path;
        return false;
    }
    return true;
}
