#pragma once

#include "common/error.h"

namespace platform {

// Whether other processes of the same user may look into this one: attach to it with ptrace,
// read its memory, or get a core file of it.
enum class Inspection { forbidden, allowed };

// Start-up hardening, first thing in main, before any thread, socket or secret exists:
// - standard input, output and error that were closed are opened on /dev/null (write-only), so
//   that no descriptor of ours takes their numbers;
// - Inspection::forbidden: no core file, and no attaching by other processes of the user (the
//   token and the local key live in this process's memory), as password managers do;
// - the soft limit on open descriptors raised to the hard one, so that many connections to the
//   relay do not leave the assistant unable to open its own files. Nothing in the program uses
//   select(), which could not take descriptors above 1023.
// The error is the system's own when inspection could not be forbidden; a descriptor limit that
// cannot be raised (a hard limit above what the kernel allows) stays as it was.
common::Result<> HardenProcess(Inspection inspection);

// The part that differs between systems: no other process of the user may attach. One source
// per system.
common::Result<> forbidAttaching();

}  // namespace platform
