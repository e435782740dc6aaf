#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace platform {

// Starting the assistant with the desktop session: an XDG autostart entry that runs the
// assistant with --background. While autostart is on (the default) the entry exists from a
// successful connect until restore. The user's choice is kept in a file of its own, one JSON
// object {"state": S}, where S is
//   "on"       autostart is on and no entry of ours is out there (never written, or removed by us);
//   "written"  autostart is on and we wrote the entry and have not removed it since, so finding it
//              missing means the user deleted it, which turns autostart off;
//   "off"      the user turned autostart off, by command or by deleting the entry.
// No file means "on". Both files are written whole (common::AtomicWrite) and owner-only. The
// choice is read only from a small regular file; anything else there is an error that names the
// commands that make the choice again.
// Whatever a launcher can read at the entry's path counts as the entry, a symbolic link
// included: an entry the user edited or replaced is kept as it is. A link to nothing is no entry.
struct Autostart {
  std::string entry;    // the desktop file in the session's autostart folder
  std::string choice;   // the user's choice, in the assistant directory
  std::string program;  // absolute path of the executable the entry starts
};

// The desktop's configuration directory, which holds the autostart folder and the assistant's
// own directory: XDG_CONFIG_HOME when that is an absolute path, else $HOME/.config. Fails
// unless HOME is an absolute path.
common::Result<std::string> ConfigHome();

// Autostart for this user and this program: the entry "orvane-assistant.desktop" in the
// autostart folder of ConfigHome(), the choice "autostart.json" in `assistantDir`, the program
// this process runs. Fails when no Exec value can start that program, saying so.
common::Result<Autostart> AutostartFor(const std::string& assistantDir);

// Whether autostart is on: not when the user turned it off, nor when the entry we wrote is gone.
common::Result<bool> AutostartOn(const Autostart& a);
// After a successful connect: writes the entry when autostart is on and the entry is missing,
// unless we wrote it before and have not removed it (the user deleted it: autostart goes off).
common::Result<> EnsureAutostart(const Autostart& a);
// On restore: removes the entry (the path itself; a link is never followed), also when the
// choice cannot be read, and remembers that we removed it, so the next connect writes it again
// if autostart is still on.
common::Result<> RemoveAutostart(const Autostart& a);
// The user's choice. Off removes the entry; on writes it now when `connected` (else at the
// next connect).
common::Result<> SetAutostart(const Autostart& a, bool on, bool connected);

// The text of the entry that starts `program` (an absolute path that AutostartFor accepts) with
// --background; through env when the path holds "%".
std::string AutostartEntry(std::string_view program);

}  // namespace platform
