#include "usage/balance.h"

#include <cmath>
#include <ctime>

#include "common/curl.h"
#include "common/json_document.h"
#include "common/scope.h"
#include "relay/check.h"
#include "relay/json_member.h"
#include "relay/problem.h"

namespace usage {
namespace {

// 2^53: past it a double no longer holds every whole number of cents.
constexpr double exactCents = 9'007'199'254'740'992.0;
// What a token without a limit reports as its limit, in dollars.
constexpr double unlimitedDollars = 100'000'000.0;
// The last second of the year 9999, the last a date of four digits names.
constexpr double lastExpiry = 253'402'300'799.0;

// The member `name` as cents (the number times `scale`): a number, finite, not negative and whole
// cents exactly; nothing otherwise.
std::optional<double> cents(const nlohmann::json& object, std::string_view name, double scale) {
  const auto* v = relay::member(object, name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double c = v->get<double>() * scale;
  if (!std::isfinite(c) || c < 0 || c > exactCents) return std::nullopt;
  return c;
}

struct Subscription {
  bool unlimited = false;
  std::int64_t limitCents = 0;
  std::optional<std::int64_t> expires;
};

// {"hard_limit_usd": dollars, "access_until": Unix seconds or 0}
std::optional<Subscription> readSubscription(std::string_view text) {
  const auto doc = common::json::Parse(text);
  if (!doc.is_object()) return std::nullopt;
  const auto limit = cents(doc, "hard_limit_usd", 100);
  if (!limit) return std::nullopt;
  Subscription s;
  s.unlimited = *limit >= unlimitedDollars * 100;
  if (!s.unlimited) s.limitCents = std::llround(*limit);
  if (const auto* until = relay::member(doc, "access_until"); until != nullptr && !until->is_null()) {
    if (!until->is_number()) return std::nullopt;
    const double at = until->get<double>();
    if (!std::isfinite(at) || at < 0 || at > lastExpiry) return std::nullopt;
    if (at >= 1) s.expires = static_cast<std::int64_t>(at);
  }
  return s;
}

// {"total_usage": cents}
std::optional<std::int64_t> readUsed(std::string_view text) {
  const auto doc = common::json::Parse(text);
  if (!doc.is_object()) return std::nullopt;
  const auto used = cents(doc, "total_usage", 1);
  if (!used) return std::nullopt;
  return std::llround(*used);
}

Balance balance(const Subscription& s, std::int64_t usedCents) {
  return {s.unlimited, s.limitCents, usedCents, s.expires};
}

}  // namespace

std::optional<Balance> ParseBalance(std::string_view subscription, std::string_view usage) {
  const auto s = readSubscription(subscription);
  const auto used = readUsed(usage);
  if (!s || !used) return std::nullopt;
  return balance(*s, *used);
}

common::Result<std::optional<Balance>> FetchBalance(const common::Context::Ptr& parent, std::string_view endpoint,
                                                    std::string_view token) {
  const auto [ctx, cancel] = common::Context::WithTimeout(parent, balanceLimit);
  const common::ScopeExit release(cancel);
  // The second request goes over the first one's connection.
  common::CurlMulti pool;
  // A route's body when it answered 200 and whole within the cap; the model check's problem
  // when the line refused the token. No other answer's body is read.
  const auto ask = [&](std::string_view route) -> common::Result<std::optional<std::string>> {
    auto answer = relay::Ask(ctx, std::string(endpoint) + std::string(route), token, balanceCap, 0, nullptr, &pool);
    if (answer.status == 401) return common::Fail(relay::problemByStatus(401));
    if (answer.status != 200 || !answer.whole) return std::nullopt;
    return std::move(answer.body);
  };
  const auto subscription = ask("/dashboard/billing/subscription");
  if (!subscription) return std::unexpected(subscription.error());
  // A line that does not know the first route is not asked the second.
  const auto limit = *subscription ? readSubscription(**subscription) : std::nullopt;
  if (!limit) return std::nullopt;
  const auto usage = ask("/dashboard/billing/usage");
  if (!usage) return std::unexpected(usage.error());
  const auto used = *usage ? readUsed(**usage) : std::nullopt;
  if (!used) return std::nullopt;
  return balance(*limit, *used);
}

std::string Dollars(std::int64_t cents) {
  const std::uint64_t size = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  const std::uint64_t part = size % 100;
  return std::string(cents < 0 ? "-$" : "$") + std::to_string(size / 100) + (part < 10 ? ".0" : ".") +
         std::to_string(part);
}

std::string LocalDate(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return {};
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &local));
}

std::string BalanceText(const Balance& b) {
  std::string out = b.unlimited ? "额度：不限（已用 " + Dollars(b.usedCents) + "）"
                                : "余额：" + Dollars(b.remainingCents()) + "（额度 " + Dollars(b.limitCents) +
                                      "，已用 " + Dollars(b.usedCents) + "）";
  if (b.expires) out += "；到期：" + LocalDate(*b.expires);
  return out;
}

std::optional<std::string> BalanceLine(const common::Result<std::optional<Balance>>& fetched) {
  if (!fetched) return "余额：" + fetched.error().Message();
  if (!*fetched) return std::nullopt;
  return BalanceText(**fetched);
}

}  // namespace usage
