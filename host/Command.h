// Sub-commands of the reference host. Each file registers its commands with a
// static CommandRegistrar, so adding one touches no other file.
#pragma once

#include <string>
#include <vector>

struct CommandContext {
    std::string dllPath;               // the plug-in to load
    std::vector<std::string> args;     // the command's own arguments
};

struct Command {
    const char* name;
    const char* summary;
    const char* usage;                 // printed by --help
    int (*run)(CommandContext& context);
};

struct CommandRegistrar {
    explicit CommandRegistrar(const Command& command);
};

const std::vector<Command>& commands();

// Prints "avihost: <text>" to standard error; returns 1 for use as exit code.
int fail(const std::string& text);
