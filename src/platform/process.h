#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace platform {

// Where `name` lies on the search path `searchPath` (entries separated by ':'): the first entry
// holding a regular file of that name that we may execute. Empty when there is none, and also
// when that first hit lies in an entry relative to the working directory (an empty entry is the
// working directory): a program is never taken from wherever the assistant happens to run.
std::string lookPath(std::string_view name, std::string_view searchPath);
// The same on the environment's PATH.
std::string lookPath(std::string_view name);

// Whether this session has a D-Bus session bus to reach without starting one: an address in the
// environment (other than the one ForbidBusLaunch sets), else the user bus in the runtime
// directory, where GLib and libdbus look.
bool SessionBus();
// Where there is no session bus, names one in our environment that no client can connect to, so
// that no library of ours (Qt's tray, GLib's keyring calls) launches a bus of its own: on an X
// display that is dbus-launch, which outlives us and holds SIGTERM blocked. The programs we
// start get the environment without it. At start, before any thread.
void ForbidBusLaunch();

// Programs are started directly, never through a shell command of ours. The child gets
// /dev/null as its standard streams and no other descriptor of ours, an empty signal mask and
// every signal at its default action, whatever the assistant has blocked or ignored. Without an
// environment of its own it gets ours as the user gave it (ForbidBusLaunch's address left out).

// Runs the program at the absolute path argv[0] and waits for it to end, killing it once
// `limit` has passed. The error is the system's own when it cannot be started, "exit status N"
// when it ends with status N != 0, "signal N" when a signal ends it (9 after the limit).
common::Result<> runProgram(const std::vector<std::string>& argv,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Starts the program at the absolute path argv[0] in a session of its own and does not wait:
// success means it is running. It is not the assistant's child: the system collects its exit.
// `env` ("NAME=value" entries) replaces the assistant's environment when given.
common::Result<> startProgram(const std::vector<std::string>& argv,
                              const std::optional<std::vector<std::string>>& env = std::nullopt);

// Runs the program at argv[0] and returns what it wrote to its standard output, at most `cap`
// bytes (the rest is read and dropped). `env`, when given, is its whole environment, else it
// gets ours. It runs in a session of its own, without the user's terminal, so that nothing it
// starts is stopped by the terminal's job control, reads the user's keys or writes on the
// screen; its process group is killed whole once `limit` has passed or `ctx` has ended (the
// error is then "time limit" or the context's), and also when it ends: a login shell's
// background jobs do not outlive the call. A forked keeper process, a sub-reaper,
// starts it and waits for it, so even what leaves the group or starts a session of its own
// (setsid, nohup, a daemon such as ssh-agent) comes back to the keeper and is killed. What can
// still escape: a process that the keeper's sweep has not reached yet and that keeps forking
// faster than it is killed (the sweep gives up after 10,000 rounds), and on a kernel without
// /proc's children lists, whatever left the group. A program that ends with a status other than
// 0 fails as runProgram says.
common::Result<std::string> programOutput(const std::vector<std::string>& argv,
                                          const std::optional<std::vector<std::string>>& env,
                                          std::chrono::milliseconds limit, const common::Context& ctx,
                                          std::size_t cap = 1 << 20);

}  // namespace platform
