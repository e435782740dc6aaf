#pragma once

// The connection check's findings, one function a piece, in a file for each thing looked at
// (check_*.cpp), and the forms of text they share (report.cpp); doctor.cpp runs them in the
// report's order. Inside the doctor package only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "doctor/doctor.h"
#include "doctor/proxy.h"
#include "platform/credentials.h"
#include "relay/check.h"
#include "usage/balance.h"

namespace doctor {

inline constexpr std::string_view nothingToDo = "无需处理";
// The window's connect button, as the findings name it in what to do.
inline constexpr std::string_view clickConnect = "点击「连接并启用」";
inline constexpr std::chrono::seconds versionLimit{5};

std::string joined(const std::vector<std::string>& parts, std::string_view separator);
// A duration as the report shows it: "123 ms".
std::string ms(std::chrono::milliseconds d);
// `at` in local time, in strftime's `format`.
std::string localTime(std::chrono::system_clock::time_point at, const char* format);

// check_cli.cpp
Finding cliFinding(const std::string& cli, const common::Result<std::string>& version);
Finding bubblewrapFinding();

// check_config.cpp
Finding configFinding(const Setup& s);
Finding layersFinding(const Setup& s);
Finding dotenvFinding(const std::string& path, const common::Result<std::string>& content);

// check_relay.cpp
Finding relayFinding(const common::Context::Ptr& ctx, const Setup& s);
Finding failuresFinding(const std::optional<relay::Failures>& failures, const std::string& period);
Finding turnFinding(const common::Context::Ptr& ctx, const Setup& s);

// check_proxy.cpp
// The assistant's own environment.
Variables ourEnvironment();
// The login shell's environment as a new terminal would have it.
common::Result<Variables> loginEnvironment(const common::Context::Ptr& ctx, const std::string& shell);
// Codex started from `place` gets its variables with the .env file's over them. A place is
// blamed only for its own variables: what the .env file sets is the .env finding's to report.
Finding proxyFinding(const std::string& place, const Variables& vars, const Variables& dotenvVars, bool isDotenv);

// check_lines.cpp
struct lineResult {
  relay::Stages stages;
  common::Result<std::vector<std::string>> models;
};
lineResult checkLine(const common::Context::Ptr& parent, const common::Line& line, const std::string& token);
// The proxy curl takes for the lines from our environment, if any.
std::string lineProxy(const Variables& env);
Finding lineFinding(const common::Line& line, const lineResult& r, const Setup& s, bool haveToken,
                    const std::string& proxy);
// What the line in use said of the token's balance: shown, or its refusal of the token; nothing
// for a line that does not offer it.
std::optional<Finding> balanceFinding(const common::Result<std::optional<usage::Balance>>& balance);
// Which of the two lines answered first, when both answered.
std::optional<Finding> comparisonFinding(const common::Line& one, const lineResult& a, const common::Line& other,
                                         const lineResult& b);

// check_keyring.cpp
Finding keyringFinding(platform::Keyring keyring, const common::Result<std::string>& token);

}  // namespace doctor
