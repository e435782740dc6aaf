/*
 * Checks how a failed answer becomes a Problem, a code for programs with a message for the user,
 * and how that Problem is then passed on as a common::Error, as JSON or as a whole HTTP response.
 * statusProblem goes by the status first; for 403 the error object in the body can pick a more
 * exact problem, while for 402 and 429 the body has no say.
 */
#include "relay/problem.h"

#include <gtest/gtest.h>

#include "relay/policy.h"

namespace {

namespace http = boost::beast::http;

struct StatusCase {
  std::string name;
  int status;
  std::string body;
  std::string code;
  std::string message;
};

// Spelled out here instead of being read from the relay, so that a change to the wording shows up
// as a failure.
const std::string accessDenied = "当前账号或 Token 暂时无法使用此服务，请检查权限。";
const std::string serviceUnavailable = "中转服务暂时无法响应，请稍后重试。";
const std::string requestRejected = "模型或请求暂不受支持，请检查模型设置。";

class StatusProblemTable : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusProblemTable, MapsStatusAndBody) {
  const auto& c = GetParam();
  const relay::Problem p = relay::statusProblem(c.status, c.body);
  EXPECT_EQ(p.Code, c.code);
  EXPECT_EQ(p.Message, c.message);
}

// In a 403 body a non-empty code decides alone: "other" beside the type wallet_required stays
// access_denied, and so does the number 1 as code. Only an empty code lets the type decide, as
// with quota_exceeded. Member names match in any case, their values only exactly. A body that
// cannot be read, whether HTML, cut short or nested 200,000 deep, must end in the plain
// access_denied and not in a crash.
INSTANTIATE_TEST_SUITE_P(
    Relay, StatusProblemTable,
    testing::Values(
        StatusCase{"WalletCode", 403, R"({"error":{"code":"wallet_required"}})", "wallet_required",
                   "当前服务需要先开通或充值余额，请查看 Orvane 仪表盘。"},
        StatusCase{"QuotaTypeWhenCodeEmpty", 403, R"({"error":{"code":"","type":"quota_exceeded"}})",
                   "insufficient_balance", "Orvane 可用额度不足，请前往仪表盘查看余额与团队额度。"},
        StatusCase{"SpendingLimit", 403, R"({"error":{"type":"x","code":"spending_limit_exceeded"}})",
                   "spending_limit", "已达到组织或 Token 的使用限额，请联系管理员查看。"},
        StatusCase{"MemberNamesIgnoreCase", 403, R"({"ERROR":{"Code":"wallet_required"}})", "wallet_required",
                   "当前服务需要先开通或充值余额，请查看 Orvane 仪表盘。"},
        StatusCase{"NonEmptyCodeUsedAlone", 403, R"({"error":{"code":"other","type":"wallet_required"}})",
                   "access_denied", accessDenied},
        StatusCase{"KeyInCapitals", 403, R"({"error":{"code":"WALLET_REQUIRED"}})", "access_denied", accessDenied},
        StatusCase{"NotJSON", 403, "<html>wallet_required</html>", "access_denied", accessDenied},
        StatusCase{"EmptyBody", 403, "", "access_denied", accessDenied},
        StatusCase{"NestedPastTheLimit", 403, R"({"error":{"code":"wallet_required"},"x":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
                   "access_denied", accessDenied},
        StatusCase{"CutShort", 403, R"({"error":{"code":"wallet_required"})", "access_denied", accessDenied},
        StatusCase{"CodeOfOtherType", 403, R"({"error":{"code":1,"type":"wallet_required"}})", "access_denied",
                   accessDenied},
        StatusCase{"BodyIgnoredFor402", 402, R"({"error":{"code":"wallet_required"}})", "insufficient_balance",
                   "余额或可用额度不足，请在仪表盘查看。"},
        StatusCase{"BodyIgnoredFor429", 429, R"({"error":{"code":"quota_exceeded"}})", "rate_limited",
                   "请求频率或额度已达上限，请稍后重试并查看仪表盘。"},
        StatusCase{"Status400", 400, "", "request_rejected", requestRejected},
        StatusCase{"Status404", 404, "", "request_rejected", requestRejected},
        StatusCase{"Status422", 422, "", "request_rejected", requestRejected},
        StatusCase{"Status401", 401, "", "invalid_token", "Token 已失效，请在仪表盘创建 Token 后重新连接。"},
        StatusCase{"Status500", 500, "", "service_unavailable", serviceUnavailable},
        StatusCase{"Status502", 502, "", "service_unavailable", serviceUnavailable},
        StatusCase{"Status503", 503, "", "service_unavailable", serviceUnavailable},
        StatusCase{"Redirect301", 301, "", "service_unavailable", serviceUnavailable}),
    [](const auto& info) { return info.param.name; });

TEST(Problem, IsAnErrorWhoseTextIsTheMessageAndKeepsTheCode) {
  // The copy relies on an implicit conversion from Problem to Error, which must carry the code
  // along with the text.
  const common::Error e = relay::NetworkProblem;
  EXPECT_EQ(e.Message(), "连接中转站失败，请检查网络或切换线路后重试。");
  EXPECT_EQ(e.Code(), "network_error");
  EXPECT_EQ(relay::NetworkProblem.Message, e.Message());
}

TEST(Problem, JSONFormIsCompactCodeFirstAndUnescaped) {
  EXPECT_EQ(relay::problemJSON(relay::problemByStatus(429)),
            R"({"code":"rate_limited","message":"请求频率或额度已达上限，请稍后重试并查看仪表盘。"})");
}

TEST(WriteProblem, ReplacesContentTypeAndWritesTheWholeBody) {
  // Starts from a response already prepared for a stream, with a type and part of a body, to show
  // that nothing of it survives.
  http::response<http::string_body> res;
  res.set(http::field::content_type, "text/event-stream");
  res.body() = "partial";
  relay::writeProblem(res, 404, relay::UnsupportedRouteProblem);
  EXPECT_EQ(res.result_int(), 404u);
  EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(res.count(http::field::content_type), 1u);
  EXPECT_EQ(res.body(), relay::problemJSON(relay::UnsupportedRouteProblem));
  // The length counts bytes, not characters: each Chinese character in the message takes three in
  // UTF-8.
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
}

}  // namespace
