/*
 * Stands in for change news with an open that fails and leaves the descriptor at -1.
 */
#include "shell/network_watch.h"

namespace shell {

networkWatch::~networkWatch() = default;

common::Result<> networkWatch::open() { return common::Fail("这个系统不报告网络变化。"); }

void networkWatch::drain() {}

}  // namespace shell
