#include "shell/shell.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "codex/config.h"
#include "common/file.h"
#include "common/lines.h"
#include "common/scope.h"
#include "common/thread.h"
#include "platform/credentials.h"
#include "platform/lock.h"
#include "shell/bridge.h"
#include "shell/signals.h"

namespace shell {
namespace {

using common::Fail;
using common::Result;
using namespace std::chrono_literals;

// Clean-up steps registered during start-up, run last first on every way out of runMac.
class cleanup {
 public:
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  ~cleanup() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void verificationLoop(const common::Context::Ptr& root) {
  auto next = std::chrono::steady_clock::now() + 5s;
  while (!root->WaitFor(next - std::chrono::steady_clock::now())) {
    next += 5s;
    verifyTick();
  }
}

}  // namespace

state& shared() {
  static state s;
  return s;
}

namespace {

// Sends an update; the caller holds the delivering lock.
void deliver(std::string_view text, const view& v) {
  if (shared().quitting.load()) return;
  if (shared().face == surface::terminal) return terminalUpdate(text, v);
  const std::string copy(text);
  assistantUpdate(copy.c_str(), v.connected, v.busy, v.show, v.hide, v.clearToken);
}

}  // namespace

void macUpdate(std::string_view text, const view& v) {
  // Checked before the lock too: a terminal's update may begin the quit while it holds it.
  if (shared().quitting.load()) return;
  std::lock_guard lock(shared().delivering);
  deliver(text, v);
}

void finishUpdate(std::string_view text, const view& v) {
  auto& s = shared();
  std::lock_guard lock(s.delivering);
  s.busy.unlock();
  deliver(text, v);
}

void macQuit() {
  auto& s = shared();
  if (s.quitting.exchange(true)) return;
  if (s.cancelRoot) s.cancelRoot();
  const auto close = [&s] {
    if (s.controller) s.controller->Close();
    if (s.face == surface::terminal) {
      terminalStop();
    } else {
      assistantStop();
    }
  };
  // Off the calling thread, so the window stays responsive while the relay stops; without a
  // thread to spare the quit still happens, on this one.
  if (auto closer = common::NewThread<std::jthread>(close)) {
    s.closer = std::move(*closer);
  } else {
    close();
  }
}

void besideActions(std::function<void()> work) {
  auto& s = shared();
  if (s.busy.held()) return;
  // Without a thread the work is dropped: a notice is advice, and the next tick comes.
  (void)s.tasks.Post([&s, work = std::move(work)] {
    if (!s.busy.held()) work();
  });
}

void problemHook(const relay::Failure& f) {
  auto& s = shared();
  s.failures.Add(f);
  // A report arriving while an action runs is dropped rather than shown after it. The report
  // itself runs on the worker: the relay's thread must never wait for the controller's lock,
  // which a Disconnect holds while it stops that very thread.
  besideActions([&s, message = f.problem.Message] {
    macUpdate(message, {.connected = s.controller->Connected(), .show = true});
  });
}

namespace {

// Read failures that say nothing about the file: the process or the system is out of
// descriptors (EMFILE, ENFILE) or kernel memory (ENOMEM, ENOBUFS), or the call was interrupted
// or told to come back later (EINTR, EAGAIN). Everything else (permissions, a missing or
// swapped file, an I/O error of the disk) is, or may be, about the file and disconnects at once.
bool passingShortage(const common::Error& e) {
  const std::error_code ec = e.SystemError();
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

void verifyTick() {
  besideActions([] {
    auto& s = shared();
    if (!s.controller->Connected()) {
      s.shortTicks = 0;
    } else if (const auto before = s.controller->Settings().Model; auto r = s.controller->Follow()) {
      s.shortTicks = 0;
      // The model field and the status follow a model picked in Codex.
      if (const auto now = s.controller->Settings().Model; now != before && s.face == surface::window) {
        assistantModel(now.c_str());
      }
      if (!r->empty()) macUpdate(*r, {.connected = true, .show = true});
    } else if (passingShortage(r.error()) && ++s.shortTicks < lastingShortageTicks) {
      // tried again at the next tick
    } else {
      s.shortTicks = 0;
      s.controller->Disconnect();
      macUpdate(r.error().Message(), {.show = true});
    }
  });
}

Result<std::string> tokenOrSaved(std::string_view typed) {
  if (typed.empty()) return platform::GetToken();
  return std::string(typed);
}

Result<> keepToken(std::string_view token) { return platform::SaveToken(std::string(token)); }

Result<directories> userDirectories() {
  const std::string home = getenvOr("HOME");
  if (home.empty()) return Fail("读取用户目录失败。");
  // The desktop's configuration directory: XDG_CONFIG_HOME when it is an absolute path.
  std::string config = getenvOr("XDG_CONFIG_HOME");
  if (!config.starts_with('/')) config = home + "/.config";
  std::string codexHome = getenvOr("CODEX_HOME");
  if (codexHome.empty()) codexHome = home + "/.codex";
  return directories{config + "/Orvane/ConnectionAssistant", codexHome};
}

Result<std::string> absolutePath(const std::string& path) {
  if (path.starts_with('/')) return codex::cleanPath(path);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail("Codex 配置目录无效。");
  return codex::cleanPath(cwd.string() + "/" + path);
}

Result<> runMac(int argc, char** argv) {
  auto& s = shared();
  s.smoke = argc == 2 && std::string_view(argv[1]) == "--smoke-test";
  directories dirs;
  std::optional<common::ScopeExit<std::function<void()>>> removeSmokeDirs;
  if (s.smoke) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-smoke-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(common::Error::FromErrno(errno));
    removeSmokeDirs.emplace([pattern] {
      std::error_code ec;
      std::filesystem::remove_all(pattern, ec);
    });
    dirs = {pattern + "/data", pattern + "/codex"};
  } else {
    auto found = userDirectories();
    if (!found) return std::unexpected(found.error());
    dirs = std::move(*found);
  }
  return runAssistant(dirs, [&s] {
    const auto initial = s.controller->Settings();
    const bool international = initial.Endpoint == common::Lines()[1].endpoint;
    assistantRun(initial.Model.c_str(), international, s.smoke);
    return Result<>{};
  });
}

Result<> runAssistant(const directories& dirs, const std::function<Result<>()>& body) {
  auto& s = shared();
  // Declared before the clean-up list, so that they outlive its steps.
  std::thread verifier;
  std::thread signalWatcher;
  signalRoute signals;
  // A start that fails before its body (another instance holds the lock, a directory is
  // unusable) ends with an alert: once every step below is undone, the signals work again.
  bool started = false;
  const auto unblock = [&signals, &started] {
    if (!started) signals.release();
  };
  const common::ScopeExit<decltype(unblock)> unblockOnFailure(unblock);
  cleanup done;
  // First, before any thread starts (the usage recorder's, the relay's): every thread inherits
  // the blocked signals, so they reach only the watcher.
  if (auto r = signals.open(); !r) return r;

  auto release = platform::Lock(dirs.assistant);
  if (!release) return std::unexpected(release.error());
  done.add(*release);

  auto codexHome = absolutePath(dirs.codexHome);
  if (!codexHome) return std::unexpected(codexHome.error());
  s.assistantDir = dirs.assistant;
  s.codexHome = *codexHome;
  s.installerDir = dirs.assistant + "/codex";
  // A write killed midway leaves its temporary file, which may hold the local key. With the
  // lock held no write of ours is under way in these directories.
  for (const auto& dir : {dirs.assistant, s.codexHome, s.installerDir}) common::RemoveStrayTemporaries(dir);

  auto controller = app::Controller::New(dirs.assistant, *codexHome);
  if (!controller) return std::unexpected(controller.error());
  s.controller = std::move(*controller);
  // The last threads to end: the quit's closing steps and the worker, which finishes the task
  // under way (a connect ends early, its controller closed) and what is queued.
  done.add([&s] {
    s.closer = std::jthread();
    s.tasks.Stop();
  });
  // After the relay has stopped, so its last records are written; before the worker stops, which
  // may still be told of trouble.
  s.recorder = std::make_unique<usage::Recorder>(dirs.assistant, usageTrouble);
  done.add([&s] {
    s.usageReader.Join();
    s.recorder.reset();
  });
  s.controller->Record = s.recorder->Hook();
  done.add([&s] { s.controller->Close(); });

  std::tie(s.root, s.cancelRoot) = common::Context::WithCancel(common::Context::Background());
  done.add([&s, &verifier] {
    s.cancelRoot();
    if (verifier.joinable()) verifier.join();
    s.checker.Join();
  });

  s.controller->Notify = problemHook;

  done.add([&signals, &signalWatcher] {
    signals.wake();
    if (signalWatcher.joinable()) signalWatcher.join();
    signals.close();
  });
  const auto wakeOnQuit = s.root->OnDone([&signals] { signals.wake(); });
  done.add([&s, wakeOnQuit] { s.root->RemoveOnDone(wakeOnQuit); });
  auto watcher = common::NewThread([&signals] {
    if (signals.wait()) macQuit();
  });
  if (!watcher) return common::Fail(std::string(common::errNoThread));
  signalWatcher = std::move(*watcher);
  auto verification = common::NewThread([root = s.root] { verificationLoop(root); });
  if (!verification) return common::Fail(std::string(common::errNoThread));
  verifier = std::move(*verification);

  started = true;
  return body();
}

}  // namespace shell
