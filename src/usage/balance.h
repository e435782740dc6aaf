#pragma once

// The token's money, where the line offers it: services of this kind answer two billing routes
// beside the model list, "dashboard/billing/subscription" (the limit in dollars, an expiry) and
// "dashboard/billing/usage" (what the token used since it was made, in cents). That is a
// convention, not a promise: the balance is asked on demand and shown only when both answers have
// that shape; any other answer shows nothing. Nothing of an answer but the numbers read from it
// is ever shown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace usage {

struct Balance {
  bool unlimited = false;
  std::int64_t limitCents = 0;          // the token's limit; 0 when unlimited
  std::int64_t usedCents = 0;           // used since the token was made, to the nearest cent
  std::optional<std::int64_t> expires;  // Unix seconds; nothing when the token does not expire
  // Below zero once the token has used more than its limit.
  std::int64_t remainingCents() const { return limitCents - usedCents; }
  friend bool operator==(const Balance&, const Balance&) = default;
};

// The two answers' bodies read as a balance; nothing unless both have the expected shape.
std::optional<Balance> ParseBalance(std::string_view subscription, std::string_view usage);

// The two requests together end within this, or when the caller's context ends first.
inline constexpr std::chrono::seconds balanceLimit{3};
// How much of each answer is read.
inline constexpr std::size_t balanceCap = 64 * 1024;

// Asks the line at `endpoint` for the balance of `token`, with the model check's transport. The
// balance; nothing when the line did not answer both routes in their shape and in time; the
// model check's problem for a refused token when the line answered 401.
common::Result<std::optional<Balance>> FetchBalance(const common::Context::Ptr& ctx, std::string_view endpoint,
                                                    std::string_view token);

// The balance as one line: "余额：$12.34（额度 $50.00，已用 $37.66）", or "额度：不限（已用 $37.66）",
// then "；到期：2025-12-31" when the token expires (a local date).
std::string BalanceText(const Balance& b);
// What the window, `status` and `usage` show of a fetch: the balance, the refused token's
// sentence after "余额：", or nothing.
std::optional<std::string> BalanceLine(const common::Result<std::optional<Balance>>& fetched);
// Cents as dollars: "$12.34", "-$0.50".
std::string Dollars(std::int64_t cents);
// Unix seconds as a local date, "2025-12-31".
std::string LocalDate(std::int64_t seconds);

}  // namespace usage
