#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"

namespace platform {

// What the running assistant answers to an errand: the command's exit status and its text for
// the user, a line each.
struct ErrandAnswer {
  int status = 1;
  std::string text;
};
using ErrandFunc = std::function<ErrandAnswer(const std::string& words)>;

// A second start, or a command typed while the assistant runs, reaches the assistant already
// running on the same assistant directory over a socket in that directory ("instance.sock"; the
// directory is the owner's alone, and the peer's user is checked too): a summons asks it to show
// its window, an errand to carry out a command under its own lock and answer with the result.
class SummonListener {
 public:
  // Listens on `directory`, on a thread of its own: for each summons it calls `show` (none: the
  // summons is not answered, and the second start says it is refused), for each errand
  // `errand`, whose answer goes back. Call it with the instance lock held: a socket file left by
  // an assistant that died is replaced.
  static common::Result<std::unique_ptr<SummonListener>> Listen(const std::string& directory,
                                                                std::function<void()> show, ErrandFunc errand = {});
  // Stops listening, joins the thread and removes the socket file.
  ~SummonListener();
  SummonListener(const SummonListener&) = delete;
  SummonListener& operator=(const SummonListener&) = delete;

 private:
  SummonListener(int fd, std::string path, std::function<void()> show, ErrandFunc errand);
  void run();
  // Answers the caller at `fd`, which sent `request`.
  void answer(int fd, const std::string& request);

  int fd_;
  std::string path_;
  std::function<void()> show_;
  ErrandFunc errand_;
  std::jthread thread_;
};

// Asks the assistant running on `directory` to show its window; true once it has said it will.
// False at once when nothing listens there.
bool Summon(const std::string& directory);

// Hands the command `words` (its name and options, separated by spaces) to the assistant running
// on `directory` and waits for its answer. Nothing when nothing listens there, or the assistant
// does not take the errand within a few seconds.
std::optional<ErrandAnswer> Errand(const std::string& directory, const std::string& words);

}  // namespace platform
