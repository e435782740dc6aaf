#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/controller.h"
#include "common/context.h"
#include "common/error.h"
#include "doctor/doctor.h"
#include "shell/worker.h"
#include "usage/recorder.h"

namespace shell {

// A lock that is only ever tried, and that another thread than the taker may release: an
// action takes it on the main thread and its task releases it on the worker.
class busyLock {
 public:
  bool tryLock() { return !held_.exchange(true); }
  void unlock() { held_.store(false); }
  bool held() const { return held_.load(); }

 private:
  std::atomic<bool> held_{false};
};

// Where status updates go: the window, or a terminal (the commands that run without one).
enum class surface { window, terminal };

// Process-wide state set during start-up (on the main thread, before the window runs) and read
// by action dispatch, the problem hook, the verification and the quit.
struct state {
  bool smoke = false;
  surface face = surface::window;
  std::atomic<bool> quitting{false};
  // Held by an action from the click until its last update (and by a terminal's connect).
  busyLock busy;
  // Held while an update is delivered, so that releasing the busy lock and the update that
  // ends the action go out together (finishUpdate).
  std::mutex delivering;
  std::unique_ptr<app::Controller> controller;
  std::string assistantDir;
  std::string codexHome;
  std::string installerDir;
  common::Context::Ptr root;
  common::Context::CancelFunc cancelRoot;
  // Verification ticks in a row that could not read for a passing shortage; the worker's.
  int shortTicks = 0;
  // The relay's failures since start, for the connection check.
  doctor::FailureLog failures;
  // The connection check under way, if any; it ends early once the root context ends.
  soloTask checker;
  // Keeps the relay's usage records; set before the first connect, reset after the last relay
  // has stopped.
  std::unique_ptr<usage::Recorder> recorder;
  // The status line has said that records could not be kept (it says so once per run).
  std::atomic<bool> usageTold{false};
  // The usage read for the window under way, if any.
  soloTask usageReader;
  // Runs the actions, the problem reports and the verification, one at a time. Declared after what
  // its tasks use, so that it is joined before that goes.
  worker tasks;
  // The quit's closing steps; set by the one macQuit that starts them. runMac joins it once the
  // window has ended (after the signal watcher, which may be the thread that sets it).
  std::jthread closer;
};

// The one state of this process, destroyed when the process ends; by then runMac has joined
// every thread that uses it.
state& shared();

// Start-up, the window's run and the clean-up. An error only when start-up failed before the
// window ran.
common::Result<> runMac(int argc, char** argv);
struct directories;
// Start-up on `dirs` (the instance lock, the controller, the signal watcher, the verification),
// then `body` on this thread, then the clean-up; the window's run and the terminal's share it.
common::Result<> runAssistant(const directories& dirs, const std::function<common::Result<>()>& body);
// Starts the quit sequence; any thread but the quit's own, any number of times, runs once.
void macQuit();
// What a status update shows besides its text.
struct view {
  bool connected = false;   // the relay is running
  bool busy = false;        // an action is under way: its controls are disabled
  bool show = false;        // bring the window forward
  bool hide = false;        // send the window away
  bool clearToken = false;  // empty the token field
};
// The logic's only way to send a status update; nothing once the quit has begun. Any thread.
void macUpdate(std::string_view text, const view& v);
// An action's last update: releases the busy lock and sends it with no other update in
// between, so that controls shown enabled again take the very next click.
void finishUpdate(std::string_view text, const view& v);
// Background work (a relay notice, the verification) on the worker, skipped while an action
// holds the busy lock. It takes no lock itself: an action that comes meanwhile waits behind it
// on the worker instead of being turned away.
void besideActions(std::function<void()> work);
// The controller's Notify hook, called on the relay's thread: keeps the failure for the
// connection check and shows its problem on the worker, unless an action is running then.
void problemHook(const relay::Failure& f);

// The usage recorder's trouble hook, on its writer thread: the status line says once that
// usage could not be kept, when no action is running.
void usageTrouble();
// The commands without a window (commands.cpp). The exit status of the command that `argv`
// names; nothing when it names none and the window should run (it cannot without a display:
// then 1, with a word on the commands).
std::optional<int> runCommand(int argc, char** argv);
// A status update on the terminal: errors to standard error, the rest to standard output. Once
// the relay has stopped under a connected terminal (the configuration was changed), it quits
// with status 1.
void terminalUpdate(std::string_view text, const view& v);
// Ends the terminal's wait (the quit's last step there).
void terminalStop();

// The token a connect uses: `typed`, or the saved one when nothing was typed.
common::Result<std::string> tokenOrSaved(std::string_view typed);
// The connect's save step: keeps a token that worked in the keyring.
common::Result<> keepToken(std::string_view token);

// The directories of a normal start, from the environment.
struct directories {
  std::string assistant;
  std::string codexHome;  // as configured; made absolute later
};
common::Result<directories> userDirectories();
// `path` made absolute against the working directory and cleaned.
common::Result<std::string> absolutePath(const std::string& path);

// The commands' output, a line each: results on standard output, errors on standard error.
void say(std::string_view text);
void complain(std::string_view text);
// What a command reads beside a running instance, without the lock: the directories, the
// absolute Codex home, and a controller over the saved settings (it writes nothing).
struct onlooker {
  directories dirs;
  std::string codexHome;
  std::unique_ptr<app::Controller> controller;
};
common::Result<onlooker> lookOn();

// One verification tick, from the verification thread, run beside the actions: while
// connected, disconnects and reports when the Codex configuration no longer carries the patch.
// A read that failed for a passing shortage of descriptors or memory says nothing about the
// file: it is tried again at the next tick, and only lastingShortageTicks such ticks in a row
// disconnect (with the read's message).
void verifyTick();
// Two minutes of ticks: twice the relay's 60 s keep-alive idle limit, so idle connections that
// used up the descriptors have been closed by the relay before a shortage counts as lasting.
inline constexpr int lastingShortageTicks = 24;

}  // namespace shell
