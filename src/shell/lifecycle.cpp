// The assistant's start-up, its quit and its clean-up, and the registration that the native
// side's calls reach it through.
#include <functional>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "common/file.h"
#include "common/lines.h"
#include "common/scope.h"
#include "common/thread.h"
#include "platform/lock.h"
#include "shell/assistant.h"
#include "shell/shell.h"
#include "shell/signals.h"

namespace shell {
namespace {

using common::Result;
using namespace std::chrono_literals;

// Clean-up steps registered during start-up, run last first on every way out of Run.
class cleanup {
 public:
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  ~cleanup() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

void verificationLoop(Assistant& a, const common::Context::Ptr& root) {
  auto next = std::chrono::steady_clock::now() + 5s;
  while (!root->WaitFor(next - std::chrono::steady_clock::now())) {
    next += 5s;
    a.verifyTick();
  }
}

std::atomic<Assistant*> current{nullptr};

}  // namespace

Assistant::Assistant(frontEnd& face, bool smoke, backoff pauses) : face_(face), smoke_(smoke), pauses_(pauses) {}

Assistant::~Assistant() {
  // What Run's clean-up has done already, for an assistant that was only opened.
  if (cancelRoot_) cancelRoot_();
  closer_ = std::jthread();
  checker_.Join();
  usageReader_.Join();
  balanceReader_.Join();
  tasks_.Stop();
  retrier_ = std::jthread();
  if (controller_) controller_->Close();
}

void Assistant::macQuit() {
  if (quitting_.exchange(true)) return;
  if (cancelRoot_) cancelRoot_();
  const auto close = [this] {
    if (controller_) controller_->Close();
    face_.stop();
  };
  // Off the calling thread, so the window stays responsive while the relay stops; without a
  // thread to spare the quit still happens, on this one.
  if (auto closer = common::NewThread<std::jthread>(close)) {
    closer_ = std::move(*closer);
  } else {
    close();
  }
}

Result<> Assistant::Open(const directories& dirs) {
  auto codexHome = absolutePath(dirs.codexHome);
  if (!codexHome) return std::unexpected(codexHome.error());
  paths_ = {dirs.assistant, *codexHome};
  // A write killed midway leaves its temporary file, which may hold the local key. With the
  // lock held no write of ours is under way in these directories.
  for (const auto& dir : {paths_.assistantDir, paths_.codexHome, paths_.InstallerDir()}) common::RemoveStrayTemporaries(dir);

  auto controller = app::Controller::New(paths_.assistantDir, paths_.codexHome);
  if (!controller) return std::unexpected(controller.error());
  controller_ = std::move(*controller);
  if (!smoke_) {
    if (auto a = platform::AutostartFor(paths_.assistantDir)) {
      autostart_ = std::move(*a);
    } else {
      noAutostart_ = a.error().Message();
    }
  }
  controller_->Notify = [this](const relay::Failure& f) { problem(f); };
  controller_->LineChanged = [this](std::string_view endpoint) { lineChanged(common::LineOr(endpoint)); };
  std::tie(root_, cancelRoot_) = common::Context::WithCancel(common::Context::Background());
  return {};
}

Result<> Assistant::Run(const directories& dirs, const std::function<Result<>()>& body) {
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

  if (auto r = Open(dirs); !r) return r;
  // The last threads to end: the quit's closing steps and the worker, which finishes the task
  // under way (a connect ends early, its controller closed) and what is queued.
  done.add([this] {
    closer_ = std::jthread();
    tasks_.Stop();
    retrier_ = std::jthread();
  });
  // After the relay has stopped, so its last records are written; before the worker stops, which
  // may still be told of trouble.
  recorder_ = std::make_unique<usage::Recorder>(dirs.assistant, [this] { usageTrouble(); });
  done.add([this] {
    usageReader_.Join();
    recorder_.reset();
  });
  controller_->Record = recorder_->Hook();
  done.add([this] { controller_->Close(); });
  done.add([this, &verifier] {
    cancelRoot_();
    if (verifier.joinable()) verifier.join();
    checker_.Join();
    balanceReader_.Join();
  });

  done.add([&signals, &signalWatcher] {
    signals.wake();
    if (signalWatcher.joinable()) signalWatcher.join();
    signals.close();
  });
  const auto wakeOnQuit = root_->OnDone([&signals] { signals.wake(); });
  done.add([this, wakeOnQuit] { root_->RemoveOnDone(wakeOnQuit); });
  auto watcher = common::NewThread([this, &signals] {
    if (signals.wait()) macQuit();
  });
  if (!watcher) return common::Fail(std::string(common::errNoThread));
  signalWatcher = std::move(*watcher);
  auto verification = common::NewThread([this, root = root_] { verificationLoop(*this, root); });
  if (!verification) return common::Fail(std::string(common::errNoThread));
  verifier = std::move(*verification);

  started = true;
  return body();
}

registration::registration(Assistant& a) { current.store(&a); }
registration::~registration() { current.store(nullptr); }
Assistant* registered() { return current.load(); }

}  // namespace shell
