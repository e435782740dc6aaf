// The ways out of another program's change and the assistant's record files, through the real
// program: what each command leaves when something is odd, and that nothing is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "codex/config.h"
#include "common/settings.h"
#include "common/wording.h"
#include "shell/home.h"
#include "support/tls_upstream.h"

namespace {

using support::Child;
using testing_shell::Home;
using namespace std::chrono_literals;

constexpr const char* localKey = "k3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk";
constexpr const char* relayURL = "http://127.0.0.1:17861/v1";
const std::string usersFile = "# mine\nmodel = \"o3\"\n";

class WaysOut : public Home {
 protected:
  std::string codexHome() const { return home / ".codex"; }
  codex::Config config() const { return {codexHome() + "/config.toml", assistantDir() + "/codex-backup.json"}; }

  // The assistant connected to the user's file, as a connect leaves it.
  void patched() const {
    std::filesystem::create_directories(codexHome());
    support::writeFile(config().Path, usersFile);
    ASSERT_TRUE(config().Apply(relayURL, localKey, "gpt-x"));
  }

  // A command run to its end with `input` on standard input: its exit status and everything it wrote.
  std::pair<std::optional<int>, std::string> command(const std::vector<std::string>& args,
                                                     std::map<std::string, std::optional<std::string>> extra = {},
                                                     const std::string& input = {}) const {
    auto vars = env();
    for (auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> shArgs{"-c", "exec \"$0\" \"$@\" 2>&1", ORVANE_SCRIPTED_ASSISTANT};
    shArgs.insert(shArgs.end(), args.begin(), args.end());
    Child c("/bin/sh", shArgs, vars);
    if (!input.empty()) c.write(input);
    c.closeInput();
    std::string output;
    while (const auto line = c.readLine(30s)) output += *line + "\n";
    return {c.wait(5s), output};
  }
};

// A pipe, a link to an endless device or a huge file where a record file should be: every
// command that reads it ends at once and names it, instead of hanging or running out of memory.
TEST_F(WaysOut, RecordFilesThatAreNoFilesNameThemselves) {
  struct Oddity {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Oddity oddities[] = {
      {"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"a file of a gigabyte", [](const std::string& p) { std::filesystem::resize_file((support::writeFile(p, "{"), p), 1ull << 30); }},
  };
  const std::pair<const char*, std::vector<std::vector<std::string>>> files[] = {
      {"settings.json", {{"status"}, {"doctor"}, {"restore", "--yes"}, {"serve"}}},
      {"codex-backup.json", {{"status"}, {"doctor"}, {"restore", "--yes"}, {"repair", "backup", "--yes"}}},
      {"codex-env-backup.json", {{"restore", "--yes"}}},
  };
  for (const auto& [file, commands] : files) {
    for (const auto& oddity : oddities) {
      const std::string path = assistantDir() + "/" + file;
      std::filesystem::create_directories(assistantDir());
      oddity.make(path);
      for (const auto& args : commands) {
        SCOPED_TRACE(std::string(file) + " as " + oddity.name + ": " + args[0]);
        const auto [status, output] = command(args);
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find("连接助手不读取 " + path + "：它不是普通文件"), std::string::npos) << output;
      }
      std::filesystem::remove(path);
    }
  }
}

// With CODEX_HOME naming another folder, the backup of the default home is no damage: repair
// keeps it, restore and connect name the home it belongs to, and that home is restored later.
TEST_F(WaysOut, AnotherCodexHomeNeitherRepairsNorRestoresAwayTheBackup) {
  patched();
  const std::string patchedFile = support::readFile(config().Path), backup = support::readFile(config().BackupPath);
  const std::map<std::string, std::optional<std::string>> elsewhere{{"CODEX_HOME", home / "work-codex"}};
  const std::string managesDefault = "连接助手正在管理另一个 Codex 配置目录：" + codexHome();

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"repair", "backup", "--yes"}, {"restore", "--yes"}, {"restore", "--original", "--yes"}}) {
    SCOPED_TRACE(args[0]);
    const auto [status, output] = command(args, elsewhere);
    EXPECT_EQ(status, 1) << output;
    EXPECT_TRUE(output.starts_with(managesDefault)) << output;
  }
  EXPECT_EQ(support::readFile(config().Path), patchedFile);
  EXPECT_EQ(support::readFile(config().BackupPath), backup);

  const auto [status, output] = command({"restore", "--yes"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(support::readFile(config().Path), usersFile);
}

// Commands that run beside the assistant without its lock only read: an edit that the lock's
// holder would fold is reported as passing, and the backup stays byte for byte.
TEST_F(WaysOut, ReadersBesideTheAssistantWriteNoBackup) {
  patched();
  support::writeFile(config().Path, support::readFile(config().Path) + "\n[mcp_servers.docs]\ncommand = 'npx'\n");
  const std::string backup = support::readFile(config().BackupPath);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"doctor"}, {"autostart", "status"}, {"autostart", "on"}}) {
    SCOPED_TRACE(args[0]);
    const auto [status, output] = command(args);
    EXPECT_EQ(output.find("Codex 配置已由其他工具修改"), std::string::npos) << output;
    EXPECT_EQ(support::readFile(config().BackupPath), backup);
  }
}

// --keep-changes keeps an entry of the assistant's name that another program edited. A connect
// then refuses with the old sentence, names the entry and the one confirmed way past it, and
// after it connects.
TEST_F(WaysOut, AKeptEditedEntryHasAConfirmedWayForward) {
  support::TlsUpstream line(
      [](const support::UpstreamRequest&) { return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})"); },
      support::linePort(common::settings::MainlandLine));
  patched();
  std::string text = support::readFile(config().Path);
  text.replace(text.find("model_provider = 'orvane_assistant'"), 35, "model_provider = 'other_tool'");
  text.replace(text.find("wire_api = 'responses'"), 22, "wire_api = 'chat'");
  support::writeFile(config().Path, text + "\n[model_providers.other_tool]\nname = 'Other'\n");
  ASSERT_EQ(command({"restore", "--keep-changes", "--yes"}).first, 0);
  const std::string kept = support::readFile(config().Path);
  ASSERT_NE(kept.find("wire_api = 'chat'"), std::string::npos) << kept;

  const std::vector<std::string> connect{"connect", "--line", "mainland", "--model", "gpt-x"};
  const std::string token = "sk-orv-0123456789";
  auto [status, output] = command(connect, {}, token);
  EXPECT_EQ(status, 1) << output;
  EXPECT_TRUE(output.starts_with(std::string(codex::errConfigChanged) + "\n")) << output;
  EXPECT_NE(output.find("[model_providers.orvane_assistant] 条目已被其他程序改动"), std::string::npos) << output;
  EXPECT_NE(output.find("orvane-assistant repair entry"), std::string::npos) << output;
  std::tie(status, output) = command({"status"});
  EXPECT_NE(output.find("orvane-assistant repair entry"), std::string::npos) << output;
  EXPECT_EQ(support::readFile(config().Path), kept);

  // Nothing without the user's word; with it, the file is kept first.
  EXPECT_EQ(command({"repair", "entry"}).first, 1);
  EXPECT_EQ(support::readFile(config().Path), kept);
  std::tie(status, output) = command({"repair", "entry", "--yes"});
  ASSERT_EQ(status, 0) << output;
  const auto at = output.find(assistantDir() + "/codex-kept/");
  ASSERT_NE(at, std::string::npos) << output;
  const std::string folder = output.substr(at, output.find("。", at) - at);
  EXPECT_EQ(support::readFile(folder + "/config.toml"), kept);

  Child c("/bin/sh", {"-c", "exec \"$0\" connect --line mainland --model gpt-x 2>&1", ORVANE_SCRIPTED_ASSISTANT}, env());
  c.write(token);
  c.closeInput();
  EXPECT_TRUE(c.readUntil("已连接：", 30s)) << testing::PrintToString(c.seen());
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_NE(support::readFile(config().Path).find("wire_api = 'responses'"), std::string::npos);
}

// Commands typed at a terminal while the window runs are handed to it: each is carried out there,
// the window shows it, and the terminal gets its text and status.
TEST_F(WaysOut, CommandsAtATerminalAreCarriedOutByTheRunningWindow) {
  support::TlsUpstream line(
      [](const support::UpstreamRequest&) { return support::replyWith(200, R"({"data":[{"id":"gpt-x"}]})"); },
      support::linePort(common::settings::MainlandLine));
  std::filesystem::create_directories(codexHome());
  support::writeFile(config().Path, usersFile);
  auto window = start();
  ASSERT_TRUE(window->readUntil("run "));
  window->write("action 1 0\tsk-orv-0123456789\tgpt-x\t");
  ASSERT_TRUE(window->readUntil("update 10", 30s));

  auto [status, output] = command({"restore", "--yes"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, std::string(common::wording::restored) + "\n");
  EXPECT_EQ(support::readFile(config().Path), usersFile);
  EXPECT_EQ(window->readUntil("update 00000 ", 10s), "update 00000 " + std::string(common::wording::restored));

  // Connect with the saved token and disconnect, as the window's own buttons would.
  std::tie(status, output) = command({"connect", "--line", "mainland", "--model", "gpt-x"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(support::readFile(config().Path).find("orvane_assistant"), std::string::npos);
  EXPECT_TRUE(window->readUntil("update 10000 已连接", 10s));
  std::tie(status, output) = command({"disconnect"});
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(window->readUntil("update 00000 已断开", 10s));
  quit(*window);
}

}  // namespace
