#include "shell/assistant.h"

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "common/file.h"
#include "common/lines.h"
#include "common/scope.h"
#include "common/thread.h"
#include "platform/lock.h"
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

std::atomic<Assistant*> current{nullptr};

}  // namespace

Assistant::Assistant(frontEnd& face, bool smoke, backoff pauses) : face_(face), smoke_(smoke), pauses_(pauses) {}

Assistant::~Assistant() {
  // What Run's clean-up has done already, for an assistant that was only opened.
  if (cancelRoot_) cancelRoot_();
  closer_ = std::jthread();
  checker_.Join();
  usageReader_.Join();
  tasks_.Stop();
  retrier_ = std::jthread();
  if (controller_) controller_->Close();
}

void Assistant::deliver(std::string_view text, const view& v) {
  if (!quitting_.load()) face_.update(text, v);
}

void Assistant::macUpdate(std::string_view text, const view& v) {
  // Checked before the lock too: a terminal's update may begin the quit while it holds it.
  if (quitting_.load()) return;
  std::lock_guard lock(delivering_);
  deliver(text, v);
}

void Assistant::finishUpdate(std::string_view text, const view& v) {
  std::lock_guard lock(delivering_);
  busy_.unlock();
  deliver(text, v);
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

void Assistant::besideActions(std::function<void()> work) {
  if (busy_.held()) return;
  // Without a thread the work is dropped: a notice is advice, and the next tick comes.
  (void)tasks_.Post([this, work = std::move(work)] {
    if (!busy_.held()) work();
  });
}

void Assistant::problem(const relay::Failure& f) {
  failures_.Add(f);
  // A report arriving while an action runs is dropped rather than shown after it. The report
  // itself runs on the worker: the relay's thread must never wait for the controller's lock,
  // which a Disconnect holds while it stops that very thread.
  besideActions([this, message = f.problem.Message] {
    macUpdate(message, {.connected = controller_->Connected(), .show = true});
  });
}

void Assistant::lineChanged(bool overBackup) {
  besideActions([this, overBackup] {
    const std::string endpoint = controller_->Settings().Endpoint;
    const std::string chosen(common::LineOr(endpoint).name), other(common::OtherLine(endpoint).name);
    macUpdate(overBackup ? chosen + "暂时无法连接，请求已自动改走" + other + "；恢复后会自动切回。"
                         : chosen + "已恢复，请求重新经" + chosen + "发送。",
              {.connected = controller_->Connected()});
  });
}

void Assistant::verifyTick() {
  besideActions([this] {
    if (!controller_->Connected()) {
      shortTicks_ = 0;
    } else if (const auto before = controller_->Settings().Model; auto r = controller_->Follow()) {
      shortTicks_ = 0;
      // The model field and the status follow a model picked in Codex.
      if (const auto now = controller_->Settings().Model; now != before) face_.model(now);
      if (!r->empty()) macUpdate(*r, {.connected = true, .show = true});
    } else if (passingShortage(r.error()) && ++shortTicks_ < lastingShortageTicks) {
      // tried again at the next tick
    } else {
      shortTicks_ = 0;
      controller_->Disconnect();
      macUpdate(r.error().Message(), {.show = true});
      explain(r.error());
    }
  });
}

Result<> Assistant::Open(const directories& dirs) {
  auto codexHome = absolutePath(dirs.codexHome);
  if (!codexHome) return std::unexpected(codexHome.error());
  assistantDir_ = dirs.assistant;
  codexHome_ = *codexHome;
  installerDir_ = dirs.assistant + "/codex";
  // A write killed midway leaves its temporary file, which may hold the local key. With the
  // lock held no write of ours is under way in these directories.
  for (const auto& dir : {assistantDir_, codexHome_, installerDir_}) common::RemoveStrayTemporaries(dir);

  auto controller = app::Controller::New(assistantDir_, codexHome_);
  if (!controller) return std::unexpected(controller.error());
  controller_ = std::move(*controller);
  if (!smoke_) {
    if (auto a = platform::AutostartFor(assistantDir_)) {
      autostart_ = std::move(*a);
    } else {
      noAutostart_ = a.error().Message();
    }
  }
  controller_->Notify = [this](const relay::Failure& f) { problem(f); };
  controller_->LineChanged = [this](bool overBackup) { lineChanged(overBackup); };
  std::tie(root_, cancelRoot_) = common::Context::WithCancel(common::Context::Background());
  return {};
}

Result<std::string> Assistant::connect(std::string_view token, std::string_view endpoint, std::string_view model,
                                      const app::SaveFunc& save, app::Origin origin) {
  if (auto r = controller_->Connect(token, endpoint, model, save, origin); !r) return std::unexpected(r.error());
  // The connection works without the entry, but the user is told what keeps it from the
  // session; the next connect tries again.
  if (!autostart_) return noAutostart_;
  if (auto r = platform::EnsureAutostart(*autostart_); !r) return r.error().Message();
  return std::string();
}

Result<std::string> Assistant::autoConnect() {
  const auto saved = controller_->Settings();
  const auto token = tokenOrSaved("");
  if (!token) return std::unexpected(token.error());
  return connect(*token, saved.Endpoint, saved.Model, keepToken, app::Origin::automatic);
}

Result<> Assistant::restore() {
  if (auto r = controller_->Restore(); !r) return r;
  // Codex's configuration is its own again; an entry left behind only starts an idle assistant.
  if (autostart_) (void)platform::RemoveAutostart(*autostart_);
  return {};
}

Result<std::string> Assistant::resolve(codex::Resolution way) {
  auto kept = controller_->Resolve(way);
  if (kept && autostart_) (void)platform::RemoveAutostart(*autostart_);
  return kept;
}

void Assistant::explain(const common::Error& e) {
  // Also once a serving terminal's quit has begun: the lost relay ends its run, and this says why.
  if (e.Code() != codex::codeConfigChanged) return;
  std::string details;
  for (const auto& line : conflictLines(*controller_, false)) details += (details.empty() ? "" : "\n") + line;
  if (!details.empty()) face_.conflict(details);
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
