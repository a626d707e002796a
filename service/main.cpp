// vessaro-server: the URL-shortening service the Vessaro client speaks to.
#include "commands.h"
#include "settings.h"
#include "store/store.h"
#include "version.h"

#include <cstdio>
#include <stdexcept>

using namespace vessaro::server;

namespace {

// The project's version (ASCII, in the client's UTF-16 header).
std::string version()
{
    std::string text;
    for (const char16_t c : std::u16string_view(vessaro::build::Version))
        text.push_back(char(c));
    return text;
}

// The sentence on standard error and the exit status an exception ends the
// program with.
int endedBy(const std::exception &e)
{
    // A bad command line or setting: its sentence as it stands.
    if (dynamic_cast<const SettingsError *>(&e) || dynamic_cast<const std::invalid_argument *>(&e)) {
        std::fprintf(stderr, "vessaro-server: %s\n", e.what());
        return kExitBadSettings;
    }
    if (dynamic_cast<const StoreUnavailable *>(&e)) {
        std::fprintf(stderr, "vessaro-server: the database cannot be used: %s.\n", e.what());
        return kExitFailure;
    }
    std::fprintf(stderr, "vessaro-server: %s.\n", e.what());
    return kExitFailure;
}

} // namespace

int main(int argc, char *argv[])
{
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
            std::fputs(usageText().c_str(), args.empty() ? stderr : stdout);
            return args.empty() ? kExitBadSettings : kExitOk;
        }
        // Not in --help: the build writes it into the man page.
        if (args[0] == "--help-man") {
            std::fputs(manPageOptions().c_str(), stdout);
            return kExitOk;
        }
        if (args[0] == "--version") {
            std::printf("vessaro-server %s\n", version().c_str());
            return kExitOk;
        }
        const std::string command = args[0];
        args.erase(args.begin());
        return runCommand(command, std::move(args));
    } catch (const std::exception &e) {
        return endedBy(e);
    }
}
