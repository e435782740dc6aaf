// The proxy variables of each place Codex may be started from.
#include <cstdlib>

#include "common/loopback.h"
#include "doctor/checks.h"
#include "platform/process.h"
#include "relay/server.h"

extern char** environ;

namespace doctor {
namespace {

constexpr std::chrono::seconds shellLimit{3};

std::string named(const std::vector<Catch>& caught) {
  std::vector<std::string> parts;
  for (const auto& c : caught) parts.push_back(c.name + "=" + c.proxy);
  return joined(parts, "，");
}

}  // namespace

Variables ourEnvironment() {
  Variables vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  return vars;
}

// The login shell's environment as a new terminal would have it: the shell started as a login
// shell, interactive so that its start-up files run whole, from the few variables a login
// gives, with no input.
common::Result<Variables> loginEnvironment(const common::Context::Ptr& ctx, const std::string& shell) {
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=dumb", "SHELL=" + shell};
  for (const char* name : {"HOME", "USER", "LOGNAME"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  auto out = platform::programOutput({shell, "-l", "-i", "-c", "env"}, env, shellLimit, *ctx);
  if (!out) return std::unexpected(out.error());
  return environmentLines(*out);
}

Finding proxyFinding(const std::string& place, const Variables& vars, const Variables& dotenvVars, bool isDotenv) {
  const std::string what = "代理（" + place + "）";
  Variables effective = vars;
  for (const auto& [name, value] : dotenvVars) effective[name] = value;
  std::vector<Catch> caught;
  for (auto& c : catching(effective)) {
    if (isDotenv || !dotenvVars.contains(c.name)) caught.push_back(std::move(c));
  }
  if (!caught.empty()) {
    const std::string bypass = "NO_PROXY=" + std::string(common::LoopbackHosts);
    const std::string todo = isDotenv ? "在 .env 中删除这些代理变量，或加入 " + bypass
                                      : std::string(clickConnect) + "让 .env 为 Codex 绕过代理，或在" + place + "中加入 " + bypass;
    return {false, what, named(caught) + " 会拦截 Codex 到 " + std::string(relay::ListenAddress) + " 的请求", todo};
  }
  if (const auto own = catching(vars); !own.empty()) {
    return {true, what, "有 " + named(own) + "，但 Codex 的 .env 已让 127.0.0.1 直连", std::string(nothingToDo)};
  }
  return {true, what, "没有会拦截 127.0.0.1 的代理变量", std::string(nothingToDo)};
}

}  // namespace doctor
