// The table of commands, the one parser of their command lines and the help made from both.
#include "shell/commands.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "window/bridge.h"

namespace shell {
namespace {

struct option {
  std::string_view name;
  // The parser goes by this too: a non-empty text makes the option consume the next argument as
  // its value.
  std::string_view value;  // what the value is, for the help; empty for a flag
};

struct command {
  std::string_view name;
  // The words of which the command takes exactly one first (kept under ""); none: no word.
  std::vector<std::string_view> words;
  std::vector<option> options;
  std::string_view help;  // one line a sentence; the help aligns them
  int (*run)(const arguments&);
};

// Built on the first call and kept for the whole run, since the rows and runCommand hold views and
// references into it. The 10 is written here and at the table: more rows than that do not compile,
// while fewer leave blank rows at the end, with an empty name and a null `run`.
const std::array<command, 10>& commands() {
  using common::wording::waysOut;
  // Static because the row's `help` is only a view: a local string would be gone once the function
  // returned, and the help would read freed memory.
  static const std::string restoreHelp =
      "断开并恢复 Codex 原配置；终端上先确认，--yes 跳过确认。config.toml 被其他程序改动后：\n" +
      std::string(waysOut[0].option) + " " + std::string(waysOut[0].title) + "，" + std::string(waysOut[1].option) + " " +
      std::string(waysOut[1].title);
  static const std::array<command, 10> table{{
      {"connect",
       {},
       {{"--line", "mainland|international"}, {"--model", "模型"}},
       "连接，并在前台运行中转直到 Ctrl+C。Token 从标准输入读取；在终端上会提示\n"
       "输入（不回显）；留空则用已保存的 Token",
       connectCommand},
      {"serve", {}, {}, "用已保存的设置和 Token 连接，并在前台运行中转（systemd 用户服务\norvane-assistant.service 用它）",
       serveCommand},
      {"status", {}, {}, "连接状态、线路、模型、Codex 配置与中转端口；已连接时退出码为 0", statusCommand},
      {"disconnect", {}, {}, "断开本进程运行的中转", disconnectCommand},
      {"restore",
       {},
       {{"--yes", ""}, {waysOut[0].option, ""}, {waysOut[1].option, ""}},
       restoreHelp,
       restoreCommand},
      {"install-cli", {}, {}, "从官方发布安装 Codex CLI（校验 SHA-256）", installCommand},
      {"doctor", {}, {{"--turn", ""}}, "连接体检；--turn 另发一次真实请求（会消耗少量额度）", doctorCommand},
      {"usage", {}, {{"--days", "N"}, {"--json", ""}}, "最近 N 天（默认 30）的请求、Token 用量与失败，按天与按模型",
       usageCommand},
      {"autostart",
       {"on", "off", "status"},
       {},
       "连接后随桌面登录在后台启动（默认开启）；status 显示当前设置",
       autostartCommand},
      {"repair",
       {"settings", "backup", "entry"},
       {{"--yes", ""}},
       "启动时提示文件损坏后使用：settings 把损坏的 settings.json 另存一旁并恢复默认设置；\n"
       "backup 把损坏的 codex-backup.json 另存一旁，config.toml 保持不变；\n"
       "entry 先另存 config.toml，再移除其他程序改过的助手中转条目，以便重新连接。终端上先确认，--yes 跳过确认",
       repairCommand},
  }};
  return table;
}

// Counted in bytes, as std::string::size does. The synopses short enough to share a line with
// their help are plain ASCII, where bytes and columns agree.
constexpr std::size_t helpColumn = 19;

// A command's words as the help writes them: "on|off|status".
std::string wordsOf(const command& c) {
  std::string out;
  for (const auto w : c.words) out += (out.empty() ? "" : "|") + std::string(w);
  return out;
}

std::string helpText() {
  std::string out =
      "用法：orvane-assistant [命令]\n"
      "\n"
      "不带命令时打开窗口和托盘图标。没有图形界面时（SSH、WSL、服务器）使用命令：\n"
      "\n";
  const auto row = [&out](std::string synopsis, std::string_view help) {
    synopsis = "  " + synopsis;
    // The synopsis and the help side by side when the synopsis fits, else the help below it.
    if (synopsis.size() + 1 < helpColumn) {
      // "  status" is 8 bytes, so 11 spaces follow and the help starts after 19. A synopsis of 18
      // bytes or more goes on a line of its own.
      out += synopsis + std::string(helpColumn - synopsis.size(), ' ');
    } else {
      out += synopsis + "\n" + std::string(helpColumn, ' ');
    }
    // One pass for each line of the help. The first continues where the synopsis left off, the
    // later ones are indented to the column. On the last line find gives npos, min turns it into
    // the size, and `at` steps past the end, which ends the loop.
    for (std::size_t at = 0; at < help.size();) {
      const auto end = std::min(help.find('\n', at), help.size());
      if (at > 0) out += std::string(helpColumn, ' ');
      out += std::string(help.substr(at, end - at)) + "\n";
      at = end + 1;
    }
  };
  for (const auto& c : commands()) {
    std::string synopsis(c.name);
    if (!c.words.empty()) synopsis += " " + wordsOf(c);
    for (const auto& o : c.options) {
      synopsis += " [" + std::string(o.name) + (o.value.empty() ? "" : " " + std::string(o.value)) + "]";
    }
    row(synopsis, c.help);
  }
  out += "\n";
  row("--background", "在后台启动：窗口隐藏，只有托盘图标（随桌面登录自启动时用）");
  row("-h, --help", "显示本帮助");
  row("--version", "显示版本");
  return out;
}

constexpr std::string_view noDisplay =
    "没有可用的图形界面（未设置 DISPLAY 或 WAYLAND_DISPLAY），无法打开窗口。\n"
    "在 SSH、WSL 或服务器上请使用命令：connect、serve、status、disconnect、restore、install-cli、doctor、usage。\n"
    "运行 orvane-assistant --help 查看用法。";

}  // namespace

std::optional<int> unconfirmed(const arguments& args, std::string_view question, std::string_view needsYes) {
  // Looked at before the terminal, so --yes also works from a script or a pipe.
  if (args.contains("--yes")) return std::nullopt;
  // Piped input is never taken for an answer: `echo y | orvane-assistant restore` is refused with
  // `needsYes`.
  if (!::isatty(STDIN_FILENO)) {
    complain(needsYes);
    return 1;
  }
  // The prompt goes to standard error, which leaves standard output to the command's result.
  std::fputs((std::string(question) + " [y/N] ").c_str(), stderr);
  std::fflush(stderr);
  std::string answer;
  std::getline(std::cin, answer);
  // Anything else is a no, and so is the end of input, which leaves `answer` empty.
  if (answer == "y" || answer == "Y" || answer == "yes") return std::nullopt;
  complain("已取消。");
  return 1;
}

int wrongArgument(std::string_view command, std::string_view argument) {
  complain(std::string(command) + " 的参数有误：" + std::string(argument) + "。运行 orvane-assistant --help 查看用法。");
  return 2;
}

// Returns nothing when the window should open, otherwise the exit status: 2 for a command line
// that does not parse, else what the command itself gives.
std::optional<int> runCommand(int argc, char** argv) {
  std::string_view name = argc < 2 ? "" : argv[1];
  // No command, the start with the desktop session or the self-test: the window's run.
  if (argc < 2 || (argc == 2 && (name == "--background" || name == "--smoke-test"))) {
    if (assistantCanShow() != 0) return std::nullopt;
    complain(noDisplay);
    return 1;
  }
  // In bounds only because the branch above has returned for argc below 2.
  const std::vector<std::string_view> rest(argv + 2, argv + argc);
  if ((name == "-h" || name == "--help") && rest.empty()) {
    const std::string help = helpText();
    std::fwrite(help.data(), 1, help.size(), stdout);
    return 0;
  }
  if (name == "--version" && rest.empty()) {
    say("orvane-assistant " ORVANE_VERSION);
    return 0;
  }
  // The option spelling runs the same row, and errors then name it `doctor`.
  if (name == "--doctor") name = "doctor";
  const auto& table = commands();
  const auto found = std::ranges::find(table, name, &command::name);
  if (found == table.end()) {
    complain("未知的命令或参数：" + std::string(name) + "。运行 orvane-assistant --help 查看用法。");
    return 2;
  }
  arguments args;
  std::size_t i = 0;
  if (!found->words.empty()) {
    if (rest.empty()) return wrongArgument(name, wordsOf(*found));
    if (std::ranges::find(found->words, rest[0]) == found->words.end()) return wrongArgument(name, rest[0]);
    // Taking the word moves `i` on, so the option loop starts after it. For `repair backup --yes`,
    // args holds "" as `backup` and --yes as an empty string.
    args[""] = std::string(rest[i++]);
  }
  for (; i < rest.size(); ++i) {
    const auto o = std::ranges::find(found->options, rest[i], &option::name);
    // An option given twice is refused rather than letting the last one win.
    if (o == found->options.end() || args.contains(o->name)) return wrongArgument(name, rest[i]);
    // An option that needs a value but stands last, as in `usage --days`, is refused here, which
    // keeps the ++i below in range.
    if (!o->value.empty() && i + 1 == rest.size()) return wrongArgument(name, rest[i]);
    // The value is taken as it stands, even when it looks like an option: `usage --days --json`
    // stores `--json` as the days, and usageCommand rejects it as no number. Checking values is up
    // to each command.
    args[std::string(o->name)] = o->value.empty() ? std::string() : std::string(rest[++i]);
  }
  return found->run(args);
}

}  // namespace shell
