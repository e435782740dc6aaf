/*
 * Sets up a curl handle, shared settings first so the relay's own options override them.
 */
#include "relay/transport.h"

namespace relay {

void transport(CURL* easy) {
  common::CurlTransport(easy);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

}  // namespace relay
