#pragma once

// Every command of vessaro-server (serve, keys, migrate, links, block, backup,
// restore, copy), found by name, and the exit statuses they all end with.

#include <string>
#include <string_view>
#include <vector>

namespace vessaro::server {

// The exit statuses, of every command alike.
inline constexpr int kExitOk = 0;
// The command could not do what it was asked (no such key or link, the
// database cannot be used, the listen address is taken, ...).
inline constexpr int kExitFailure = 1;
// A bad command line or setting: nothing was done.
inline constexpr int kExitBadSettings = 2;

// Runs the command named with args, what follows its name, and returns its
// exit status. Throws SettingsError for a bad command line, and when there is
// no command of that name.
int runCommand(std::string_view name, std::vector<std::string> args);

} // namespace vessaro::server
