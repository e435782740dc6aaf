#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace platform {

// Opens one of the service's pages in the default browser and waits for the opener to end.
// Only the two website roots and their "/tokens" pages are allowed, byte for byte; anything
// else is refused before a program is started. A failure of the opener is passed on unchanged.
common::Result<> OpenURL(const std::string& url);

// The path of a Codex CLI on this machine: the search path first, then the fixed places where
// installers put it; empty when there is none.
std::string FindCLI();

// Starts the Codex CLI at `cliPath` in a new terminal window, in `projectFolder`, with
// CODEX_HOME set to `codexHome`.
common::Result<> LaunchCLI(const std::string& cliPath, const std::string& projectFolder, const std::string& codexHome);

// The shell command a new terminal runs: enter the folder, set CODEX_HOME, replace the shell
// with the CLI. Each path must be absolute and free of NUL.
common::Result<std::string> terminalCommand(const std::string& cliPath, const std::string& projectFolder,
                                            const std::string& codexHome);

// The environment for the terminal that runs the CLI: the assistant's own, with NO_PROXY and
// no_proxy each naming the loopback addresses first and then the entries the user had (from the
// other name when one is unset), so that a proxy set for the user cannot come between the CLI
// and the relay.
std::vector<std::string> terminalEnvironment();

// `value` as one literal word for a POSIX shell: in single quotes, each ' written as '\''.
std::string shellQuote(std::string_view value);

// FindCLI's search over `searchPath` (PATH's form) and then `places`, in order; each place
// counts when it is (following links) a regular file with an execute bit.
std::string findCLI(std::string_view searchPath, const std::vector<std::string>& places);

// What differs per platform.
// The fixed places FindCLI tries after the search path.
std::vector<std::string> cliPlaces();
// Asks the system to open `url` and waits for the program that does it.
common::Result<> openPage(const std::string& url);
// Starts a terminal window that runs `command` in a POSIX shell.
common::Result<> startTerminal(const std::string& command);

}  // namespace platform
