#pragma once

#include "common/error.h"

namespace shell {

// The system's word that the network may have changed (a link, an address or a route came or
// went): a descriptor that poll finds readable then. Netlink where the system has it
// (network_watch_netlink.cpp); elsewhere there is no word (network_watch_none.cpp) and a wait
// relies on its timer alone. The build picks the file.
class networkWatch {
 public:
  networkWatch() = default;
  ~networkWatch();
  networkWatch(const networkWatch&) = delete;
  networkWatch& operator=(const networkWatch&) = delete;

  // Starts listening; after an error fd() stays -1, which poll passes over.
  common::Result<> open();
  int fd() const { return fd_; }
  // Reads the news so far, so that poll waits for the next change.
  void drain();

 private:
  int fd_ = -1;
};

}  // namespace shell
