#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/error.h"
#include "shell/assistant.h"

namespace shell {

// A terminal as the assistant's front end, for the commands that run under the instance lock:
// updates as lines (problems on standard error, the rest on standard output), and a wait for
// the quit in place of the window's event loop.
class terminalFace final : public frontEnd {
 public:
  // Called when the relay has stopped under a serving terminal (the configuration was changed):
  // the run then ends with status 1.
  std::function<void()> lost;

  void update(std::string_view text, const view& v) override;
  // The notice that goes with a new model says it already.
  void model(std::string_view) override {}
  // On standard error, with the commands that resolve it.
  void conflict(const common::Conflict& c) override;
  void entryLeft(std::string_view details) override;
  void backupDamaged(std::string_view details) override;
  // The check's lines and the usage as the doctor and usage commands print them.
  void report(std::string_view line, bool last) override;
  void usage(const common::Result<usage::Summary>& summary) override;
  void balance(const common::Result<std::optional<usage::Balance>>& balance) override;
  void stop() override;

  // Connected: from now on the terminal waits for the quit, and a relay lost ends the run.
  void serve();
  // Returns once stop has been called. The main thread.
  void waitForQuit();
  // The run's exit status so far: 1 once the relay was lost while serving.
  int status();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool serving_ = false;
  int status_ = 0;
};

// What a command that needs the instance lock says when another assistant holds it.
extern const std::string_view anotherInstance;

// Runs `body` under the instance lock, with a terminal as the front end. The exit status: when
// start-up or `body` failed, once its error is on standard error, what `failed` makes of it (1
// without it); else the terminal's status. `errand`, when given, is the command's words for an
// assistant already running on the same directory: it is handed to that assistant
// (platform::Errand), whose answer is this command's.
int underLock(const std::function<common::Result<>(Assistant&, terminalFace&)>& body, const std::string& errand = {},
              const std::function<int(const common::Error&)>& failed = {});

}  // namespace shell
