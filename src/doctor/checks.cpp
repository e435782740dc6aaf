/*
 * Turns each thing between Codex and the service into a Finding: a verdict, the subject, the
 * reason and what to do. Some functions only judge a result the caller already has, such as the
 * CLI's version or the saved token, while others probe for themselves, such as the relay, the
 * configuration layers and the real turn. For a line the two steps are apart: checkLine gathers
 * timings and models into a lineResult, which lineFinding judges alone and comparisonFinding
 * judges beside the other line's. Proxy findings work on variable maps, read from this process or
 * from a login shell, with the .env file's laid over them. Nothing is kept between calls.
 */
#include "doctor/checks.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/paths.h"
#include "codex/config.h"
#include "codex/env.h"
#include "codex/files.h"
#include "common/json.h"
#include "common/lines.h"
#include "common/loopback.h"
#include "common/scope.h"
#include "common/settings.h"
#include "doctor/probe.h"
#include "doctor/relay_probe.h"
#include "platform/process.h"
#include "relay/problem.h"
#include "relay/server.h"
#include "usage/store.h"

#include <nlohmann/json.hpp>

extern char** environ;

namespace doctor {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A start-up file may wait for something that never comes, so the login shell is given up after
// this long.
constexpr auto shellLimit = 3s;
// One deadline for all stages of a line's check together, name lookup to model list, not for each
// stage.
constexpr auto lineLimit = 6s;
constexpr auto turnLimit = 60s;

// Whole milliseconds, so anything under one shows as "0 ms".
std::string ms(milliseconds d) { return std::to_string(d.count()) + " ms"; }

// The token as it may be shown: its prefix and its last four characters.
std::string maskedToken(const std::string& token) {
  // The last four characters are shown only when at least eight follow the prefix, so at least
  // four stay hidden. With nine after the prefix, five are hidden; with seven, only the known
  // prefix is shown.
  const std::size_t prefix = common::settings::TokenPrefix.size();
  if (token.size() < prefix + 8) return std::string(common::settings::TokenPrefix) + "…";
  return token.substr(0, prefix) + "…" + token.substr(token.size() - 4);
}

std::string named(const std::vector<Catch>& caught) {
  std::vector<std::string> parts;
  for (const auto& c : caught) parts.push_back(c.name + "=" + c.proxy);
  return joined(parts, "，");
}

// Only stages that were reached have a value, so the text ends where the connection stopped: a TLS
// failure may leave "DNS 12 ms · TCP 30 ms". With no stage reached it is empty, which lineFinding
// tests for.
std::string stagesText(const relay::Stages& st) {
  std::vector<std::string> parts;
  if (st.dns) parts.push_back("DNS " + ms(*st.dns));
  if (st.tcp) parts.push_back("TCP " + ms(*st.tcp));
  if (st.tls) parts.push_back("TLS " + ms(*st.tls));
  if (st.answer) parts.push_back("首字节 " + ms(*st.answer));
  return joined(parts, " · ");
}

}  // namespace

// The separator goes in once `out` has text, so there is none at the start or the end, and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
  return out;
}

// ---- 1. the Codex CLI ----

Finding cliFinding(const std::string& cli, const common::Result<std::string>& version) {
  // The path is tested before the version: without a CLI there was nothing to run, and the caller
  // passes an empty version that counts as a success.
  if (cli.empty()) {
    return {false, "Codex CLI", "未找到 codex（安装记录、PATH 与常用位置都没有）", "点击「安装 Codex CLI」"};
  }
  if (!version) {
    return {false, "Codex CLI", "找到 " + cli + "，但 codex --version 运行失败（" + version.error().Message() + "）",
            "点击「安装 Codex CLI」重新安装"};
  }
  // Keeps the first line only. Without a newline find gives npos, and substr then takes the whole
  // text.
  std::string v = version->substr(0, version->find('\n'));
  return {true, "Codex CLI", cli + "，" + v, std::string(nothingToDo)};
}

// ---- 2. config.toml and .env ----

Finding configFinding(const Setup& s) {
  const codex::Config config = app::Paths{s.assistantDir, s.codexHome}.Config();
  const auto verified = config.Verify();
  if (verified) return {true, "config.toml", "已指向本机中转并通过校验（" + config.Path + "）", std::string(nothingToDo)};
  // A configuration never set up is an expected state, so it gets the plain connect advice and not
  // a list of differences.
  if (verified.error().Code() == codex::codeFirstConnect) {
    return {false, "config.toml", "尚未由连接助手配置", "点击「连接并启用」"};
  }
  std::string why = "未通过校验";
  // Names the settings that differ from what the assistant would write for this address, key and
  // model. When the comparison fails or finds none, the general reason above stays.
  if (const auto differing = config.Differences(relay::BaseURL(relay::ListenAddress), s.settings.LocalKey, s.settings.Model);
      differing && !differing->empty()) {
    why = "与助手写入不同的设置：" + joined(*differing, "、");
  }
  std::string todo = verified.error().Message();
  // Only a config.toml changed since the assistant wrote it gets the restore choices, as they
  // decide between keeping those changes and going back to the user's original settings.
  if (verified.error().Code() == codex::codeConfigChanged) {
    if (const auto changes = config.Changes(); changes && !changes->empty()) why += "。" + joined(*changes, "；");
    todo += " 可在窗口的提示中选择处理方式，或运行 orvane-assistant restore --keep-changes --yes（保留其他程序的设置）、"
            "orvane-assistant restore --original --yes（恢复您原来的设置）；处理前的文件会另存到 " +
            config.KeptPath() + " 下。";
  }
  return {false, "config.toml", why, todo};
}

// Codex lays a profile file ($CODEX_HOME/<name>.config.toml, with --profile) and a project's
// .codex/config.toml (from the project's root down to the folder it starts in) over
// config.toml: one that sets where Codex sends its calls takes it away from the relay.
Finding layersFinding(const Setup& s) {
  std::vector<std::string> found;
  // A file that is missing or cannot be read is passed over, so it is never reported as overriding
  // anything. The size limit is the one for .env files, and the finding names the keys along with
  // the file.
  const auto look = [&](const std::filesystem::path& file) {
    const auto text = codex::readRegular(file.string(), codex::Env::limit);
    if (!text || !text->exists) return;
    if (const auto keys = codex::Overrides(text->content); !keys.empty()) {
      found.push_back(file.string() + "（" + joined(keys, "、") + "）");
    }
  };
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields no entries instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(s.codexHome, ec)) {
    const std::string name = entry.path().filename().string();
    // ".config.toml" has 12 characters, so a longer name has a profile name in front of it. The
    // main config.toml does not match, as it lacks the leading dot.
    if (name.size() > 12 && name.ends_with(".config.toml")) look(entry.path());
  }
  const auto home = std::filesystem::path(s.codexHome).lexically_normal();
  // Climbs from the project folder to the root: /home/u/p looks in /home/u/p, /home/u, /home and
  // /. An empty projectDir skips the loop.
  for (auto dir = std::filesystem::path(s.projectDir); !s.projectDir.empty(); dir = dir.parent_path()) {
    // A project under the user's home usually passes the folder that holds Codex's own .codex. Its
    // config.toml is the one the assistant writes, so looking there would report the assistant's
    // own settings as an override.
    if ((dir / ".codex").lexically_normal() != home) look(dir / ".codex" / "config.toml");
    // The root is its own parent; without this test the loop would never end.
    if (dir == dir.parent_path()) break;
  }
  if (found.empty()) {
    return {true, "Codex 配置层", "没有项目配置或配置档覆盖助手的设置", std::string(nothingToDo)};
  }
  return {false, "Codex 配置层", joined(found, "；") + " 覆盖了助手的设置，Codex 在那里不经本机中转",
          "从这些文件中删除所列设置"};
}

// An error here means that the file could not be read, and its message becomes the reason. A
// readable file passes only if it carries the line that sends loopback calls past a proxy.
Finding dotenvFinding(const std::string& path, const common::Result<std::string>& content) {
  if (!content) return {false, "Codex .env", content.error().Message(), "检查该文件的权限与类型后重新连接"};
  if (codex::Env::Carries(*content)) {
    return {true, "Codex .env", "含让 127.0.0.1 直连的 NO_PROXY 行（" + path + "）", std::string(nothingToDo)};
  }
  return {false, "Codex .env", "缺少让 127.0.0.1 直连的 NO_PROXY 行；设了代理时，手动启动的 Codex 会连不上中转",
          "点击「连接并启用」重新连接"};
}

// ---- 3. the relay ----

Finding relayFinding(const common::Context::Ptr& ctx, const Setup& s) {
  // One probe decides both the verdict and the reason, so the two cannot disagree if the relay
  // starts or stops meanwhile.
  const RelayState state = ProbeRelay(ctx, s.settings.LocalKey);
  const std::string why = std::string(relay::ListenAddress) + " " + RelayStateText(state);
  switch (state) {
    case RelayState::ours:
      return {true, "本机中转", why, std::string(nothingToDo)};
    case RelayState::otherKey:
      return {false, "本机中转", why, "退出其他连接助手后重新连接"};
    case RelayState::foreign:
      return {false, "本机中转", why, "关闭占用该端口的程序后重新连接"};
    case RelayState::absent:
      break;
  }
  return {false, "本机中转", why, "点击「连接并启用」；已连接时请退出后重新打开连接助手"};
}

// ---- 4. proxies ----

Variables ourEnvironment() {
  Variables vars;
  // `environ` may be null when the environment has been cleared, and its list ends with a null
  // pointer.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splits at the first "=", so a value may hold more of them: "A=b=c" gives A the value "b=c".
    // An entry without one is skipped.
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
  // No proxy variable is passed in, so one that shows up in the output was set by the shell's own
  // start-up and not inherited from the assistant.
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=dumb", "SHELL=" + shell};
  for (const char* name : {"HOME", "USER", "LOGNAME"}) {
    // getenv gives null for an unset variable, and adding null to a string is undefined, so unset
    // names are left out.
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  auto out = platform::programOutput({shell, "-l", "-i", "-c", "env"}, env, shellLimit, *ctx);
  if (!out) return std::unexpected(out.error());
  return environmentLines(*out);
}

// Codex started from `place` gets its variables with the .env file's over them. A place is
// blamed only for its own variables: what the .env file sets is the .env finding's to report.
Finding proxyFinding(const std::string& place, const Variables& vars, const Variables& dotenvVars, bool isDotenv) {
  const std::string what = "代理（" + place + "）";
  Variables effective = vars;
  // The .env file wins where both set a name, as it does when Codex starts.
  for (const auto& [name, value] : dotenvVars) effective[name] = value;
  std::vector<Catch> caught;
  // Judges the combined variables, since a NO_PROXY in .env can free a proxy set in the place
  // itself. For a place other than .env, names that .env also sets are dropped here.
  for (auto& c : catching(effective)) {
    if (isDotenv || !dotenvVars.contains(c.name)) caught.push_back(std::move(c));
  }
  if (!caught.empty()) {
    const std::string bypass = "NO_PROXY=" + std::string(common::LoopbackHosts);
    const std::string todo = isDotenv ? "在 .env 中删除这些代理变量，或加入 " + bypass
                                      : "点击「连接并启用」让 .env 为 Codex 绕过代理，或在" + place + "中加入 " + bypass;
    return {false, what, named(caught) + " 会拦截 Codex 到 " + std::string(relay::ListenAddress) + " 的请求", todo};
  }
  // Nothing is left to blame, yet the place's variables alone would catch the calls. Saying so
  // tells the user that the .env line is what keeps Codex working there.
  if (const auto own = catching(vars); !own.empty()) {
    return {true, what, "有 " + named(own) + "，但 Codex 的 .env 已让 127.0.0.1 直连", std::string(nothingToDo)};
  }
  return {true, what, "没有会拦截 127.0.0.1 的代理变量", std::string(nothingToDo)};
}

// ---- 5. the lines ----

lineResult checkLine(const common::Context::Ptr& parent, std::string_view endpoint, const std::string& token) {
  // The child context ends with the parent's or after lineLimit, whichever comes first, and
  // `release` cancels it on return so that it does not outlive the check.
  const auto [ctx, cancel] = common::Context::WithTimeout(parent, lineLimit);
  const common::ScopeExit release(cancel);
  lineResult r;
  // The stages are filled through the pointer apart from the result, so a failed check still shows
  // how far it got.
  r.models = relay::CheckAt(ctx, endpoint, token, &r.stages);
  return r;
}

// The proxy curl takes for the lines from our environment, if any.
std::string lineProxy(const Variables& env) {
  // The first name with a value wins, lower case before upper case and https before all; an empty
  // value counts as unset. Credentials are removed because the result is printed in the report.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (auto it = env.find(name); it != env.end() && !it->second.empty()) return withoutCredentials(it->second);
  }
  return {};
}

// The other line only carries requests when the chosen one cannot be reached: its failure is a
// note, which costs nothing while the chosen line works.
constexpr const char* backupDown = "；备用线路不可达，自动切换不可用";

Finding lineFinding(std::size_t index, const lineResult& r, const Setup& s, bool haveToken, const std::string& proxy) {
  const std::string what(common::Lines()[index].name);
  const std::string endpoint(common::Lines()[index].endpoint);
  const bool chosen = endpoint == s.settings.Endpoint;
  const std::string via = proxy.empty() ? "" : "（经代理 " + proxy + "）";
  const auto& st = r.stages;
  const std::string timing = stagesText(st);
  // Without a first byte the line is down, and the earliest missing stage names the cause. A
  // missing DNS time counts as a lookup failure only if no connection was made.
  if (!st.answer) {
    std::string stage = !st.dns && !st.connected ? "DNS 解析失败或超时"
                        : !st.connected          ? "TCP 连接失败或超时"
                        : !st.tls                ? "TCP 已连通，TLS 握手失败或超时"
                                                 : "线路没有回应";
    if (!timing.empty()) stage += "（" + timing + "）";
    // The last value sets `note`: the finding keeps ok true, so a backup line that is down does
    // not add to the failures.
    if (!chosen) return {true, what, stage + via + backupDown, "所选线路正常时不影响使用", true};
    return {false, what, stage + via, "检查网络或代理设置，或切换到另一条线路"};
  }
  // An answer without a token still proves that the line can be reached. This must come before the
  // look at `models`, where the request made with an empty token would read as a refusal.
  if (!haveToken) return {true, what, timing + via + "；没有 Token，未检查 Token 与模型", "在窗口中粘贴 Token 并连接"};
  if (!r.models) {
    const auto& e = r.models.error();
    const std::string code = e.Code().empty() ? "" : "（" + e.Code() + "）";
    if (!chosen) return {true, what, timing + via + "；线路拒绝了请求" + code + backupDown, e.Message(), true};
    return {false, what, timing + via + "；线路拒绝了请求" + code, e.Message()};
  }
  // A model list came back, so the token was accepted. A model missing from it fails the check
  // only on the chosen line; on the other it is just mentioned.
  const bool listed = std::ranges::find(*r.models, s.settings.Model) != r.models->end();
  const std::string models = listed ? "，模型列表中有 " + s.settings.Model : "，模型列表中没有 " + s.settings.Model;
  if (chosen && !listed) {
    return {false, what, timing + via + "；Token 有效" + models, "在 Codex 中用 /model 改选列表中的模型，或在仪表盘核对模型名称"};
  }
  return {true, what, timing + via + "；Token 有效" + models, std::string(nothingToDo)};
}

std::optional<Finding> comparisonFinding(const std::array<lineResult, 2>& r) {
  // Both times are needed, and the dereferences below rely on this test.
  if (!r[0].stages.answer || !r[1].stages.answer) return std::nullopt;
  // On a tie the first line is named. With 120 ms and 80 ms, `faster` is 1 and the text reads 80
  // ms against 120 ms.
  const std::size_t faster = *r[1].stages.answer < *r[0].stages.answer ? 1 : 0;
  return Finding{true, "线路对比",
              "从这里看，" + std::string(common::Lines()[faster].name) + "更快（首字节 " +
                  ms(*r[faster].stages.answer) + " 对 " + ms(*r[1 - faster].stages.answer) + "）",
              "可在窗口中切换线路"};
}

std::optional<Finding> LineInUse(const std::string& assistantDir, std::string_view endpoint) {
  // Three outcomes: nothing when there is no request to judge from the last ten minutes, false
  // when the newest went over the chosen line, true when it went over the other.
  const auto over = usage::NewestOverBackup(assistantDir, std::chrono::system_clock::now() - std::chrono::minutes(10));
  if (!over) return std::nullopt;
  const std::string chosen(common::LineOr(endpoint).name);
  if (!*over) return Finding{true, "线路使用", "最近的请求经所选的" + chosen + "完成", std::string(nothingToDo)};
  return Finding{true, "线路使用",
              "最近的请求经" + std::string(common::OtherLine(endpoint).name) + "完成：" + chosen + "暂时无法连接，已自动切换",
              chosen + "恢复后自动切回", true};
}

// ---- 6. the keyring ----

Finding keyringFinding(platform::Keyring keyring, const common::Result<std::string>& token) {
  const std::string what = "系统钥匙串";
  // With no keyring at all the token's result says nothing useful, so this is settled first.
  if (keyring == platform::Keyring::none) {
    return {false, what, "没有桌面钥匙串，内核密钥环也不可用", "每次连接时通过标准输入传入 Token"};
  }
  const std::string where = keyring == platform::Keyring::kernel
                                ? "没有桌面钥匙串，使用内核密钥环（重启或数天未用后需重新输入）"
                                : "可以访问";
  if (token) return {true, what, where + "，已保存 Token " + maskedToken(*token), std::string(nothingToDo)};
  // A token that was never saved needs connecting once, while any other error means that the
  // keyring itself could not be read, perhaps because it is locked.
  if (token.error().Code() == platform::codeTokenMissing) {
    return {false, what, where + "，但没有保存的 Token", "粘贴 Token 连接一次（命令行：orvane-assistant connect）"};
  }
  return {false, what, "无法读取（" + token.error().Message() + "）", "确认桌面钥匙串（如 gnome-keyring）已运行并解锁"};
}

// ---- 7. the relay's failures ----

Finding failuresFinding(const std::optional<relay::Failures>& failures, const std::string& period) {
  const std::string what = "中转近期失败";
  if (!failures) return {true, what, "用量记录暂时无法读取，不知近期失败", "稍后再体检"};
  if (failures->count == 0 || failures->newest.empty()) return {true, what, period + "没有失败", std::string(nothingToDo)};
  std::vector<std::string> recent;
  for (auto it = failures->newest.rbegin(); it != failures->newest.rend() && recent.size() < 5; ++it) {
    recent.push_back(localTime(it->at, "%H:%M:%S") + " " + it->route + " " + std::to_string(it->status) + " " + it->problem.Code);
  }
  // The remedy is the message of the latest failure, as older ones may have had other causes.
  // `newest` is known not to be empty here, which back() requires.
  return {false, what, period + "共 " + std::to_string(failures->count) + " 次，最近：" + joined(recent, "；"),
          failures->newest.back().problem.Message};
}

// ---- 8. one real turn ----

Finding turnFinding(const common::Context::Ptr& ctx, const Setup& s) {
  const std::string what = "真实请求";
  const std::string body = R"({"model":)" + nlohmann::json(s.settings.Model).dump() +
                           R"(,"input":"Reply with OK.","stream":true,"store":false})";
  // The steady clock is not moved by changes to the system time, so the duration cannot come out
  // negative.
  const auto start = std::chrono::steady_clock::now();
  const Reply r = callRelay(ctx, relay::ListenAddress, "POST", "/v1/responses", s.settings.LocalKey, body, turnLimit);
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  if (!r.answered) return {false, what, "中转没有回应", "先点击「连接并启用」"};
  if (r.status != 200) {
    relay::Problem p;
    if (!common::Unmarshal(r.body, p)) p = {"", "中转回应了未知内容"};
    return {false, what, "中转回应 " + std::to_string(r.status) + (p.Code.empty() ? "" : " " + p.Code), p.Message};
  }
  const std::string first = r.firstByte ? "，首个事件 " + ms(*r.firstByte) : "";
  // The body is searched as text for either form of the completion event, because a stream can
  // start with status 200 and still break off before the end.
  if (r.body.find("event: response.completed") != std::string::npos ||
      r.body.find("\"type\":\"response.completed\"") != std::string::npos) {
    return {true, what, "收到 response.completed" + first + "，共 " + ms(took), std::string(nothingToDo)};
  }
  return {false, what, "事件流在 response.completed 之前结束" + first, "稍后重试；反复出现时请切换线路"};
}

// Both answers have ok true: a missing bubblewrap brings a prompt at start-up but does not cut
// Codex off from the relay, so it is not counted as a failure.
Finding bubblewrapFinding() {
  if (!platform::lookPath("bwrap").empty()) return {true, "bubblewrap", "已安装，Codex 的沙箱可用", std::string(nothingToDo)};
  return {true, "bubblewrap", "未安装：交互式 Codex 每次启动都会提示缺少 bubblewrap", "sudo apt install bubblewrap"};
}

}  // namespace doctor
