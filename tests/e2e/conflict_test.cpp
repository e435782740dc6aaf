// Another program switches Codex to its own provider while the assistant is connected: the
// assistant shows what changed, and either way out leads back to a working connection, through
// the real program and the real Codex CLI.
#include "common/changes.h"
#include "common/wording.h"
#include "e2e/assistant.h"

namespace e2e {
namespace {

constexpr const char* UsersFile = R"(# mine
model = "o3"
approval_policy = "on-request"

[mcp_servers.docs]
command = "npx"
)";

// The refusal, word for word as it has always been.
const std::string changed = "Codex 配置已由其他工具修改。请保留当前文件，并根据连接助手备份手动合并后重试。";
namespace words = common::wording;
// The provider switched: the row of the dialog, of the terminal's table and of the check's finding.
const common::SettingChange switchedSetting{"model_provider",
                                            {},
                                            {common::Shown::Kind::value, "'orvane_assistant'"},
                                            {common::Shown::Kind::value, "'other_tool'"},
                                            true};
const std::vector<std::string> switchedCells{"model_provider", std::string(words::notSet), "'orvane_assistant'",
                                             "'other_tool'" + std::string(words::changedMark)};
const std::string switchedRow = "model_provider：" + std::string(words::originalHead) + " " + std::string(words::notSet) +
                                "；" + std::string(words::appliedHead) + " 'orvane_assistant'；" +
                                std::string(words::nowHead) + " 'other_tool'" + std::string(words::changedMark);

// Whether a line of `output`, cut at runs of two spaces or more, is `cells`: a row of the
// terminal's table.
bool showsRow(const std::string& output, const std::vector<std::string>& cells) {
  for (std::size_t at = 0; at < output.size();) {
    const auto end = std::min(output.find('\n', at), output.size());
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    std::vector<std::string> found;
    for (std::size_t from = line.find_first_not_of(' '); from != std::string::npos;) {
      const auto gap = std::min(line.find("  ", from), line.size());
      found.push_back(line.substr(from, gap - from));
      from = line.find_first_not_of(' ', gap);
    }
    if (found == cells) return true;
  }
  return false;
}

class AnotherProgram : public Machine {
 protected:
  std::string configPath() const { return codexHome() + "/config.toml"; }
  std::string backupPath() const { return assistantDir() + "/codex-backup.json"; }

  // Connected by the window's start (the scripted native side), then the other program's
  // switch: the tick disconnects and opens the dialog with the three values.
  void switchWhileConnected() {
    Line line([](const support::UpstreamRequest&) { return answerStream("unused"); });
    std::filesystem::create_directories(codexHome());
    support::writeFile(configPath(), UsersFile);
    auto window = std::make_unique<support::Child>(ORVANE_SCRIPTED_ASSISTANT, std::vector<std::string>{}, env());
    ASSERT_EQ(window->readUntil("update 10011 ", 30s), "update 10011 已连接。选择项目并启动 Codex；已有会话请重启。");
    std::string text = support::readFile(configPath());
    text.replace(text.find("model_provider = 'orvane_assistant'"), 35, "model_provider = 'other_tool'");
    support::writeFile(configPath(),
                       text + "\n[model_providers.other_tool]\nname = \"Other\"\nbase_url = \"https://other.example/v1\"\n");
    EXPECT_EQ(window->readUntil("update ", 30s), "update 00100 " + changed);
    const auto dialog = window->readUntil("conflict ", 30s);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->find(LocalKey), std::string::npos);
    // The scripted window prints the text on one line, its line breaks as " / ".
    std::string shown = dialog->substr(std::string("conflict ").size());
    for (auto at = shown.find(" / "); at != std::string::npos; at = shown.find(" / ", at)) shown.replace(at, 3, "\n");
    const auto conflict = common::DecodeConflict(shown);
    ASSERT_TRUE(conflict) << *dialog;
    EXPECT_EQ(conflict->changes.settings.front(), switchedSetting);
    EXPECT_EQ(conflict->kept, assistantDir() + "/codex-kept");
    window->write("action 9 0\t\t\t");
    EXPECT_TRUE(window->readUntil("stopped"));
    EXPECT_EQ(window->wait(), 0);
  }

  Outcome assistant(const std::vector<std::string>& args) const { return runProgram(ORVANE_E2E_ASSISTANT, args, env()); }

  // `connect` in the foreground with the token on standard input, one real turn of `codex exec`,
  // then the quit.
  void connectAndTakeATurn() {
    Line line([](const support::UpstreamRequest&) { return answerStream("again through the relay"); });
    support::Child connect("/bin/sh", {"-c", "exec \"$0\" connect 2>&1", ORVANE_E2E_ASSISTANT}, env());
    connect.write(Token);
    connect.closeInput();
    const auto connected = connect.readUntil("已连接：", 30s);
    ASSERT_TRUE(connected) << "connect did not succeed";
    const Outcome turn = codexExec("请回答");
    EXPECT_EQ(turn.status, 0) << turn.output;
    EXPECT_NE(turn.output.find("again through the relay"), std::string::npos) << turn.output;
    EXPECT_FALSE(line.responseCalls().empty());
    connect.signal(SIGTERM);
    EXPECT_EQ(connect.wait(), 0);
  }

  // The one folder of kept versions, readable: the switched file, the old backup, the user's file.
  void expectKeptCopies() const {
    std::vector<std::filesystem::path> folders;
    for (const auto& e : std::filesystem::directory_iterator(assistantDir() + "/codex-kept")) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(support::mode(folders[0]), 0700u);
    EXPECT_NE(support::readFile(folders[0] / "config.toml").find("model_provider = 'other_tool'"), std::string::npos);
    EXPECT_NE(support::readFile(folders[0] / "codex-backup.json").find("\"Phase\":\"active\""), std::string::npos);
    EXPECT_EQ(support::readFile(folders[0] / "original.toml"), UsersFile);
  }
};

TEST_F(AnotherProgram, TheRefusalsShowWhatChangedAndAWrongChoiceChangesNothing) {
  switchWhileConnected();
  const std::string file = support::readFile(configPath()), backup = support::readFile(backupPath());

  const Outcome restore = assistant({"restore", "--yes"});
  EXPECT_EQ(restore.status, 1);
  EXPECT_TRUE(restore.output.starts_with(changed + "\n")) << restore.output;
  EXPECT_TRUE(showsRow(restore.output, switchedCells)) << restore.output;
  EXPECT_NE(restore.output.find("restore --keep-changes --yes"), std::string::npos) << restore.output;
  EXPECT_EQ(restore.output.find(LocalKey), std::string::npos);

  const Outcome status = assistant({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(showsRow(status.output, switchedCells)) << status.output;

  const Outcome doctor = assistant({"doctor"});
  EXPECT_NE(doctor.output.find(switchedRow), std::string::npos) << doctor.output;
  EXPECT_NE(doctor.output.find(assistantDir() + "/codex-kept"), std::string::npos) << doctor.output;

  EXPECT_EQ(assistant({"restore", "--keep-changes", "--original", "--yes"}).status, 2);
  EXPECT_EQ(assistant({"restore", "--keep-changes"}).status, 1);  // no terminal to confirm on
  EXPECT_EQ(support::readFile(configPath()), file);
  EXPECT_EQ(support::readFile(backupPath()), backup);
  EXPECT_FALSE(std::filesystem::exists(assistantDir() + "/codex-kept"));
}

TEST_F(AnotherProgram, KeepingTheChangesLeavesTheOtherProviderAndConnectsAgain) {
  switchWhileConnected();
  const Outcome kept = assistant({"restore", "--keep-changes", "--yes"});
  ASSERT_EQ(kept.status, 0) << kept.output;
  EXPECT_NE(kept.output.find("替换前的文件已另存到 " + assistantDir() + "/codex-kept/"), std::string::npos) << kept.output;
  const std::string file = support::readFile(configPath());
  EXPECT_NE(file.find("model_provider = 'other_tool'"), std::string::npos) << file;
  EXPECT_NE(file.find("model = 'o3'"), std::string::npos) << file;
  EXPECT_NE(file.find("approval_policy = 'on-request'"), std::string::npos) << file;
  EXPECT_NE(file.find("[mcp_servers.docs]"), std::string::npos) << file;
  EXPECT_NE(file.find("[model_providers.other_tool]"), std::string::npos) << file;
  EXPECT_EQ(file.find("orvane_assistant"), std::string::npos) << file;
  EXPECT_FALSE(std::filesystem::exists(backupPath()));
  expectKeptCopies();
  connectAndTakeATurn();
}

TEST_F(AnotherProgram, RestoringTheOriginalGivesBackTheUsersModelAndConnectsAgain) {
  switchWhileConnected();
  const Outcome original = assistant({"restore", "--original", "--yes"});
  ASSERT_EQ(original.status, 0) << original.output;
  const std::string file = support::readFile(configPath());
  EXPECT_NE(file.find("model = 'o3'"), std::string::npos) << file;
  EXPECT_EQ(file.find("model_provider ="), std::string::npos) << file;
  EXPECT_NE(file.find("approval_policy = 'on-request'"), std::string::npos) << file;
  EXPECT_EQ(file.find("orvane_assistant"), std::string::npos) << file;
  EXPECT_FALSE(std::filesystem::exists(backupPath()));
  expectKeptCopies();
  connectAndTakeATurn();
}

}  // namespace
}  // namespace e2e
