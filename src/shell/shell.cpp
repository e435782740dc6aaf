#include "shell/shell.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "codex/config.h"
#include "common/file.h"
#include "common/settings.h"
#include "common/thread.h"
#include "platform/lock.h"
#include "shell/bridge.h"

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

// SIGTERM and SIGINT, blocked in every thread and read from a descriptor by one watcher, so
// that no signal is ever handled asynchronously.
class signalRoute {
 public:
  Result<> open() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0) return std::unexpected(common::Error::FromErrno(errno));
    signalFd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || wakeFd_ < 0) return std::unexpected(common::Error::FromErrno(errno));
    return {};
  }

  // True when a signal arrived; false when woken for the end.
  bool wait() {
    pollfd fds[] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    return (fds[0].revents & POLLIN) != 0;
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  // Stops routing. The signals stay blocked: the quit is already under way and the process
  // ends after the last clean-up steps, so a further signal is dropped rather than turning an
  // orderly exit (status 0) into death by that signal halfway through the clean-up.
  void close() {
    ::close(signalFd_);
    ::close(wakeFd_);
  }

 private:
  sigset_t set_{};
  int signalFd_ = -1;
  int wakeFd_ = -1;
};

void verificationLoop(const common::Context::Ptr& root) {
  auto next = std::chrono::steady_clock::now() + 5s;
  while (!root->WaitFor(next - std::chrono::steady_clock::now())) {
    next += 5s;
    verifyTick();
  }
}

}  // namespace

state& shared() {
  static state* s = new state();
  return *s;
}

void macUpdate(std::string_view text, bool connected, bool busy, bool show, bool hide, bool clearToken) {
  if (shared().quitting.load()) return;
  const std::string copy(text);
  assistantUpdate(copy.c_str(), connected, busy, show, hide, clearToken);
}

void macQuit() {
  auto& s = shared();
  if (s.quitting.exchange(true)) return;
  if (s.cancelRoot) s.cancelRoot();
  const auto close = [&s] {
    if (s.controller) s.controller->Close();
    assistantStop();
  };
  // Off the calling thread, so the window stays responsive while the relay stops; without a
  // thread to spare the quit still happens, on this one.
  if (auto closer = common::NewThread(close)) {
    closer->detach();
  } else {
    close();
  }
}

void problemHook(const relay::Problem& p) {
  // Without a thread the notice is dropped: it is advice, and the relay's thread that calls
  // this must not wait for the busy lock.
  if (auto reporter = common::NewThread([message = p.Message] {
        auto& s = shared();
        if (!s.busy.tryLock()) return;
        macUpdate(message, s.controller->Connected(), false, true, false, false);
        s.busy.unlock();
      })) {
    reporter->detach();
  }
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
  auto& s = shared();
  if (!s.busy.tryLock()) return;
  if (!s.controller->Connected()) {
    s.shortTicks = 0;
  } else if (auto r = s.controller->Config.Verify(); r) {
    s.shortTicks = 0;
  } else if (passingShortage(r.error()) && ++s.shortTicks < lastingShortageTicks) {
    // tried again at the next tick
  } else {
    s.shortTicks = 0;
    s.controller->Disconnect();
    macUpdate(r.error().Message(), false, false, true, false, false);
  }
  s.busy.unlock();
}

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
  // Declared before the clean-up list, so that they outlive its steps.
  std::thread verifier;
  std::thread signalWatcher;
  signalRoute signals;
  cleanup done;
  s.smoke = argc == 2 && std::string_view(argv[1]) == "--smoke-test";

  directories dirs;
  if (s.smoke) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-smoke-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(common::Error::FromErrno(errno));
    done.add([pattern] {
      std::error_code ec;
      std::filesystem::remove_all(pattern, ec);
    });
    dirs = {pattern + "/data", pattern + "/codex"};
  } else {
    auto found = userDirectories();
    if (!found) return std::unexpected(found.error());
    dirs = std::move(*found);
  }

  auto release = platform::Lock(dirs.assistant);
  if (!release) return std::unexpected(release.error());
  done.add(*release);

  auto codexHome = absolutePath(dirs.codexHome);
  if (!codexHome) return std::unexpected(codexHome.error());
  s.codexHome = *codexHome;
  s.installerDir = dirs.assistant + "/codex";
  // A write killed midway leaves its temporary file, which may hold the local key. With the
  // lock held no write of ours is under way in these directories.
  for (const auto& dir : {dirs.assistant, s.codexHome, s.installerDir}) common::RemoveStrayTemporaries(dir);

  auto controller = app::Controller::New(dirs.assistant, *codexHome);
  if (!controller) return std::unexpected(controller.error());
  s.controller = std::move(*controller);
  done.add([&s] { s.controller->Close(); });

  std::tie(s.root, s.cancelRoot) = common::Context::WithCancel(common::Context::Background());
  done.add([&s, &verifier] {
    s.cancelRoot();
    if (verifier.joinable()) verifier.join();
  });

  s.controller->Notify = problemHook;

  done.add([&signals, &signalWatcher] {
    signals.wake();
    if (signalWatcher.joinable()) signalWatcher.join();
    signals.close();
  });
  if (auto r = signals.open(); !r) return r;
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

  const auto initial = s.controller->Settings();
  const bool international = initial.Endpoint == common::settings::InternationalLine;
  const std::string model = initial.Model;
  assistantRun(model.c_str(), international, s.smoke);
  return {};
}

}  // namespace shell
