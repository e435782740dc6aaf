#pragma once

#include <curl/curl.h>

namespace relay {

// The upstream transport's settings, applied to one curl handle. A handle's connection pool is
// the transport's pool: the relay's multi handle shares one among all its requests, and each
// model check has its own easy handle, so nothing is shared between a check and the relay.
//   proxy from the environment (HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy); connect and TLS
//   handshake together within 10 s; TCP keep-alive 30 s; HTTP/2 offered by ALPN; idle
//   connections not reused after 90 s; gzip offered and decoded; the build's extra CA trusted
//   beside the system store (the bundle file, parsed once per pool). The 120 s answer-header
//   timeout is the caller's (it needs to know when the request was sent).
void transport(CURL* easy);

// The TLS context step of `transport` (the build's extra CA), for a caller that sets its own
// CURLOPT_SSL_CTX_FUNCTION and must still apply it.
CURLcode prepareContext(void* sslctx);

// curl's process-wide setup, done once before the first handle.
void curlGlobal();

}  // namespace relay
