#pragma once

// libcurl as the program uses it: one set of transport settings for every connection it makes,
// and a transfer on the calling thread that the end of a context wakes at once.

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace common {

// Sent by the relay to the line and by the installer to GitHub.
inline constexpr std::string_view UserAgent = "Orvane-Assistant/0.1";

// curl's process-wide setup, done once before the first handle.
void CurlGlobal();

// The transport settings shared by every connection, applied to one easy handle: no signals;
// connect and TLS handshake together within 10 s; TCP keep-alive 30 s; HTTP/2 offered by ALPN;
// idle connections not reused after 90 s; https only; redirects never followed by curl (a caller
// that follows them applies its own policy); the build's extra CA trusted beside the system
// store (its hashed directory where curl knows one, else its bundle file). The proxy comes from
// the environment (HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy), as curl does by default.
void CurlTransport(CURL* easy);

// The TLS context step of CurlTransport, for a caller that sets its own CURLOPT_SSL_CTX_FUNCTION
// and must still apply it: adds the build's extra CA file (ORVANE_EXTRA_CA_FILE) to the SSL_CTX
// `sslctx`, in addition to the system store, never instead. CURLE_SSL_CACERT_BADFILE when the
// file cannot be loaded.
CURLcode PrepareContext(void* sslctx);

// A multi handle of its own for one easy handle at a time, driven on the calling thread. Waiting
// in curl_multi_poll lets the end of a context (a quit, a deadline) wake the wait at once through
// curl_multi_wakeup, rather than at curl's next progress call up to a second later. Connections
// stay in the multi handle's pool from one transfer to the next.
class CurlMulti {
 public:
  CurlMulti();
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // False when curl could not make the multi handle.
  explicit operator bool() const { return multi_ != nullptr; }

  // Begins a transfer on `easy` (which stays the caller's).
  void Start(CURL* easy);
  // Takes the easy handle out again; an unfinished transfer is abandoned with its connection.
  void Stop();

  // Runs the transfer until `ready` holds or the transfer ends. Fails with the context's error
  // once `ctx` has ended, or when curl's loop fails.
  Result<> Drive(const Context& ctx, const std::function<bool()>& ready);
  bool Finished() const { return finished_; }
  // The transfer's result once it has finished.
  CURLcode Outcome() const { return outcome_; }

  // Wakes a Drive under way when `ctx` ends. The id is for ctx.RemoveOnDone, which must be
  // called before the multi handle goes.
  std::uint64_t WakeOn(Context& ctx);

 private:
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;  // the handle in the multi handle, if any
  bool finished_ = false;
  CURLcode outcome_ = CURLE_OK;
};

// Runs the transfer on `easy` to its end, woken by the end of `ctx`; CURLE_ABORTED_BY_CALLBACK
// when the context ends first. The connection comes from `pool` and stays there for the next
// transfer, when one is given; else from a pool of this transfer's own.
CURLcode Perform(CURL* easy, Context& ctx, CurlMulti* pool = nullptr);

}  // namespace common
