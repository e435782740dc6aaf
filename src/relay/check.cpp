/*
 * Fetches a line's model list over HTTPS or whatever scheme its URL names, and turns the outcome
 * into model names or a message for the user. Check tests the endpoint and passes on to CheckAt,
 * which puts a 15 s limit on the work, has Ask make the GET and gives a 200 body to ModelIds. Ask
 * blocks until the transfer ends, while collect gathers the body in a Body on Ask's stack. Nothing
 * is kept between calls except the connections in a pool the caller may supply.
 */
#include "relay/check.h"

#include <chrono>
#include <memory>

#include <curl/curl.h>

#include "common/curl.h"
#include "common/json_document.h"
#include "common/lines.h"
#include "common/scope.h"
#include "common/text.h"
#include "relay/json_member.h"
#include "relay/problem.h"
#include "relay/transport.h"

namespace relay {

const std::string_view errLine = "请选择国内或国际线路。";
const std::string_view errNoModels = "当前线路暂未提供 Codex 模型，请稍后重试。";

// The count is the full total, not the remainder: eight offered names give the first six joined by
// "、", then " 等 8 个". Six or fewer are listed without a count.
std::string PickAnotherModel(const std::vector<std::string>& offered) {
  // A line may list dozens: the first few name the kind, the count says there are more.
  constexpr std::size_t named = 6;
  std::string list;
  for (std::size_t i = 0; i < offered.size() && i < named; ++i) list += (i ? "、" : "") + common::Escaped(offered[i]);
  if (offered.size() > named) list += " 等 " + std::to_string(offered.size()) + " 个";
  return "线路提供的模型：" + list + "。请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。";
}

namespace {

constexpr std::size_t modelListCap = 1'048'576;
constexpr auto checkDeadline = std::chrono::seconds(15);

// The answer body up to the cap for its status; a longer body stops the transfer with
// `overflow` set.
struct Body {
  CURL* easy = nullptr;
  std::size_t okCap = 0, otherCap = 0;
  std::optional<std::size_t> cap;  // once the status is known
  std::string text;
  bool overflow = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  // The cap is chosen once, at the first body bytes, because the status is known by then.
  if (!body->cap) {
    long status = 0;
    curl_easy_getinfo(body->easy, CURLINFO_RESPONSE_CODE, &status);
    body->cap = status == 200 ? body->okCap : body->otherCap;
  }
  const size_t len = size * n;
  const size_t room = *body->cap - body->text.size();
  body->text.append(data, std::min(len, room));
  // Returning less than was handed over makes curl end the transfer with a write error. With a cap
  // of 10 and 8 bytes held, a piece of 5 adds 2 and stops; a piece of exactly 2 fits and the
  // transfer goes on.
  if (len > room) {
    body->overflow = true;
    return 0;
  }
  return len;
}

// A stage's end as curl reports it, in microseconds from the start; zero when not reached.
std::optional<std::chrono::milliseconds> stageEnd(CURL* easy, CURLINFO info) {
  curl_off_t us = 0;
  // Rounding is downwards, so a stage reached after 900 µs gives 0 ms, which still differs from no
  // value.
  if (curl_easy_getinfo(easy, info, &us) != CURLE_OK || us <= 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds(us));
}

}  // namespace

std::optional<std::vector<std::string>> ModelIds(std::string_view text) {
  const auto doc = common::json::Parse(text);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  std::vector<std::string> ids;
  const auto* data = member(doc, "data");
  // A missing or null list counts as decoded but empty, so CheckAt answers errNoModels instead of
  // the network problem.
  if (data == nullptr || data->is_null()) return ids;
  if (!data->is_array()) return std::nullopt;
  for (const auto& model : *data) {
    // One entry of the wrong kind rejects the whole list; a null entry is let through to the id
    // test.
    if (!(model.is_object() || model.is_null())) return std::nullopt;
    std::string id;
    if (!readString(model, "id", id)) return std::nullopt;
    if (id.starts_with("gpt-")) ids.push_back(std::move(id));
  }
  return ids;
}

bool ValidEndpoint(std::string_view endpoint) {
  return common::LineAt(endpoint) != nullptr;
}

common::Result<std::vector<std::string>> Check(const common::Context::Ptr& ctx, std::string_view endpoint,
                                               std::string_view token) {
  // The token is sent only after this test; CheckAt does not repeat it.
  if (!ValidEndpoint(endpoint)) return common::Fail(std::string(errLine));
  return CheckAt(ctx, endpoint, token);
}

Answer Ask(const common::Context::Ptr& ctx, std::string_view url, std::string_view token, std::size_t okCap,
           std::size_t otherCap, Stages* stages, common::CurlMulti* pool) {
  common::CurlGlobal();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return {};
  const std::string target(url);
  const std::string auth = "Authorization: Bearer " + std::string(token);
  // curl does not copy the header list, so it has to live until the transfer is over.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, auth.c_str()),
                                                                           &curl_slist_free_all);
  Body body;
  body.easy = easy.get();
  body.okCap = okCap;
  body.otherCap = otherCap;
  transport(easy.get());
  curl_easy_setopt(easy.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx->Deadline() - common::Context::Clock::now());
  // curl reads a timeout of 0 as no limit, so a deadline already passed becomes 1 ms.
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));

  const CURLcode rc = common::Perform(easy.get(), *ctx, pool);
  if (stages != nullptr) {
    *stages = {stageEnd(easy.get(), CURLINFO_NAMELOOKUP_TIME_T), stageEnd(easy.get(), CURLINFO_CONNECT_TIME_T),
               stageEnd(easy.get(), CURLINFO_APPCONNECT_TIME_T), stageEnd(easy.get(), CURLINFO_STARTTRANSFER_TIME_T)};
    // The peer's address is known once the TCP connection stands.
    const char* peer = nullptr;
    stages->connected = stages->tcp || (curl_easy_getinfo(easy.get(), CURLINFO_PRIMARY_IP, &peer) == CURLE_OK &&
                                        peer != nullptr && peer[0] != '\0');
  }
  Answer answer;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  // A status may have come in before the context ended; clearing it makes callers treat the
  // exchange as unanswered.
  if (ctx->Done()) answer.status = 0;
  answer.body = std::move(body.text);
  answer.whole = rc == CURLE_OK && !body.overflow;
  return answer;
}

common::Result<std::vector<std::string>> CheckAt(const common::Context::Ptr& parent, std::string_view endpoint,
                                               std::string_view token, Stages* stages) {
  const auto [ctx, cancel] = common::Context::WithTimeout(parent, checkDeadline);
  const common::ScopeExit release(cancel);
  const Answer answer = Ask(ctx, std::string(endpoint) + "/models", token, modelListCap + 1, errorBodyCap, stages);
  if (answer.status == 0) return common::Fail(NetworkProblem);
  if (answer.status != 200) {
    // A cut-short error body still names the problem; only its bytes so far count.
    return common::Fail(statusProblem(static_cast<int>(answer.status), answer.body));
  }
  // Ask's cap is one byte above the limit, so a body of 1,048,577 bytes arrives whole and is
  // refused by its size, and a longer one by the overflow.
  if (!answer.whole || answer.body.size() > modelListCap) return common::Fail(NetworkProblem);
  auto ids = ModelIds(answer.body);
  if (!ids) return common::Fail(NetworkProblem);
  if (ids->empty()) return common::Fail(std::string(errNoModels));
  return std::move(*ids);
}

}  // namespace relay
