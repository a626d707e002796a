#pragma once

// The operator's commands beside serve and keys: links, block, backup, restore, copy.

#include <string>
#include <vector>

namespace vessaro::server {

// args: what follows the command's name. Returns the exit code; throws
// SettingsError for a bad command line.
int linksCommand(std::vector<std::string> args);
int blockCommand(std::vector<std::string> args);
int backupCommand(std::vector<std::string> args);
int restoreCommand(std::vector<std::string> args);
int copyCommand(std::vector<std::string> args);

} // namespace vessaro::server
