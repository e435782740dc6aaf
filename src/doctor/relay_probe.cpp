/*
 * Asks the relay's fixed address two short questions and turns the replies into verdicts.
 * `ProbeRelay` tells the possible listeners apart by the exact error they give, and
 * `OfferedModels` reads the model list from a 200 answer.
 */
#include "doctor/relay_probe.h"

#include <algorithm>
#include <chrono>

#include "doctor/relay_call.h"
#include "relay/check.h"
#include "relay/problem.h"
#include "relay/server.h"

namespace doctor {
namespace {

constexpr std::chrono::seconds probeLimit{2};

}  // namespace

RelayState ProbeRelay(const common::Context::Ptr& ctx, const std::string& localKey) {
  const Reply r = callRelay(ctx, relay::ListenAddress, "GET", "/v1/assistant-check", localKey, "", probeLimit);
  if (!r.answered) return RelayState::absent;
  // Status and body must both match. The relay's own "unsupported route" problem shows that it
  // accepted the key, while a 404 with any other body ends up as `foreign`.
  if (r.status == 404 && r.body == relay::problemJSON(relay::UnsupportedRouteProblem)) return RelayState::ours;
  if (r.status == 401 && r.body == relay::problemJSON(relay::LocalAuthProblem)) return RelayState::otherKey;
  return RelayState::foreign;
}

std::string RelayStateText(RelayState state) {
  switch (state) {
    case RelayState::ours:
      return "由连接助手监听，并接受本机密钥";
    case RelayState::otherKey:
      return "上的连接助手不接受当前的本机密钥（另一份设置的连接助手在运行）";
    case RelayState::foreign:
      return "被其他程序占用";
    case RelayState::absent:
      break;
  }
  return "没有程序在监听";
}

std::optional<std::vector<std::string>> OfferedModels(const common::Context::Ptr& ctx, const std::string& localKey) {
  const Reply r = callRelay(ctx, relay::ListenAddress, "GET", "/v1/models", localKey, "", probeLimit);
  // This also covers a call without an answer, whose status stays 0.
  if (r.status != 200) return std::nullopt;
  return relay::ModelIds(r.body);
}

}  // namespace doctor
