// avihost: a host for the AVI output plug-in, driving its two exports the way
// a host application does. Run under Wine on Linux, or on Windows.
#include "host/Command.h"
#include "host/Console.h"
#include "host/ConsoleStop.h"
#include "host/CrashExit.h"
#include "host/OptionHints.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

namespace {

constexpr char kVersion[] = "avihost 1.1";

// The list is a function-local static, built on the first call, so a CommandRegistrar constructed
// during static initialisation in any file finds it ready, whatever order the files initialise in.
std::vector<Command>& registry() {
    static std::vector<Command> list;
    return list;
}

// Keeps the slash when it cuts the program's own path: C:\tools\avihost.exe gives
// C:\tools\flout.dll. A path without a slash gives plain flout.dll, which leaves the place to the
// loader's search.
std::string defaultDllPath() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : s.substr(0, slash + 1)) + "flout.dll";
}

std::string usageText() {
    std::string s = "usage: avihost [-y|-n] [--dll PATH] COMMAND [options]\n\n"
                    "Loads the AVI output plug-in (default: flout.dll beside avihost) and drives it\n"
                    "as a host application does.\n\n"
                    "  -y          overwrite output files without asking\n"
                    "  -n          never overwrite output files\n"
                    "  --dll PATH  the plug-in to load\n"
                    "  --version   prints avihost's version\n\ncommands:\n";
    for (const Command& c : registry()) {
        std::string name = c.name;
        // Short names are padded to 12 characters, which lines the summaries up with the fixed
        // help line below; a longer name is kept whole and pushes its own summary to the right.
        if (name.size() < 12) name.resize(12, ' ');
        s += "  " + name + " " + c.summary + "\n";
    }
    s += "  help         prints this, or with a command that command's options\n"
         "\n'avihost COMMAND --help' tells more. Results go to standard output; errors,\n"
         "warnings and the progress line to standard error. Exit status: 0 done, 1 failed,\n"
         "2 a command line that cannot be used, 3 and 4 the plug-in's results (job refused,\n"
         "export failed), 130 stopped by Ctrl-C, 143 by SIGTERM and 129 by SIGHUP (as\n"
         "build/wine-run hands them on), 139 crashed (a fault in avihost, the plug-in or a\n"
         "codec).\n";
    return s;
}

std::string commandHelp(const Command& c) {
    return std::string("usage: avihost [-y|-n] [--dll PATH] ") + c.name + " " + c.usage + "\n\n" + c.summary + "\n";
}

// The result points into the registry's vector, so it holds only as long as no further command is
// registered. Of two commands with the same name the first registered is found.
const Command* findCommand(const std::string& name) {
    for (const Command& c : registry())
        if (name == c.name) return &c;
    return nullptr;
}

// For command lines that fail before a command is known; once there is one, usageError() prints
// that command's own usage instead.
int usageAtTop(const std::string& text) {
    message(text);
    std::fputs("usage: avihost [-y|-n] [--dll PATH] COMMAND [options]   (avihost --help lists the commands)\n",
               stderr);
    return kExitUsage;
}

bool isHelp(const std::string& a) { return a == "--help" || a == "-h"; }

int help(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    const Command* c = findCommand(args[0]);
    if (!c) return usageAtTop("help: unknown command " + args[0]);
    std::fputs(commandHelp(*c).c_str(), stdout);
    return 0;
}

int run(int argc, char** argv) {
    CommandContext context;
    context.dllPath = defaultDllPath();
    int i = 1;
    // Takes the options ahead of the command and stops at the first word without a leading dash,
    // an empty word included, which then counts as the command's name.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--dll") {
            if (i + 1 >= argc) return usageAtTop("--dll needs a PATH");
            // Stepping over PATH here keeps a path that begins with a dash from being read as an
            // option.
            context.dllPath = argv[++i];
        } else if (a == "-y") {
            context.overwrite = Overwrite::Always;
        } else if (a == "-n") {
            context.overwrite = Overwrite::Never;
        } else if (isHelp(a)) {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("%s\n", kVersion);
            return 0;
        } else {
            return usageAtTop(unknownOptionText(a, {"--dll"}, {"-y", "-n", "--help", "-h", "--version"}));
        }
    }
    // A missing command is an error, so the same text that --help sends to standard output goes to
    // standard error, with the usage status.
    if (i >= argc) {
        std::fputs(usageText().c_str(), stderr);
        return kExitUsage;
    }
    const std::string name = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);
    // Tested before the registry is searched, so a registered command called help would not be
    // reached.
    if (name == "help") return help(args);
    const Command* c = findCommand(name);
    if (!c) return usageAtTop("unknown command " + name);
    context.command = c;
    // Goes through all the words before the command runs, so a help request anywhere prevents the
    // run. The command never sees a bare -y, -n, -h or --help, not even as an option's value. The
    // last of -y and -n wins, over those ahead of the command too: "-y COMMAND -n" ends as Never.
    for (const std::string& a : args) {
        if (isHelp(a)) {
            std::fputs(commandHelp(*c).c_str(), stdout);
            return 0;
        }
        // -y and -n belong to every command that writes, as they do for
        // ffmpeg wherever they stand.
        if (a == "-y")
            context.overwrite = Overwrite::Always;
        else if (a == "-n")
            context.overwrite = Overwrite::Never;
        else
            context.args.push_back(a);
    }
    std::fflush(stdout);
    int rc = c->run(context);
    std::fflush(stdout);
    return rc;
}

} // namespace

// Stores a copy; the order of registration is the order of the commands in the usage text.
CommandRegistrar::CommandRegistrar(const Command& command) { registry().push_back(command); }

int fail(const std::string& text) {
    message(text);
    return kExitFailed;
}

// Prints only the first line of the command's usage, where commandHelp() prints all of it: "IN
// OUT\n-q N" is shown as "IN OUT". A usage without a line break is shown whole, and a context
// without a command gets the word COMMAND.
int usageError(const CommandContext& context, const std::string& text) {
    message(text);
    const std::string usage = context.command ? context.command->usage : "";
    const std::string name = context.command ? context.command->name : "COMMAND";
    std::fprintf(stderr, "usage: avihost %s %s   (avihost %s --help tells more)\n", name.c_str(),
                 usage.substr(0, usage.find('\n')).c_str(), name.c_str());
    return kExitUsage;
}

int main(int argc, char** argv) {
    installCrashExit();
    initConsole();
    installConsoleStop();
    // Nothing escapes: a failure deep inside becomes one line and status 1.
    try {
        // std::bad_alloc derives from std::exception, so its handler has to stay ahead of the
        // general one to be reached.
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(std::string("internal error: ") + e.what());
    } catch (...) {
        return fail("internal error");
    }
}
