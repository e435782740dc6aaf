#include "common/curl.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/scope.h"
#include "common/settings.h"

namespace common {

namespace {

CURLcode addExtraCA(CURL*, void* sslctx, void*) { return PrepareContext(sslctx); }

}  // namespace

CURLcode PrepareContext(void* sslctx) {
  if (settings::ExtraCAFile.empty()) return CURLE_OK;
  // curl has already filled the store from the system.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  const std::string file(settings::ExtraCAFile);
  return X509_STORE_load_file(store, file.c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void CurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void CurlTransport(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Debian's curl names both the bundle file and the hashed directory made from the same
  // certificates. From the directory OpenSSL loads only the issuers a handshake looks up; the
  // bundle is parsed whole (about 40 ms and 0.8 MiB) before a pool's first connection, and for
  // every connection when both are set. Without a directory the bundle stays.
  char* directory = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &directory);
  if (directory != nullptr && *directory != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  } else {
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  if (!settings::ExtraCAFile.empty()) curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &addExtraCA);
}

CurlMulti::CurlMulti() : multi_(curl_multi_init()) {}

CurlMulti::~CurlMulti() {
  Stop();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlMulti::Start(CURL* easy) {
  Stop();
  finished_ = false;
  outcome_ = CURLE_OK;
  curl_multi_add_handle(multi_, easy);
  easy_ = easy;
}

void CurlMulti::Stop() {
  if (easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  easy_ = nullptr;
}

Result<> CurlMulti::Drive(const Context& ctx, const std::function<bool()>& ready) {
  for (;;) {
    if (ready() || finished_) return {};
    if (auto live = ctx.Err(); !live) return live;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return Fail("curl_multi_perform failed");
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        outcome_ = msg->data.result;
      }
    }
    if (ready() || finished_) return {};
    if (curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK) return Fail("curl_multi_poll failed");
  }
}

std::uint64_t CurlMulti::WakeOn(Context& ctx) {
  return ctx.OnDone([multi = multi_] { curl_multi_wakeup(multi); });
}

CURLcode Perform(CURL* easy, Context& ctx, CurlMulti* pool) {
  std::optional<CurlMulti> own;
  CurlMulti& multi = pool != nullptr ? *pool : own.emplace();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  multi.Start(easy);
  // The easy handle leaves a pool that outlives it.
  const ScopeExit stop([&multi] { multi.Stop(); });
  // Removed first on the way out: it returns once no wake-up can reach the multi handle.
  const ScopeExit forget([&ctx, waker = multi.WakeOn(ctx)] { ctx.RemoveOnDone(waker); });
  const auto ended = multi.Drive(ctx, [] { return false; });
  return ended && multi.Finished() ? multi.Outcome() : CURLE_ABORTED_BY_CALLBACK;
}

}  // namespace common
