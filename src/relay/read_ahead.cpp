#include "relay/read_ahead.h"

namespace relay {
namespace {

// Records read ahead per socket read; a few of the 4 KiB records a streaming server sends.
constexpr long readAhead = 64 * 1024;

}  // namespace

void recordLog::prepare(SSL_CTX* ctx) {
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, readAhead);
  SSL_CTX_set_msg_callback(ctx, &recordLog::onRecord);
  SSL_CTX_set_msg_callback_arg(ctx, this);
}

void recordLog::onRecord(int written, int, int type, const void*, size_t, SSL* tls, void* self) {
  if (written != 0 || type != SSL3_RT_HEADER) return;
  auto& reading = static_cast<recordLog*>(self)->reading_;
  if (reading.empty() || reading.back() != tls) reading.push_back(tls);
}

const SSL* sessionOf(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<const SSL*>(info->internals);
}

}  // namespace relay
