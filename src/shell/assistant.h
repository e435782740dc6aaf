#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/controller.h"
#include "app/paths.h"
#include "common/changes.h"
#include "common/context.h"
#include "common/error.h"
#include "common/lines.h"
#include "doctor/doctor.h"
#include "platform/autostart.h"
#include "platform/summon.h"
#include "shell/retry.h"
#include "shell/worker.h"
#include "usage/recorder.h"
#include "usage/balance.h"
#include "usage/report.h"

namespace shell {

class busyLock;

// The busy lock held, or (pending) promised once the automatic work that holds it has given
// way. Released when the guard is destroyed or released, once. It moves, so that an action
// taken on the main thread carries it to its task on the worker.
class [[nodiscard]] busyGuard {
 public:
  busyGuard() = default;
  busyGuard(busyGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), pending_(std::exchange(other.pending_, false)) {}
  busyGuard& operator=(busyGuard&& other) noexcept {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
    pending_ = std::exchange(other.pending_, false);
    return *this;
  }
  ~busyGuard() { release(); }
  // False when the lock could not be had: nothing is held.
  explicit operator bool() const { return lock_ != nullptr; }
  // Whether automatic work holds the lock still, and has to be told to give way.
  bool pending() const { return pending_; }
  // Returns once the lock is held: at once, or when the automatic work has let go.
  void wait();
  void release();

 private:
  friend class busyLock;
  busyGuard(busyLock* lock, bool pending) : lock_(lock), pending_(pending) {}
  busyLock* lock_ = nullptr;
  bool pending_ = false;
};

// Who holds the busy lock. A user action meeting a user action is turned away; one meeting
// automatic work (the connect at launch, its tries while the network is down) is promised the
// lock as soon as that work lets go, and automatic work never takes it from a user action.
enum class holder { user, automatic };

// A lock that is only ever tried, and that another thread than the taker may release: an
// action takes it on the main thread and its task releases it on the worker.
class busyLock {
 public:
  // `giveWay` (automatic work only) cuts that work short; a user action that comes meanwhile
  // calls it, then waits for the work to let go.
  [[nodiscard]] busyGuard tryLock(holder who, std::function<void()> giveWay = {});
  bool held() const;

 private:
  friend class busyGuard;
  enum class state { free, user, automatic };
  mutable std::mutex mu_;
  std::condition_variable handed_;
  state state_ = state::free;
  bool promised_ = false;  // a user action waits for the automatic holder
  std::function<void()> giveWay_;
};

// What a status update shows besides its text.
struct view {
  bool connected = false;   // the relay is running
  bool busy = false;        // an action is under way: its controls are disabled
  bool show = false;        // bring the window forward
  bool hide = false;        // send the window away
  bool clearToken = false;  // empty the token field
  bool waiting = false;     // an automatic connect waits for the network to try again
};

// Where the assistant's output goes: the window, or the terminal of a command. Start-up
// failures are not output: the run returns them to its caller.
class frontEnd {
 public:
  virtual ~frontEnd() = default;
  // A status update. Any thread; the assistant serialises the calls.
  virtual void update(std::string_view text, const view& v) = 0;
  // The model the assistant now follows, picked in Codex. The worker.
  virtual void model(std::string_view name) = 0;
  // What another program changed in Codex's configuration, and the ways out. The worker.
  virtual void conflict(const common::Conflict& c) = 0;
  // A provider entry of the assistant's name that another program changed (`details`), and the
  // way past it. The worker.
  virtual void entryLeft(std::string_view details) = 0;
  // A backup of Codex's configuration that cannot be read (`details`), and the way past it. The worker.
  virtual void backupDamaged(std::string_view details) = 0;
  // One line of the connection check's report; `last` ends the report. The check's thread.
  virtual void report(std::string_view line, bool last) = 0;
  // The usage summary that was asked for, or why it could not be read. The reading thread.
  virtual void usage(const common::Result<usage::Summary>& summary) = 0;
  // What the line said of the token's balance, asked for with the usage. The asking thread.
  virtual void balance(const common::Result<std::optional<usage::Balance>>& balance) = 0;
  // Ends the front end's run: the quit's last step. Any thread, once.
  virtual void stop() = 0;
};

// The directories of a run.
struct directories {
  std::string assistant;
  std::string codexHome;  // as configured; made absolute at start-up
};

// The assistant during one run: the controller and what serves it (the worker, the usage
// recorder, the relay's failure log, the quit flag). The function that runs the window or a
// command owns it.
//
// Threads:
// - Run, act, check, readUsage and usageClosed on the main thread (the last four are the native
//   side's calls);
// - macUpdate, finishUpdate, macQuit, besideActions, problem and usageTrouble on any thread;
// - verifyTick on the shell's loop; what it and the actions post runs on the worker,
//   one task at a time;
// - the rest (the tests' view) on the main thread once the worker is idle.
class Assistant {
 public:
  // `face` outlives the assistant; `smoke` turns every action but the quit away; `pauses` space
  // the tries of an automatic connect that waits for the network.
  explicit Assistant(frontEnd& face, bool smoke = false, backoff pauses = {});
  ~Assistant();
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // Start-up on `dirs` (the signal route, the instance lock, the controller, the recorder, the
  // signal watcher, the verification), then `body` on this thread, then the clean-up. An error
  // only when start-up failed before `body`.
  common::Result<> Run(const directories& dirs, const std::function<common::Result<>()>& body);
  // The part of start-up the actions need, without the lock and the background threads: the
  // absolute Codex home, the controller with its problem hook, the root context.
  common::Result<> Open(const directories& dirs);

  // The logic's only way to send a status update; nothing once the quit has begun.
  void macUpdate(std::string_view text, const view& v);
  // An action's last update: releases its hold on the busy lock and sends it with no other
  // update in between, so that controls shown enabled again take the very next click.
  void finishUpdate(busyGuard held, std::string_view text, const view& v);
  // Starts the quit sequence; runs once however often it is called.
  void macQuit();
  // Background work (a relay notice, the verification) on the worker, skipped while an action
  // holds the busy lock. It takes no lock itself: an action that comes meanwhile waits behind it
  // on the worker instead of being turned away.
  void besideActions(std::function<void()> work);
  // The controller's Notify hook, called on the relay's thread: keeps the failure for the
  // connection check and shows its problem on the worker, unless an action is running then.
  void problem(const relay::Failure& f);
  // The controller's LineChanged hook, on the relay's thread, with the line that answers now: the
  // status line says, once per change, that requests go over that line because the chosen one
  // cannot be reached, or that they are back on the chosen line; unless an action is running then.
  void lineChanged(const common::Line& answering);
  // The usage recorder's trouble hook, on its writer thread: the status line says once that
  // usage could not be kept, when no action is running.
  void usageTrouble();
  // One verification tick: while connected, follows a model picked in Codex, and disconnects
  // and reports when the Codex configuration no longer carries the patch. A read that failed
  // for a passing shortage of descriptors or memory says nothing about the file: it is tried
  // again at the next tick, and only lastingShortageTicks such ticks in a row disconnect.
  // `again` (any thread) asks for another tick in a while when this one could not settle: an
  // action held the busy lock, or the read met a passing shortage.
  void verifyTick(const std::function<void()>& again = {});

  // Connect and restore as every front end does them: the controller's, then the session's
  // autostart entry that follows them (made sure of after a connect while autostart is on,
  // removed by a restore, because Codex then no longer needs the assistant). The worker, or
  // the main thread of a command. A connect gives, beside its success, why the session will
  // not start the assistant when that is so (a sentence for the user), else an empty text.
  // Ending `call` cuts the connect short (app::codeGaveWay).
  common::Result<std::string> connect(std::string_view token, std::string_view endpoint, std::string_view model,
                                      const app::SaveFunc& save, app::Origin origin = app::Origin::hand,
                                      const common::Context::Ptr& call = common::Context::Background());
  // The connect the assistant makes by itself: the saved line, model and token.
  common::Result<std::string> autoConnect(const common::Context::Ptr& call = common::Context::Background());
  // After an automatic connect failed for a network reason (dispatch.cpp): tries it again on a
  // thread of its own, with growing pauses, until it connects, fails otherwise (then shown as an
  // action's error is), is no longer needed (connected by hand, auto-connect off) or the quit
  // comes. Each try holds the busy lock and skips its turn while an action holds it. False when
  // no thread could start. The worker.
  bool retryAutoConnect();
  const backoff& pauses() const { return pauses_; }
  common::Result<> restore();
  // The restore of a configuration another program changed, the way the user chose: the
  // folder that keeps the replaced versions (empty when nothing was replaced).
  common::Result<std::string> resolve(codex::Resolution way);
  // Shows the front end what another program changed and the ways out, when `e` is that
  // refusal. The worker.
  void explain(const common::Error& e);

  // A click (dispatch.cpp): quick decisions here, the work on the worker under the busy lock.
  void act(std::int32_t code, std::string_view token, std::string_view model, std::string_view folder,
           const common::Line& line);
  // The front end's connection check (window_services.cpp), unless one is running; `turn` adds
  // one real request. Its lines go to the front end's report.
  void check(bool turn);
  // The front end's usage read (window_services.cpp), unless one is under way, and beside it
  // the balance, unless an ask is under way.
  void readUsage(int days);
  // The front end no longer shows the usage: the balance still being asked for is given up.
  void usageClosed();

  // What the actions and the commands under the lock use.
  app::Controller& controller() { return *controller_; }
  const common::Context::Ptr& root() const { return root_; }
  const std::string& codexHome() const { return paths_.codexHome; }
  const std::string& assistantDir() const { return paths_.assistantDir; }
  std::string installerDir() const { return paths_.InstallerDir(); }
  bool quitting() const { return quitting_.load(); }
  // A command typed at a terminal while this assistant runs (platform::Errand): "restore" (with
  // "--keep-changes" or "--original"), "disconnect", or "connect" with the saved token (with
  // "--line" and "--model"), carried out as an action under the busy lock, its end shown by the
  // front end as an action's. The command's exit status and text. Any thread.
  platform::ErrandAnswer errand(const std::string& words);
  // The busy lock for a user's action or a terminal's connect: an empty guard while another
  // user's action holds it; automatic work that holds it is told to give way, and the guard
  // held once it has (busyGuard::wait).
  [[nodiscard]] busyGuard holdBusy();
  // Returns once the worker has run every task posted so far.
  void idle() { tasks_.Wait(); }

 private:
  // The busy lock for automatic work (an empty guard when anything holds it), and the context
  // whose end cuts that work short when a user's action comes.
  std::pair<busyGuard, common::Context::Ptr> holdForAutomatic();
  // Sends an update; the caller holds the delivering lock.
  void deliver(std::string_view text, const view& v);

  frontEnd& face_;
  const bool smoke_;
  std::atomic<bool> quitting_{false};
  // Held by an action from the click until its last update (and by a terminal's connect).
  busyLock busy_;
  // Held while an update is delivered, so that releasing the busy lock and the update that
  // ends the action go out together (finishUpdate).
  std::mutex delivering_;
  std::unique_ptr<app::Controller> controller_;
  app::Paths paths_;
  // Where the autostart entry and the user's choice live; nothing when this run has none (a
  // smoke test, or no home directory or program path to name), and then why, unless a smoke test.
  std::optional<platform::Autostart> autostart_;
  std::string noAutostart_;
  common::Context::Ptr root_;
  common::Context::CancelFunc cancelRoot_;
  // Verification ticks in a row that could not read for a passing shortage; the worker's.
  int shortTicks_ = 0;
  // The relay's failures since start, for the connection check.
  doctor::FailureLog failures_;
  // The connection check under way, if any; it ends early once the root context ends.
  soloTask checker_;
  // Keeps the relay's usage records; set at start-up, reset after the last relay has stopped.
  std::unique_ptr<usage::Recorder> recorder_;
  // The status line has said that records could not be kept (it says so once per run).
  std::atomic<bool> usageTold_{false};
  // The usage read for the window under way, if any.
  soloTask usageReader_;
  // The balance asked for the window, if any, and how to give it up; the main thread's.
  soloTask balanceReader_;
  common::Context::CancelFunc giveUpBalance_;
  // Runs the actions, the problem reports and the verification, one at a time. Declared after what
  // its tasks use, so that it is joined before that goes.
  worker tasks_;
  // The quit's closing steps; set by the one macQuit that starts them, joined at the clean-up.
  std::jthread closer_;
  const backoff pauses_;
  // The automatic connect at launch has been asked for.
  std::atomic<bool> launched_{false};
  // The tries of an automatic connect that waits for the network, while `retrying_`; started by
  // the worker, joined by it before a new start and at the clean-up.
  std::atomic<bool> retrying_{false};
  std::jthread retrier_;
};

// Two minutes of ticks, five seconds apart: twice the relay's 60 s keep-alive idle limit, so idle connections that
// used up the descriptors have been closed by the relay before a shortage counts as lasting.
inline constexpr int lastingShortageTicks = 24;

// The one assistant that the native side's calls (assistantAction, assistantDoctor,
// assistantUsage) reach, for the registration's life. Main thread.
class registration {
 public:
  explicit registration(Assistant& a);
  ~registration();
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;
};
Assistant* registered();

}  // namespace shell
