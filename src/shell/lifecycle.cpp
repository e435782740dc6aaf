// The assistant's start-up, its quit and its clean-up, and the registration that the native
// side's calls reach it through.
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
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

// The shell's loop, on one thread of its own: the signals, which start the quit, and the
// verification, whose work runs on the worker. Where the kernel can tell of changes to files, the
// verification runs when config.toml or the backup changes (and again while a tick could not
// settle), so an idle assistant is never woken; elsewhere it ticks every five seconds.
class shellLoop {
 public:
  explicit shellLoop(Assistant& a) : a_(a) {}
  ~shellLoop() { join(); }
  shellLoop(const shellLoop&) = delete;
  shellLoop& operator=(const shellLoop&) = delete;

  // Starts the loop, watching `signals` (a descriptor readable once a signal has arrived).
  Result<> start(int signals) {
    boost::system::error_code ec;
    signals_.assign(::dup(signals), ec);
    if (ec) return common::Fail(common::Error::FromErrno(ec.value()));
    signals_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& e) {
      if (!e) a_.macQuit();
    });
    watching_ = watch();
    if (!watching_) soon(period);
    auto thread = common::NewThread([this] { io_.run(); });
    if (!thread) return common::Fail(std::string(common::errNoThread));
    thread_ = std::move(*thread);
    return {};
  }
  // Ends the loop; any thread, the loop's own included.
  void end() { io_.stop(); }
  void join() {
    end();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr auto period = 5s;
  // Writes come in bursts (an editor's save, a replace): one verification after them.
  static constexpr auto settle = 100ms;
  static constexpr std::uint32_t changes = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

  // The assistant's directory is watched for the backup, and the Codex home for config.toml;
  // the home may not exist yet, and is watched again before each verification. False when
  // the assistant's directory cannot be watched.
  bool watch() {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    boost::system::error_code ec;
    changes_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    if (::inotify_add_watch(fd, a_.assistantDir().c_str(), changes) < 0) {
      changes_.close(ec);
      return false;
    }
    if (!watchHome()) {
      changes_.close(ec);
      return false;
    }
    readChanges();
    return true;
  }
  // False when the Codex home exists but cannot be watched (out of watches): the loop then
  // ticks, so that a change there is never missed.
  bool watchHome() {
    return ::inotify_add_watch(changes_.native_handle(), a_.codexHome().c_str(), changes) >= 0 || errno == ENOENT;
  }
  void readChanges() {
    changes_.async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& e) {
      if (e) return;
      if (drain()) soon(settle);
      readChanges();
    });
  }
  // Reads what is queued: whether it touches config.toml or the backup, or the watches
  // themselves (a directory removed or moved, events lost).
  bool drain() {
    bool touched = false;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(changes_.native_handle(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
        touched = touched || (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0 ||
                  name == "config.toml" || name == "codex-backup.json";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return touched;
  }
  // A verification `after` from now, unless one is due earlier.
  void soon(std::chrono::steady_clock::duration after) {
    const auto at = std::chrono::steady_clock::now() + after;
    if (due_ && timer_.expiry() <= at) return;
    due_ = true;
    timer_.expires_at(at);
    timer_.async_wait([this](const boost::system::error_code& e) {
      if (e) return;
      due_ = false;
      if (watching_ && !watchHome()) {
        boost::system::error_code ignored;
        changes_.close(ignored);
        watching_ = false;
      }
      a_.verifyTick([this] { boost::asio::post(io_, [this] { soon(period); }); });
      if (!watching_) soon(period);
    });
  }

  Assistant& a_;
  boost::asio::io_context io_{1};
  boost::asio::steady_timer timer_{io_};
  boost::asio::posix::stream_descriptor signals_{io_};
  boost::asio::posix::stream_descriptor changes_{io_};
  bool watching_ = false;
  bool due_ = false;  // the timer waits for a verification
  std::thread thread_;
};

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
  signalRoute signals;
  shellLoop loop(*this);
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
  done.add([this, &loop, &signals] {
    cancelRoot_();
    loop.join();
    signals.close();
    checker_.Join();
    balanceReader_.Join();
  });
  const auto endOnQuit = root_->OnDone([&loop] { loop.end(); });
  done.add([this, endOnQuit] { root_->RemoveOnDone(endOnQuit); });
  if (auto r = loop.start(signals.descriptor()); !r) return r;

  started = true;
  return body();
}

registration::registration(Assistant& a) { current.store(&a); }
registration::~registration() { current.store(nullptr); }
Assistant* registered() { return current.load(); }

}  // namespace shell
