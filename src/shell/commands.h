#pragma once

// The commands without a window, one row each in commands.cpp's table: the row names the
// command and its options and says what it does; one parser reads every command line, and
// --help is made from the table.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The options a command line gave after the command's name, each with its value ("" for a flag),
// and under "" the command's word, for a command that takes one.
using arguments = std::map<std::string, std::string, std::less<>>;

// What a wrong command line gets, whichever command: one sentence on standard error naming
// the argument, and exit status 2.
int wrongArgument(std::string_view command, std::string_view argument);

// Each runs its command with options the parser has already checked against the table; each
// returns the exit status.
int connectCommand(const arguments& args);     // command_connect.cpp
int serveCommand(const arguments& args);       // command_connect.cpp
int statusCommand(const arguments& args);      // command_status.cpp
int disconnectCommand(const arguments& args);  // terminal.cpp
int restoreCommand(const arguments& args);     // command_restore.cpp
int installCommand(const arguments& args);     // command_install.cpp
int doctorCommand(const arguments& args);      // command_doctor.cpp
int usageCommand(const arguments& args);       // command_usage.cpp
int autostartCommand(const arguments& args);   // command_autostart.cpp
int repairCommand(const arguments& args);      // command_repair.cpp

// For a command that changes the user's files: nothing when `args` holds --yes or the user
// answers yes to `question` on a terminal; otherwise the exit status, the reason said.
std::optional<int> unconfirmed(const arguments& args, std::string_view question, std::string_view needsYes);

}  // namespace shell
