// avihost: a host for the AVI output plug-in, driving its two exports the way
// a host application does. Run under Wine on Linux, or on Windows.
#include "host/Command.h"
#include "host/ConsoleStop.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

std::vector<Command>& registry() {
    static std::vector<Command> list;
    return list;
}

std::string defaultDllPath() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    size_t slash = s.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : s.substr(0, slash + 1)) + "flout.dll";
}

void usage() {
    std::printf("usage: avihost [--dll PATH] COMMAND [options]\n\n"
                "Loads the AVI output plug-in (default: flout.dll beside avihost) and drives it\n"
                "as a host application does.\n\ncommands:\n");
    for (const Command& c : registry()) std::printf("  %-12s %s\n", c.name, c.summary);
    std::printf("\n'avihost COMMAND --help' tells more.\n");
}

} // namespace

CommandRegistrar::CommandRegistrar(const Command& command) { registry().push_back(command); }
const std::vector<Command>& commands() { return registry(); }

int fail(const std::string& text) {
    std::fprintf(stderr, "avihost: %s\n", text.c_str());
    return 1;
}

int main(int argc, char** argv) {
    installConsoleStop();
    CommandContext context;
    context.dllPath = defaultDllPath();
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (!std::strcmp(argv[i], "--dll") && i + 1 < argc) {
            context.dllPath = argv[++i];
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage();
            return 0;
        } else {
            return fail(std::string("unknown option ") + argv[i] + " (try --help)");
        }
    }
    if (i >= argc) {
        usage();
        return 2;
    }
    const char* name = argv[i++];
    for (const Command& c : registry()) {
        if (std::strcmp(c.name, name) != 0) continue;
        for (int k = i; k < argc; ++k) {
            if (!std::strcmp(argv[k], "--help") || !std::strcmp(argv[k], "-h")) {
                std::printf("usage: avihost [--dll PATH] %s %s\n\n%s\n", c.name, c.usage, c.summary);
                return 0;
            }
            context.args.push_back(argv[k]);
        }
        std::fflush(stdout);
        int rc = c.run(context);
        std::fflush(stdout);
        return rc;
    }
    return fail(std::string("unknown command ") + name + " (try --help)");
}
