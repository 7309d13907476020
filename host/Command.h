// Sub-commands of the reference host. Each file registers its commands with a
// static CommandRegistrar, so adding one touches no other file.
#pragma once

#include <string>
#include <vector>

// What an existing output file meets: -y overwrites it, -n never does, and
// without either the user is asked on a terminal (a run without one refuses).
enum class Overwrite { Ask, Always, Never };

struct CommandContext {
    std::string dllPath;               // the plug-in to load
    std::vector<std::string> args;     // the command's own arguments
    Overwrite overwrite = Overwrite::Ask;
    const struct Command* command = nullptr;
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

// Exit statuses, as command-line tools give them.
constexpr int kExitFailed = 1;     // the work could not be done
constexpr int kExitUsage = 2;      // the command line is not usable

// Prints "avihost: <text>" to standard error; returns kExitFailed.
int fail(const std::string& text);
// A command line that cannot be used: "avihost: <text>" and the command's
// usage line on standard error; returns kExitUsage.
int usageError(const CommandContext& context, const std::string& text);
