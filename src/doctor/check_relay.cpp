// The local relay: who answers on its port, its recent failures, and one real turn through it.
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "doctor/checks.h"
#include "doctor/relay_call.h"
#include "doctor/relay_probe.h"
#include "relay/problem.h"
#include "relay/server.h"

namespace doctor {
namespace {

// Bounds the whole streamed turn in turnFinding, which lasts until the model has finished its
// answer.
constexpr std::chrono::seconds turnLimit{60};

}  // namespace

// The probe carries the local key, so another assistant's relay (otherKey) is told apart from an
// unrelated program on the port (foreign), and each gets its own remedy.
Finding relayFinding(const common::Context::Ptr& ctx, const Setup& s) {
  const RelayState state = ProbeRelay(ctx, s.settings.LocalKey);
  const std::string why = std::string(relay::ListenAddress) + " " + RelayStateText(state);
  switch (state) {
    case RelayState::ours:
      return {true, "本机中转", why, std::string(nothingToDo)};
    case RelayState::otherKey:
      return {false, "本机中转", why, "退出其他连接助手后重新连接"};
    case RelayState::foreign:
      return {false, "本机中转", why, "关闭占用该端口的程序后重新连接"};
    // Leaves the switch for the return below it. With no default label, a compiler can warn when
    // RelayState gains a value that has no case here.
    case RelayState::absent:
      break;
  }
  return {false, "本机中转", why, std::string(clickConnect) + "；已连接时请退出后重新打开连接助手"};
}

// Unreadable records give an unchecked finding rather than a plain pass, so that missing data is
// not taken for a period without failures.
Finding failuresFinding(const std::optional<relay::Failures>& failures, const std::string& period) {
  const std::string what = "中转近期失败";
  if (!failures) {
    return {.what = what, .why = "用量记录暂时无法读取，不知近期失败", .todo = "稍后再体检", .unchecked = true};
  }
  if (failures->count == 0 || failures->newest.empty()) return {true, what, period + "没有失败", std::string(nothingToDo)};
  std::vector<std::string> recent;
  // The latest failure is last in `newest`, so walking backwards lists it first. With a count of
  // 7, the text says 7 and names at most 5.
  for (auto it = failures->newest.rbegin(); it != failures->newest.rend() && recent.size() < 5; ++it) {
    recent.push_back(localTime(it->at, "%H:%M:%S") + " " + it->route + " " + std::to_string(it->status) + " " + it->problem.Code);
  }
  return {false, what, period + "共 " + std::to_string(failures->count) + " 次，最近：" + joined(recent, "；"),
          failures->newest.back().problem.Message};
}

Finding turnFinding(const common::Context::Ptr& ctx, const Setup& s) {
  const std::string what = "真实请求";
  // dump() quotes and escapes the model name, so a quote inside it cannot break the JSON around
  // it.
  const std::string body = R"({"model":)" + nlohmann::json(s.settings.Model).dump() +
                           R"(,"input":"Reply with OK.","stream":true,"store":false})";
  const auto start = std::chrono::steady_clock::now();
  const Reply r = callRelay(ctx, relay::ListenAddress, "POST", "/v1/responses", s.settings.LocalKey, body, turnLimit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!r.answered) return {false, what, "中转没有回应", "先" + std::string(clickConnect)};
  if (r.status != 200) {
    relay::Problem p;
    // A body that does not parse as a Problem is replaced whole; its empty Code then also drops
    // the space before it in the text.
    if (!common::Unmarshal(r.body, p)) p = {"", "中转回应了未知内容"};
    return {false, what, "中转回应 " + std::to_string(r.status) + (p.Code.empty() ? "" : " " + p.Code), p.Message};
  }
  const std::string first = r.firstByte ? "，首个事件 " + ms(*r.firstByte) : "";
  // A 200 only shows that the stream began. The turn passes once the completion event is found, by
  // its event line or by the type in its data.
  if (r.body.find("event: response.completed") != std::string::npos ||
      r.body.find("\"type\":\"response.completed\"") != std::string::npos) {
    return {true, what, "收到 response.completed" + first + "，共 " + ms(took), std::string(nothingToDo)};
  }
  return {false, what, "事件流在 response.completed 之前结束" + first, "稍后重试；反复出现时请切换线路"};
}

}  // namespace doctor
