#pragma once

#include <signal.h>

#include <memory>

#include "common/error.h"

namespace shell {

// SIGTERM and SIGINT, blocked in every thread and read by one watcher, so that no signal is
// ever handled asynchronously.
class signalRoute {
 public:
  // Blocks the two signals in the calling thread, which must not have started another thread
  // yet: every thread started later inherits the mask. Once, on the main thread.
  common::Result<> open();
  // Readable once a signal has arrived: the watcher waits on it in its loop.
  int descriptor() const { return descriptor(*source_); }
  // Stops routing, once the watcher has stopped. The signals stay blocked: the quit is
  // already under way and the process ends after the last clean-up steps, so a further signal
  // is dropped rather than turning an orderly exit (status 0) into death by that signal
  // halfway through the clean-up.
  void close();
  // Stops routing and gives the calling thread back the mask that open found, for a start that
  // ends before its watcher ran: what follows (the alert that says why) ends on SIGTERM and
  // SIGINT as any program does. On the thread that opened the route.
  void release();

 private:
  // Where the signals are read: a signalfd where the system has one (signals_signalfd.cpp),
  // else a thread of its own waiting in sigwait (signals_sigwait.cpp); the build picks the
  // file by what the system offers. Its descriptor is readable once a signal has arrived.
  struct source;
  struct closeSource {
    void operator()(source* s) const;
  };
  using sourcePtr = std::unique_ptr<source, closeSource>;
  static common::Result<sourcePtr> openSource(const sigset_t& set);
  static int descriptor(const source& s);

  sigset_t set_{};
  sigset_t before_{};
  sourcePtr source_;
};

}  // namespace shell
