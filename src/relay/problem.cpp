/*
 * Picks the code and sentence a failure is shown with, from its HTTP status and, for a 403, from
 * the error key in the answer's body. statusProblem works forward from a fresh upstream answer,
 * while ProblemFor works back from a kept status and code. For a 403 both search the same keyed
 * table before they fall back to problemByStatus, so an entry added there serves both directions.
 */
#include "relay/problem.h"

#include "common/json_document.h"
#include "relay/json_member.h"

namespace relay {

const Problem NetworkProblem{"network_error", "连接中转站失败，请检查网络或切换线路后重试。"};
const Problem LocalOnlyProblem{"local_only", "此连接仅供本机 Codex 使用。"};
const Problem LocalAuthProblem{"local_auth_required", "请通过连接助手重新连接并重启 Codex。"};
const Problem UnsupportedRouteProblem{"unsupported_route", "连接助手暂不支持此请求。"};

std::string problemJSON(const Problem& p) { return common::Marshal(p); }

Problem problemByStatus(int status) {
  switch (status) {
    case 400:
    case 404:
    case 422:
      return {"request_rejected", "模型或请求暂不受支持，请检查模型设置。"};
    case 401:
      return {"invalid_token", "Token 已失效，请在仪表盘创建 Token 后重新连接。"};
    case 402:
      return {"insufficient_balance", "余额或可用额度不足，请在仪表盘查看。"};
    case 403:
      return {"access_denied", "当前账号或 Token 暂时无法使用此服务，请检查权限。"};
    case 429:
      return {"rate_limited", "请求频率或额度已达上限，请稍后重试并查看仪表盘。"};
    // Redirects, 5xx and unlisted 4xx such as 409 end here. A 302 that the CLI sees as 502
    // therefore maps to the same problem under either number.
    default:
      return {"service_unavailable", "中转服务暂时无法响应，请稍后重试。"};
  }
}

namespace {

// The error key of a 403 body {"error":{"code":..,"type":..}}: "code", or "type" when "code" is
// empty. Empty when the body does not decode.
std::string errorKey(std::string_view body) {
  const auto doc = common::json::Parse(body);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return {};
  std::string code, type;
  const auto* error = member(doc, "error");
  // A missing or null "error" leaves both strings empty; the empty key matches no entry, and the
  // plain 403 problem applies.
  if (error != nullptr && !error->is_null()) {
    if (!error->is_object()) return {};
    // One member that readString rejects voids the key, even when the other was read.
    if (!readString(*error, "code", code) || !readString(*error, "type", type)) return {};
  }
  return code.empty() ? type : code;
}

// The 403 answers whose error key names a more precise problem, by that key.
const struct {
  // Compared exactly, case included. The key may differ from the problem's own code:
  // "quota_exceeded" leads to "insufficient_balance".
  std::string_view key;
  Problem problem;
} keyedRefusals[] = {
    {"quota_exceeded", {"insufficient_balance", "Orvane 可用额度不足，请前往仪表盘查看余额与团队额度。"}},
    {"wallet_required", {"wallet_required", "当前服务需要先开通或充值余额，请查看 Orvane 仪表盘。"}},
    {"spending_limit_exceeded", {"spending_limit", "已达到组织或 Token 的使用限额，请联系管理员查看。"}},
};

}  // namespace

Problem statusProblem(int status, std::string_view body) {
  if (status == 403) {
    const std::string key = errorKey(body);
    for (const auto& r : keyedRefusals) {
      if (r.key == key) return r.problem;
    }
  }
  return problemByStatus(status);
}

Problem ProblemFor(unsigned answered, std::string_view code) {
  // Tested before the status, because this problem goes out as 502, which by status alone would
  // give "service_unavailable".
  if (code == NetworkProblem.Code) return NetworkProblem;
  if (answered == 403) {
    for (const auto& r : keyedRefusals) {
      // Matches the problem's code, not the upstream key: 403 with "spending_limit" finds the
      // entry keyed "spending_limit_exceeded", while "access_denied" finds none and falls through.
      if (r.problem.Code == code) return r.problem;
    }
  }
  return problemByStatus(static_cast<int>(answered));
}

}  // namespace relay
