/*
 * Runs the whole connection check. The slow lookups (CLI version, login shell, keyring, both lines
 * and the balance) start first in the background, and the calling thread then goes through the
 * findings in the report's order, waiting for each background result only where it is needed.
 * Every finding passes through `tell`, which stops the run once the context has ended and counts
 * failures. The keyring result is shared between the `lines` task and the calling thread, so the
 * order in which they take it matters.
 */
#include "doctor/doctor.h"

#include <thread>

#include "codex/env.h"
#include "common/lines.h"
#include "common/thread.h"
#include "doctor/checks.h"
#include "installer/installer.h"
#include "platform/credentials.h"
#include "platform/launch.h"
#include "platform/process.h"

namespace doctor {

std::optional<int> Run(const common::Context::Ptr& ctx, const Setup& s, const std::function<void(const Finding&)>& emit) {
  const Variables env = ourEnvironment();
  // The slow checks start at once, side by side.
  // A Later's result is taken by one thread at a time: `keyring`'s by `lines` first, and by this
  // thread only once `lines` is taken.
  common::Later<std::pair<std::string, common::Result<std::string>>> cli([&] {
    // The assistant's own installation is preferred, and the wider search runs only when there is
    // none.
    auto installed = installer::Installed(s.paths.InstallerDir());
    std::string path = installed ? *installed : platform::FindCLI();
    // Nothing can be run without a path; cliFinding looks at the path first and never reads this
    // empty version.
    if (path.empty()) return std::pair{path, common::Result<std::string>(std::string())};
    auto version = platform::programOutput({path, "--version"}, std::nullopt, versionLimit, *ctx);
    return std::pair{std::move(path), std::move(version)};
  });
  common::Later<common::Result<Variables>> shellVars([&]() -> common::Result<Variables> {
    if (s.loginShell.empty()) return common::Fail("没有登录 shell");
    return loginEnvironment(ctx, s.loginShell);
  });
  common::Later<std::pair<platform::Keyring, common::Result<std::string>>> keyring(
      [] { return std::pair{platform::ActiveKeyring(), platform::GetToken()}; });
  // Waits for the keyring on the first call. It returns a reference into `keyring`, which is
  // declared before `lines` and so is destroyed after it.
  const auto token = [&]() -> const common::Result<std::string>& { return keyring.get().second; };
  const auto& [mainland, international] = common::Lines();
  // Both lines and, on the one in use, the balance, side by side.
  struct lineAnswers {
    lineResult home, abroad;
    common::Result<std::optional<usage::Balance>> balance;
  };
  common::Later<lineAnswers> lines([&] {
    // A missing or unreadable token becomes an empty key, so the lines are still timed.
    const std::string key = token().value_or("");
    common::Later<lineResult> abroad([&] { return checkLine(ctx, international, key); });
    common::Later<common::Result<std::optional<usage::Balance>>> balance(
        [&]() -> common::Result<std::optional<usage::Balance>> {
          // A success holding no balance: without a token there is nothing to ask for, and that is
          // not an error.
          if (key.empty()) return std::nullopt;
          const common::Line& inUse = s.lineInUse ? *s.lineInUse : s.settings.Line();
          return usage::FetchBalance(ctx, inUse.endpoint, key);
        });
    // Runs on this task's own thread while the other two run beside it, so the total is about the
    // slowest of the three, not their sum.
    lineResult home = checkLine(ctx, mainland, key);
    return lineAnswers{std::move(home), std::move(abroad.get()), std::move(balance.get())};
  });

  int failed = 0;
  const auto tell = [&](const Finding& finding) {
    // Tested before emitting, so no finding is handed out after the context has ended, and the
    // caller returns nothing instead of a partial count.
    if (ctx->Done()) return false;
    if (!finding.ok) ++failed;
    emit(finding);
    return true;
  };

  if (!tell(cliFinding(cli.get().first, cli.get().second))) return std::nullopt;
  if (!tell(bubblewrapFinding())) return std::nullopt;
  if (!tell(configFinding(s))) return std::nullopt;
  if (!tell(layersFinding(s))) return std::nullopt;
  // Read once, as connect reads it: a pipe or a device there is refused, never waited on or
  // read without end.
  const codex::Env dotenvFile = s.paths.Env();
  const auto dotenvText = dotenvFile.Content();
  if (!tell(dotenvFinding(dotenvFile.Path, dotenvText))) return std::nullopt;
  if (!tell(relayFinding(ctx, s))) return std::nullopt;

  const Variables none;
  // An unreadable .env counts as setting nothing here; dotenvFinding has already reported it.
  const Variables dotenvVars = dotenvText ? dotenv(*dotenvText, env) : none;
  if (!tell(proxyFinding("助手环境", env, dotenvVars, false))) return std::nullopt;
  if (!tell(proxyFinding("Codex 的 .env", none, dotenvVars, true))) return std::nullopt;
  // The .env text is parsed again against the login shell's variables, not ours. A shell that
  // could not be read gives an unchecked finding, which leaves the failure count alone.
  if (const auto& login = shellVars.get(); login) {
    if (!tell(proxyFinding("登录 shell", *login, dotenv(dotenvText.value_or(""), *login), false))) return std::nullopt;
  } else if (!tell({.what = "代理（登录 shell）",
                     .why = "未能读取（" + login.error().Message() + "），未检查",
                     .todo = "可在终端运行 env | grep -i proxy 自查",
                     .unchecked = true})) {
    return std::nullopt;
  }

  // Waits for the `lines` task to finish, after which this thread may call token() itself.
  const auto& [mainlandResult, internationalResult, balance] = lines.get();
  const std::string proxy = lineProxy(env);
  if (!tell(lineFinding(mainland, mainlandResult, s, token().has_value(), proxy))) return std::nullopt;
  if (!tell(lineFinding(international, internationalResult, s, token().has_value(), proxy))) return std::nullopt;
  if (const auto compared = comparisonFinding(mainland, mainlandResult, international, internationalResult);
      compared && !tell(*compared)) {
    return std::nullopt;
  }
  if (s.lineInUse && !tell(LineInUse(*s.lineInUse, s.settings.Line()))) return std::nullopt;
  if (const auto money = balanceFinding(balance); money && !tell(*money)) return std::nullopt;

  if (!tell(keyringFinding(keyring.get().first, token()))) return std::nullopt;
  if (!tell(failuresFinding(s.failures, s.failuresPeriod))) return std::nullopt;
  // Comes last, after the quicker findings have been shown, and only on request.
  if (s.turn && !tell(turnFinding(ctx, s))) return std::nullopt;
  return failed;
}

}  // namespace doctor
