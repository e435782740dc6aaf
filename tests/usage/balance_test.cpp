// The balance: the two billing answers read (pure, a row a shape), asked of loopback TLS lines
// that answer them, refuse them or stall, and shown as one line and in the JSON.
#include "usage/balance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/tls_upstream.h"
#include "usage/report.h"

namespace {

using namespace std::chrono_literals;
using support::replyWith;
using usage::Balance;

// Whole request targets, with the /v1 that loopbackLine puts in the base URL, because routes()
// looks up r.target by exact match.
const std::string subscriptionRoute = "/v1/dashboard/billing/subscription";
const std::string usageRoute = "/v1/dashboard/billing/usage";
// The message expected when either route answers 401. It is compared whole, so any of the server's
// own text leaking in, such as the escape sequence in the TokenRefused row, fails the test.
const std::string refused = "Token 已失效，请在仪表盘创建 Token 后重新连接。";

// 2026-01-01 12:00 UTC: the same date in every time zone of -11 to +11 hours.
constexpr std::int64_t newYearNoon = 1'767'268'800;

// A subscription answer as the services of this kind write it.
std::string subscription(const std::string& limit, const std::string& until = "0") {
  // The arguments are pasted in as raw JSON, not quoted, so a row can pass a number, null, a
  // quoted string or an out-of-range literal such as 1e400.
  return R"({"object":"billing_subscription","has_payment_method":true,"soft_limit_usd":)" + limit +
         R"(,"hard_limit_usd":)" + limit + R"(,"system_hard_limit_usd":)" + limit + R"(,"access_until":)" + until + "}";
}
// Usage is counted in cents while the limits are in dollars: 3766 here means $37.66.
std::string used(const std::string& cents) { return R"({"object":"list","total_usage":)" + cents + "}"; }

// An empty balance means that the two bodies must be read as nothing to show. The name becomes
// part of the test's name, so it must be unique and made of letters, digits or underscores.
struct ParseRow {
  std::string name;
  std::string subscription;
  std::string usage;
  std::optional<Balance> balance;
};

std::vector<ParseRow> parseRows() {
  // The upper bounds are tested from both sides or just past them. 9007199254740992 is 2^53 and
  // accepted; 9007199254740994, the next double, is refused, as is 1e14 dollars, which would be
  // 1e16 cents. 253402300800 is the first second of the year 10000 in UTC.
  return {
      {"ALimitAndWhatWasUsed", subscription("50"), used("3766"), Balance{false, 5000, 3766, {}}},
      {"DollarsToTheNearestCent", subscription("12.34"), used("0.4"), Balance{false, 1234, 0, {}}},
      {"UsedRoundsToACent", subscription("1"), used("3766.5"), Balance{false, 100, 3767, {}}},
      {"MoreUsedThanTheLimit", subscription("1"), used("150"), Balance{false, 100, 150, {}}},
      {"UnlimitedToken", subscription("100000000"), used("25"), Balance{true, 0, 25, {}}},
      {"AnExpiry", subscription("5", std::to_string(newYearNoon)), used("0"), Balance{false, 500, 0, newYearNoon}},
      {"ExpiryNull", subscription("5", "null"), used("0"), Balance{false, 500, 0, {}}},
      {"OnlyTheMembersReadMatter", R"({"HARD_LIMIT_USD":2})", R"({"Total_Usage":1,"daily_costs":[]})",
       Balance{false, 200, 1, {}}},
      {"TheLastCentADoubleHoldsExactly", subscription("5"), used("9007199254740992"),
       Balance{false, 500, 9'007'199'254'740'992, {}}},
      // Every other shape shows nothing.
      {"LimitPastExactCents", subscription("1e14"), used("0"), {}},
      {"UsedPastExactCents", subscription("5"), used("9007199254740994"), {}},
      {"NegativeLimit", subscription("-1"), used("0"), {}},
      {"NegativeUsed", subscription("5"), used("-1"), {}},
      {"LimitNotFinite", subscription("1e400"), used("0"), {}},
      {"LimitAsText", subscription(R"("50.00")"), used("0"), {}},
      {"UsedAsBoolean", subscription("5"), used("true"), {}},
      {"NoLimit", R"({"access_until":0})", used("0"), {}},
      {"NoUsage", subscription("5"), R"({"object":"list","data":[]})", {}},
      {"ExpiryAsText", subscription("5", R"("2026-01-01")"), used("0"), {}},
      {"ExpiryNegative", subscription("5", "-1"), used("0"), {}},
      {"ExpiryPastYear9999", subscription("5", "253402300800"), used("0"), {}},
      {"AnArray", "[50]", used("0"), {}},
      {"APage", "<!doctype html><title>Login</title>", used("0"), {}},
      {"Empty", "", "", {}},
      {"TrailingText", subscription("5") + "x", used("0"), {}},
  };
}

class BalanceShapes : public testing::TestWithParam<ParseRow> {};

TEST_P(BalanceShapes, AreReadOnlyInTheirShape) {
  const auto& row = GetParam();
  // Compares optionals, so one check covers both the accepted values and the refusals.
  EXPECT_EQ(usage::ParseBalance(row.subscription, row.usage), row.balance);
}

INSTANTIATE_TEST_SUITE_P(Usage, BalanceShapes, testing::ValuesIn(parseRows()),
                         [](const auto& info) { return info.param.name; });

struct TextRow {
  std::string name;
  Balance balance;
  std::string text;
};

class BalanceTexts : public testing::TestWithParam<TextRow> {};

// The remainder is the limit less the usage: 5000 - 3766 = 1234 cents, shown as $12.34. When
// overdrawn, 100 - 150 = -50 puts the minus sign before the dollar sign, and an unlimited token
// shows no remainder.
TEST_P(BalanceTexts, AreOneLine) { EXPECT_EQ(usage::BalanceText(GetParam().balance), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Usage, BalanceTexts,
    testing::Values(TextRow{"Remaining", {false, 5000, 3766, {}}, "余额：$12.34（额度 $50.00，已用 $37.66）"},
                    TextRow{"SmallAmounts", {false, 5, 0, {}}, "余额：$0.05（额度 $0.05，已用 $0.00）"},
                    TextRow{"Overdrawn", {false, 100, 150, {}}, "余额：-$0.50（额度 $1.00，已用 $1.50）"},
                    TextRow{"Unlimited", {true, 0, 123456, {}}, "额度：不限（已用 $1234.56）"},
                    TextRow{"Expires", {false, 500, 0, newYearNoon}, "余额：$5.00（额度 $5.00，已用 $0.00）；到期：2026-01-01"}),
    [](const auto& info) { return info.param.name; });

// `usage --json` carries the balance only when there is one to show.
TEST(BalanceJSON, IsAnObjectWhenShownAndAbsentOtherwise) {
  usage::Summary s;
  s.generated = "2026-01-01 12:00";
  EXPECT_FALSE(nlohmann::json::parse(usage::JSON(s)).contains("balance"));
  // Compared as parsed JSON, so spacing and key order do not matter. Cents turn into dollars, with
  // the remainder worked out as 50.00 - 37.66 = 12.34.
  const auto limited = nlohmann::json::parse(usage::JSON(s, Balance{false, 5000, 3766, newYearNoon}))["balance"];
  EXPECT_EQ(limited, nlohmann::json::parse(
                         R"({"limit_usd":50.0,"used_usd":37.66,"remaining_usd":12.34,"unlimited":false,"expires":"2026-01-01"})"));
  // For an unlimited token the limit and the remainder are null, not 0 and not left out, so a
  // reader finds the same keys as for a limited one.
  const auto unlimited = nlohmann::json::parse(usage::JSON(s, Balance{true, 0, 25, {}}))["balance"];
  EXPECT_EQ(unlimited, nlohmann::json::parse(
                           R"({"limit_usd":null,"used_usd":0.25,"remaining_usd":null,"unlimited":true,"expires":null})"));
}

// A line answering each route as its map says (anything else: 404).
support::TlsUpstream::Handler routes(std::map<std::string, support::Reply> answers) {
  // The map is moved into the handler, which only reads it and returns a copy of the reply, so the
  // same line can answer a route repeatedly.
  return [answers = std::move(answers)](const support::UpstreamRequest& r) {
    const auto it = answers.find(r.target);
    return it == answers.end() ? replyWith(404, R"({"error":{"message":"Invalid URL"}})") : it->second;
  };
}

// What the balance came to: shown, hidden, or the refused token's message.
struct FetchRow {
  std::string name;
  std::map<std::string, support::Reply> answers;
  std::optional<Balance> balance;
  // Empty when the fetch must succeed, even with no balance to show; otherwise the exact message,
  // and the balance field is not checked.
  std::string error;
  std::size_t requests;  // how many reached the line
};

support::Reply json(const std::string& body) { return replyWith(200, body, {{"Content-Type", "application/json"}}); }

// A body of exactly `size` bytes that reads as `text` with white space after it.
std::string padded(const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); }

// The request counts pin down where asking stops: 1 when the subscription answer already rules a
// balance out, 2 once it has been read and the usage route decides. A body of exactly balanceCap
// bytes is accepted, while one byte more hides the balance although its text would still parse.
std::vector<FetchRow> fetchRows() {
  return {
      {"BothRoutes", {{subscriptionRoute, json(subscription("50"))}, {usageRoute, json(used("3766"))}},
       Balance{false, 5000, 3766, {}}, "", 2},
      {"UnlimitedWithExpiry",
       {{subscriptionRoute, json(subscription("100000000", std::to_string(newYearNoon)))}, {usageRoute, json(used("7"))}},
       Balance{true, 0, 7, newYearNoon}, "", 2},
      {"BodiesOfExactlyTheCap",
       {{subscriptionRoute, json(padded(subscription("50"), usage::balanceCap))},
        {usageRoute, json(padded(used("1"), usage::balanceCap))}},
       Balance{false, 5000, 1, {}}, "", 2},
      {"NotFound", {}, {}, "", 1},
      {"APage", {{subscriptionRoute, replyWith(200, "<html><body>Sign in</body></html>", {{"Content-Type", "text/html"}})}},
       {}, "", 1},
      {"AnotherShape", {{subscriptionRoute, json(R"({"data":[{"id":"gpt-5"}]})")}}, {}, "", 1},
      {"UsageRouteMissing", {{subscriptionRoute, json(subscription("50"))}}, {}, "", 2},
      {"UsageOfAnotherShape", {{subscriptionRoute, json(subscription("50"))}, {usageRoute, json(R"({"total_usage":"37.66"})")}},
       {}, "", 2},
      {"LongerThanTheCap", {{subscriptionRoute, json(padded(subscription("50"), usage::balanceCap + 1))}}, {}, "", 1},
      {"RedirectToAnotherHost", {{subscriptionRoute, replyWith(302, "", {{"Location", "https://example.com/billing"}})}},
       {}, "", 1},
      {"ServerError", {{subscriptionRoute, replyWith(500, "oops")}}, {}, "", 1},
      {"TokenRefused", {{subscriptionRoute, replyWith(401, R"({"error":{"message":"bad token \u001b[2J"}})")}}, {}, refused, 1},
      {"TokenRefusedOnUsage", {{subscriptionRoute, json(subscription("50"))}, {usageRoute, replyWith(401)}}, {}, refused, 2},
  };
}

class BalanceLines : public testing::TestWithParam<FetchRow> {};

TEST_P(BalanceLines, ShowOnlyWhatBothRoutesAnswerInShape) {
  const auto& row = GetParam();
  // A new server for this row, so its request count starts at zero.
  support::TlsUpstream line(routes(row.answers));
  const auto got = usage::FetchBalance(common::Context::Background(), line.line(), "sk-orv-token");
  // The result has two levels: an error for a refused token, and otherwise an optional that is
  // empty when there is nothing to show. A 404, a redirect or a web page must therefore still
  // count as success.
  if (row.error.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, row.balance);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), row.error);
    EXPECT_EQ(got.error().Code(), "invalid_token");
  }
  // The server records a request before it answers, so the count is complete once the fetch has
  // its answers.
  EXPECT_EQ(line.requests().size(), row.requests);
}

INSTANTIATE_TEST_SUITE_P(Usage, BalanceLines, testing::ValuesIn(fetchRows()),
                         [](const auto& info) { return info.param.name; });

// Both requests carry the token as the bearer and nothing else of ours, and the second goes over
// the first one's connection.
TEST(BalanceFetch, AsksBothRoutesWithTheTokenOverOneConnection) {
  support::TlsUpstream line(routes({{subscriptionRoute, json(subscription("50"))}, {usageRoute, json(used("3766"))}}));
  // The space in the token checks that it reaches the header unchanged, neither escaped nor cut.
  ASSERT_TRUE(usage::FetchBalance(common::Context::Background(), line.line(), "sk-orv-a b"));
  const auto reqs = line.requests();
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, subscriptionRoute);
  EXPECT_EQ(reqs[1].target, usageRoute);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer sk-orv-a b"});
    // Another User-Agent or none at all passes; the has() check comes first so that [0] is not
    // applied to an empty list.
    EXPECT_FALSE(r.has("User-Agent") && r.values("User-Agent")[0].starts_with("Orvane"));
  }
  // Reuse is possible because replyWith gives a Content-Length and leaves the connection open.
  EXPECT_EQ(line.connections(), 1);
}

// A line that holds its answer past the caller's limit, or until the caller gives up, shows
// nothing: the caller goes on without the balance.
TEST(BalanceFetch, ALineThatStallsShowsNothingOnceTheCallerStopsWaiting) {
  // Shared with the server's connection threads, hence atomic, and declared before the line so
  // that it outlives them.
  std::atomic<bool> over{false};
  support::TlsUpstream line([&](const support::UpstreamRequest&) {
    // A step without bytes whose wait holds the answer until over is set; the connection is then
    // cut without a response.
    return support::Reply{{{"", [&] {
                              while (!over) std::this_thread::sleep_for(10ms);
                            }}},
                          true};
  });
  const auto [soon, stop] = common::Context::WithTimeout(common::Context::Background(), 200ms);
  const auto late = usage::FetchBalance(soon, line.line(), "sk-orv-token");
  // Running out of time counts as success with an empty balance, not as an error.
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);

  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  // The first fetch left one request on record, so a count of two means that the second fetch is
  // waiting for its answer when the cancel arrives.
  std::thread closer([&, cancel = cancel] {
    while (line.requests().size() < 2) std::this_thread::sleep_for(10ms);
    cancel();
  });
  const auto closed = usage::FetchBalance(ctx, line.line(), "sk-orv-token");
  // Joined ahead of the assertions, because a return with the thread still joinable would end the
  // whole program.
  closer.join();
  // Releases the held handlers. The line's destructor joins their threads, and shutting the
  // sockets down would not end a sleeping wait.
  over = true;
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  stop();
}

}  // namespace
