// The terminal as the front end of the commands that run under the instance lock, and the
// commands too small for a file of their own.
#include "shell/terminal.h"

#include "codex/config.h"
#include "platform/lock.h"
#include "platform/summon.h"
#include "shell/commands.h"
#include "shell/shell.h"

namespace shell {

const std::string_view anotherInstance =
    "连接助手已经在运行（窗口或 serve）。请先退出它，或在那里操作；status 与 doctor 可以同时使用。";

void terminalFace::update(std::string_view text, const view& v) {
  if (v.show) {
    complain(text);
  } else {
    say(text);
  }
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    // Only the first unconnected update after serve counts: it clears serving_, so later ones do
    // not call lost again, and one before serve leaves the status at 0.
    ended = serving_ && !v.connected;
    if (ended) {
      serving_ = false;
      status_ = 1;
    }
  }
  // Called off the lock: mu_ is not recursive, so a quit that came back to stop on this thread
  // would deadlock.
  if (ended && lost) lost();
}

void terminalFace::conflict(const common::Conflict& c) {
  for (const auto& line : conflictLines(c, false)) complain(line);
  complain("可以运行 " + common::wording::wayOutCommands("或 ") + "。");
}

void terminalFace::entryLeft(std::string_view details) { complain(details); }

void terminalFace::backupDamaged(std::string_view details) { complain(details); }

void terminalFace::report(std::string_view line, bool) { say(line); }

void terminalFace::usage(const common::Result<usage::Summary>& summary) {
  if (summary) {
    say(usage::Text(*summary));
  } else {
    complain(summary.error().Message());
  }
}

void terminalFace::balance(const common::Result<std::optional<usage::Balance>>& balance) {
  if (const auto line = usage::BalanceLine(balance)) say(*line);
}

void terminalFace::stop() {
  {
    std::lock_guard lock(mu_);
    // Stays set, so a waitForQuit that begins after stop returns at once.
    stopped_ = true;
  }
  cv_.notify_all();
}

void terminalFace::serve() {
  std::lock_guard lock(mu_);
  serving_ = true;
}

void terminalFace::waitForQuit() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

int terminalFace::status() {
  std::lock_guard lock(mu_);
  return status_;
}

int underLock(const std::function<common::Result<>(Assistant&, terminalFace&)>& body, const std::string& errand,
              const std::function<int(const common::Error&)>& failed) {
  auto dirs = userDirectories();
  if (!dirs) {
    complain(dirs.error().Message());
    return 1;
  }
  // Declared before the assistant that is built on it, so it is destroyed after it.
  terminalFace face;
  Assistant assistant(face);
  face.lost = [&assistant] { assistant.macQuit(); };
  const auto r = assistant.Run(*dirs, [&] { return body(assistant, face); });
  // Only a lock held elsewhere sends the errand on; without an answer the run falls through to the
  // plain refusal below.
  if (!r && r.error().Code() == platform::codeRunning && !errand.empty()) {
    if (const auto answer = platform::Errand(dirs->assistant, errand)) {
      // For "a", a newline and "b", end is 1 and at becomes 2; then find returns npos, min makes
      // end 3, and at = 4 ends the loop. A trailing newline adds no empty line, since at then
      // equals the size.
      for (std::size_t at = 0; at < answer->text.size();) {
        const auto end = std::min(answer->text.find('\n', at), answer->text.size());
        const std::string_view line = std::string_view(answer->text).substr(at, end - at);
        answer->status == 0 ? say(line) : complain(line);
        at = end + 1;
      }
      return answer->status;
    }
  }
  if (!r) {
    complain(r.error().Code() == platform::codeRunning ? anotherInstance : r.error().Message());
    // A refusal over another program's change comes with what changed and the ways out (such a
    // refusal comes only once the controller exists).
    const auto& code = r.error().Code();
    if (code == codex::codeConfigChanged || code == codex::codeEntryLeft || code == codex::codeBackupDamaged) {
      for (const auto& line : wayOutLines(r.error(), assistant.controller().Configuration())) complain(line);
    }
    return failed ? failed(r.error()) : 1;
  }
  // Start-up and the body succeeded, yet this is 1 when the relay was lost while serving.
  return face.status();
}

int disconnectCommand(const arguments&) {
  // The body runs only once this process holds the lock, so it just reports; when another
  // assistant holds it, the errand asks that one instead.
  return underLock(
      [](Assistant&, terminalFace&) {
        say("中转没有在本进程运行，已是断开状态。");
        return common::Result<>{};
      },
      "disconnect");
}

}  // namespace shell
