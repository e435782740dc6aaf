// The assistant's updates to its front end, the notices beside the actions, the verification,
// and the connect and restore that every front end makes.
#include "shell/assistant.h"

#include <cerrno>

#include "common/lines.h"
#include "common/wording.h"
#include "shell/shell.h"

namespace shell {
namespace {

using common::Result;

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

busyGuard busyLock::tryLock(holder who, std::function<void()> giveWay) {
  std::function<void()> cut;
  {
    std::lock_guard lock(mu_);
    if (state_ == state::free && !promised_) {
      state_ = who == holder::user ? state::user : state::automatic;
      giveWay_ = std::move(giveWay);
      return busyGuard(this, false);
    }
    if (who == holder::automatic || state_ != state::automatic || promised_) return {};
    promised_ = true;
    cut = giveWay_;
  }
  if (cut) cut();
  return busyGuard(this, true);
}

bool busyLock::held() const {
  std::lock_guard lock(mu_);
  return state_ != state::free || promised_;
}

void busyGuard::wait() {
  if (!pending_) return;
  std::unique_lock lock(lock_->mu_);
  lock_->handed_.wait(lock, [this] { return !lock_->promised_; });
  pending_ = false;
}

void busyGuard::release() {
  busyLock* const l = std::exchange(lock_, nullptr);
  if (l == nullptr) return;
  std::lock_guard lock(l->mu_);
  if (std::exchange(pending_, false) && l->promised_) {
    l->promised_ = false;  // given up before the automatic work let go: it keeps the lock
    return;
  }
  l->giveWay_ = nullptr;
  if (l->state_ == busyLock::state::automatic && l->promised_) {
    l->state_ = busyLock::state::user;
    l->promised_ = false;
    l->handed_.notify_all();
  } else {
    l->state_ = busyLock::state::free;
  }
}

busyGuard Assistant::holdBusy() { return busy_.tryLock(holder::user); }

void Assistant::deliver(std::string_view text, const view& v) {
  if (!quitting_.load()) face_.update(text, v);
}

void Assistant::macUpdate(std::string_view text, const view& v) {
  // Checked before the lock too: a terminal's update may begin the quit while it holds it.
  if (quitting_.load()) return;
  std::lock_guard lock(delivering_);
  deliver(text, v);
}

void Assistant::finishUpdate(busyGuard held, std::string_view text, const view& v) {
  std::lock_guard lock(delivering_);
  held.release();
  deliver(text, v);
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

void Assistant::lineChanged(const common::Line& answering) {
  besideActions([this, &answering] {
    const common::Line& chosen = controller_->Settings().Line();
    const std::string name(chosen.name), other(answering.name);
    macUpdate(&answering != &chosen ? name + "暂时无法连接，请求已自动改走" + other + "；恢复后会自动切回。"
                                    : name + "已恢复，请求重新经" + name + "发送。",
              {.connected = controller_->Connected()});
  });
}

void Assistant::usageTrouble() {
  if (usageTold_.load()) return;
  // As with a relay problem: a notice that finds an action running waits for the next trouble.
  besideActions([this] {
    if (!usageTold_.exchange(true)) macUpdate(usage::errNotKept, {.connected = controller_->Connected()});
  });
}

void Assistant::verifyTick(const std::function<void()>& again) {
  const auto later = [again] {
    if (again) again();
  };
  if (busy_.held()) return later();
  const auto posted = tasks_.Post([this, later] {
    if (busy_.held()) return later();
    if (!controller_->Connected()) {
      shortTicks_ = 0;
    } else if (const auto before = controller_->Settings().Model; auto r = controller_->Follow()) {
      shortTicks_ = 0;
      // The model field and the status follow a model picked in Codex.
      if (const auto now = controller_->Settings().Model; now != before) face_.model(now);
      if (!r->empty()) macUpdate(*r, {.connected = true, .show = true});
    } else if (passingShortage(r.error()) && ++shortTicks_ < lastingShortageTicks) {
      later();
    } else {
      shortTicks_ = 0;
      controller_->Disconnect();
      macUpdate(r.error().Message(), {.show = true});
      explain(r.error());
    }
  });
  if (!posted) later();
}

Result<std::string> Assistant::connect(std::string_view token, std::string_view endpoint, std::string_view model,
                                      const app::SaveFunc& save, app::Origin origin, const common::Context::Ptr& call) {
  if (auto r = controller_->Connect(token, endpoint, model, save, origin, call); !r) return std::unexpected(r.error());
  // The connection works without the entry, but the user is told what keeps it from the
  // session; the next connect tries again.
  if (!autostart_) return noAutostart_;
  if (auto r = platform::EnsureAutostart(*autostart_); !r) return r.error().Message();
  return std::string();
}

Result<std::string> Assistant::autoConnect(const common::Context::Ptr& call) {
  const auto saved = controller_->Settings();
  const auto token = tokenOrSaved("");
  if (!token) return std::unexpected(token.error());
  return connect(*token, saved.Endpoint, saved.Model, keeping(""), app::Origin::automatic, call);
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
  if (e.Code() == codex::codeEntryLeft) {
    face_.entryLeft(entryLeftText);
    return;
  }
  if (e.Code() == codex::codeBackupDamaged) {
    face_.backupDamaged(common::wording::repairBackup);
    return;
  }
  if (e.Code() != codex::codeConfigChanged) return;
  if (const auto c = conflictOf(controller_->Configuration())) face_.conflict(*c);
}

}  // namespace shell
