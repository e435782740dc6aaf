// For a system whose TCP sockets do not report the bytes handed to them: every reading is
// unknown. The upstream loop then never takes a socket for stalled, so an HTTP/2 upload whose
// flow-control window is shut keeps the loop busy until the window opens; nothing goes wrong.
#include "relay/socket_written.h"

namespace relay {

std::int64_t socketWritten(int) { return -1; }

}  // namespace relay
