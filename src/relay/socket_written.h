#pragma once

#include <cstdint>

namespace relay {

// How many bytes the program has handed to the TCP socket `fd` so far (sent or still queued, plus
// any retransmitted), or -1 when the kernel cannot tell. Two readings that differ mean that
// something was written in between.
std::int64_t socketWritten(int fd);

}  // namespace relay
