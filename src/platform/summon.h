#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace platform {

// A second start asks the assistant already running on the same assistant directory to show its
// window, over a socket in that directory ("instance.sock"; the directory is the owner's alone,
// and the peer's user is checked too). Only an assistant started in the background listens: the
// user who starts it again wants to see it.
class SummonListener {
 public:
  // Listens on `directory` and calls `show` on a thread of its own for each summons. Call it
  // with the instance lock held: a socket file left by an assistant that died is replaced.
  static common::Result<std::unique_ptr<SummonListener>> Listen(const std::string& directory,
                                                                std::function<void()> show);
  // Stops listening, joins the thread and removes the socket file.
  ~SummonListener();
  SummonListener(const SummonListener&) = delete;
  SummonListener& operator=(const SummonListener&) = delete;

 private:
  SummonListener(int fd, std::string path, std::function<void()> show);
  void run();

  int fd_;
  std::string path_;
  std::function<void()> show_;
  std::jthread thread_;
};

// Asks the assistant running on `directory` to show its window; true once it has said it will.
// False at once when nothing listens there.
bool Summon(const std::string& directory);

}  // namespace platform
