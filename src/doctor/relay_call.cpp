/*
 * Makes one blocking HTTP request with libcurl and gathers the answer in a `Reply`. `callRelay`
 * builds the request, and curl hands body pieces to `collect` while `common::Perform` runs.
 * Failures are not reported separately: the caller sees them as a status of 0 or as a shorter
 * body.
 */
#include "doctor/relay_call.h"

#include <curl/curl.h>

#include <memory>

#include "common/curl.h"
#include "common/scope.h"

namespace doctor {
namespace {

constexpr std::size_t bodyCap = 1 << 20;

struct Collected {
  Reply* reply;
  std::chrono::steady_clock::time_point start;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  // Set on the first piece only, so an answer without a body leaves it empty.
  if (!c->reply->firstByte) {
    c->reply->firstByte =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - c->start);
  }
  const size_t len = size * n;
  // The inner `min` keeps the subtraction from wrapping below zero. With 1,048,000 bytes held, at
  // most 576 more are kept. The full length is returned even so, since curl aborts a transfer when
  // a callback takes less than it was given.
  c->reply->body.append(data, std::min(len, bodyCap - std::min(bodyCap, c->reply->body.size())));
  return len;
}

}  // namespace

Reply callRelay(const common::Context::Ptr& parent, std::string_view address, std::string_view method,
                std::string_view target, std::string_view localKey, std::string_view body,
                std::chrono::milliseconds limit) {
  Reply reply;
  const auto [ctx, cancel] = common::Context::WithTimeout(parent, limit);
  const common::ScopeExit release(cancel);
  common::CurlGlobal();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return reply;
  const std::string url = "http://" + std::string(address) + std::string(target);
  const std::string auth = "Authorization: Bearer " + std::string(localKey);
  curl_slist* list = curl_slist_append(nullptr, auth.c_str());
  if (!body.empty()) list = curl_slist_append(list, "Content-Type: application/json");
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  // curl does not copy the POSTFIELDS data, so `payload` has to outlive the transfer.
  const std::string verb(method);
  const std::string payload(body);
  Collected collected{&reply, std::chrono::steady_clock::now()};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // The relay is on this machine: a proxy from the environment must not take the call away.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  // This replaces only the method word; POSTFIELDS below is what makes curl send a body.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
  if (!payload.empty()) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, common::UserAgent.data());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  common::Perform(e, *ctx);
  // The status is read whatever `Perform` returned. A call cut off in the middle of the body
  // therefore still counts as answered, with the part that arrived.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.answered = reply.status != 0;
  return reply;
}

}  // namespace doctor
