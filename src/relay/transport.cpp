#include "relay/transport.h"

#include <mutex>
#include <string>

#include "common/settings.h"
#include "common/tls.h"

namespace relay {

namespace {

CURLcode addExtraCA(CURL*, void* sslctx, void*) { return prepareContext(sslctx); }

}  // namespace

// The build's extra CA, trusted beside the system store.
CURLcode prepareContext(void* sslctx) {
  if (common::settings::ExtraCAFile.empty()) return CURLE_OK;
  return common::AddExtraCA(sslctx) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void curlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void transport(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // The system store is the bundle file. Debian's curl also names the hashed directory holding
  // the same certificates, and with it set curl parses the whole bundle again for every new
  // connection (about half a megabyte each) instead of once.
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &addExtraCA);
}

}  // namespace relay
