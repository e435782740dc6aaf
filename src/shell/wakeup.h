#pragma once

#include <unistd.h>

#include "common/error.h"

namespace shell {

// A descriptor that poll finds readable once wake has been called, and from then on. An
// eventfd where the system has one (wakeup_eventfd.cpp), else a pipe (wakeup_pipe.cpp); the
// build picks the file by what the system offers.
class wakeup {
 public:
  common::Result<> open();
  // To poll for reading; -1 before open.
  int fd() const { return read_; }
  // Any thread; safe in a signal handler too.
  void wake();
  // Once nothing polls the descriptor any more.
  void close() {
    if (write_ != read_) ::close(write_);
    ::close(read_);
    read_ = write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;  // the same descriptor as read_ for an eventfd
};

}  // namespace shell
