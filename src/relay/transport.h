#pragma once

#include <curl/curl.h>

#include "common/curl.h"

namespace relay {

// The upstream transport's settings, applied to one curl handle: the program's transport
// settings (common::CurlTransport), gzip offered and decoded, and a proxy's CONNECT answer kept
// out of the answer headers. A handle's connection pool is the transport's pool: the relay's
// multi handle shares one among all its requests, and each model check has its own, so nothing
// is shared between a check and the relay. The 120 s answer-header timeout is the caller's (it
// needs to know when the request was sent).
void transport(CURL* easy);

}  // namespace relay
