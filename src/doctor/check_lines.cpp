// The service's lines: each one reached directly, the two compared, the one in use, and the
// token's balance on it.
#include <algorithm>

#include "common/lines.h"
#include "common/scope.h"
#include "doctor/checks.h"
#include "relay/problem.h"

namespace doctor {
namespace {

// Bounds the whole check of one line, not each stage of it.
constexpr std::chrono::seconds lineLimit{6};

// Stages without a time are left out, so the text ends where the connection stopped: with only dns
// and tcp set it reads "DNS … · TCP …". It is empty when none was timed.
std::string stagesText(const relay::Stages& st) {
  std::vector<std::string> parts;
  if (st.dns) parts.push_back("DNS " + ms(*st.dns));
  if (st.tcp) parts.push_back("TCP " + ms(*st.tcp));
  if (st.tls) parts.push_back("TLS " + ms(*st.tls));
  if (st.answer) parts.push_back("首字节 " + ms(*st.answer));
  return joined(parts, " · ");
}

}  // namespace

// The stages are filled through a pointer, apart from the returned result, so lineFinding can say
// how far a failed attempt got. `release` calls `cancel` on every way out.
lineResult checkLine(const common::Context::Ptr& parent, const common::Line& line, const std::string& token) {
  const auto [ctx, cancel] = common::Context::WithTimeout(parent, lineLimit);
  const common::ScopeExit release(cancel);
  lineResult r;
  r.models = relay::CheckAt(ctx, line.endpoint, token, &r.stages);
  return r;
}

// The first non-empty variable wins, lower case before upper and https before all. One set to an
// empty text does not end the search: with https_proxy="" and ALL_PROXY set, ALL_PROXY is used.
std::string lineProxy(const Variables& env) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (auto it = env.find(name); it != env.end() && !it->second.empty()) return withoutCredentials(it->second);
  }
  return {};
}

// The other line only carries requests when the chosen one cannot be reached: its failure is a
// note, which costs nothing while the chosen line works.
constexpr const char* backupDown = "；备用线路不可达，自动切换不可用";

// Tests run from the outside in: no answer, no token to try, request refused, model not listed.
// Each return lets the later tests rely on what it ruled out. Only the chosen line can fail; the
// same trouble on the other line passes as a note.
Finding lineFinding(const common::Line& line, const lineResult& r, const Setup& s, bool haveToken,
                    const std::string& proxy) {
  const std::string what(line.name);
  const bool chosen = line.endpoint == s.settings.Endpoint;
  const std::string via = proxy.empty() ? "" : "（经代理 " + proxy + "）";
  const auto& st = r.stages;
  const std::string timing = stagesText(st);
  if (!st.answer) {
    // Names the first stage that did not finish. `connected` is asked along with `dns`, so a
    // connection made without a DNS time is not blamed on DNS: dns empty but connected, with no
    // tls, reads as a TLS failure.
    std::string stage = !st.dns && !st.connected ? "DNS 解析失败或超时"
                        : !st.connected          ? "TCP 连接失败或超时"
                        : !st.tls                ? "TCP 已连通，TLS 握手失败或超时"
                                                 : "线路没有回应";
    if (!timing.empty()) stage += "（" + timing + "）";
    if (!chosen) return {true, what, stage + via + backupDown, "所选线路正常时不影响使用", true};
    return {false, what, stage + via, "检查网络或代理设置，或切换到另一条线路"};
  }
  // Must come before `r.models` is read: without a token, a refusal would say nothing about the
  // line.
  if (!haveToken) return {true, what, timing + via + "；没有 Token，未检查 Token 与模型", "在窗口中粘贴 Token 并连接"};
  if (!r.models) {
    const auto& e = r.models.error();
    const std::string code = e.Code().empty() ? "" : "（" + e.Code() + "）";
    if (!chosen) return {true, what, timing + via + "；线路拒绝了请求" + code + backupDown, e.Message(), true};
    return {false, what, timing + via + "；线路拒绝了请求" + code, e.Message()};
  }
  // `*r.models` may be read here only because the error case has returned above.
  const bool listed = std::ranges::find(*r.models, s.settings.Model) != r.models->end();
  const std::string models = listed ? "，模型列表中有 " + s.settings.Model : "，模型列表中没有 " + s.settings.Model;
  if (chosen && !listed) {
    return {false, what, timing + via + "；Token 有效" + models, relay::PickAnotherModel(*r.models)};
  }
  return {true, what, timing + via + "；Token 有效" + models, std::string(nothingToDo)};
}

// Never a failed check: a refused token or a used-up balance is a passing note. A successful
// result that holds no balance gives no finding at all.
std::optional<Finding> balanceFinding(const common::Result<std::optional<usage::Balance>>& balance) {
  const std::string what = "余额";
  if (!balance) {
    const auto& e = balance.error();
    return Finding{true, what, "线路拒绝了 Token（" + e.Code() + "）", e.Message(), true};
  }
  if (!*balance) return std::nullopt;
  const auto& b = **balance;
  // `unlimited` is tested first, so the remaining amount of such a token is ignored. Exactly 0
  // cents counts as used up, and the advice is then the relay's own message for status 402.
  if (!b.unlimited && b.remainingCents() <= 0) {
    return Finding{true, what, usage::BalanceText(b), relay::problemByStatus(402).Message, true};
  }
  return Finding{true, what, usage::BalanceText(b), std::string(nothingToDo)};
}

// Compares the time to the first byte, so both lines must have answered; a refused request still
// counts as an answer. With 80 ms for `one` and 120 ms for `other`, `one` is named and the text
// gives 80 against 120, the smaller always first.
std::optional<Finding> comparisonFinding(const common::Line& one, const lineResult& a, const common::Line& other,
                                         const lineResult& b) {
  if (!a.stages.answer || !b.stages.answer) return std::nullopt;
  const auto first = *a.stages.answer, second = *b.stages.answer;
  // A tie goes to `one`.
  const common::Line& faster = second < first ? other : one;
  return Finding{true, "线路对比",
                 "从这里看，" + std::string(faster.name) + "更快（首字节 " + ms(std::min(first, second)) + " 对 " +
                     ms(std::max(first, second)) + "）",
                 "可在窗口中切换线路"};
}

// Lines are matched by endpoint, not by address of the objects. A switch to the other line still
// passes, flagged as a note, since requests are getting through.
Finding LineInUse(const common::Line& used, const common::Line& chosen) {
  const std::string name(chosen.name);
  if (used.endpoint == chosen.endpoint) return {true, "线路使用", "最近的请求经所选的" + name + "完成", std::string(nothingToDo)};
  return {true, "线路使用", "最近的请求经" + std::string(used.name) + "完成：" + name + "暂时无法连接，已自动切换",
          name + "恢复后自动切回", true};
}

}  // namespace doctor
