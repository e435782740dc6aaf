// Codex's environment file: the assistant's lines added and taken back out, and what of the
// user's stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "codex/bypassed.h"
#include "codex/config.h"
#include "codex/config_fixture.h"
#include "codex/env.h"
#include "support/temp_dir.h"

namespace {

using codex_test::message;

// The exact block Apply must append: a comment, then the variable in both spellings. ${NO_PROXY}
// is literal text in the file; C++ expands nothing here.
const std::string ours =
    "# Orvane 连接助手：让 Codex 直连本机中转，不经过代理（恢复原配置时移除）\n"
    "NO_PROXY=127.0.0.1,localhost,::1,${NO_PROXY}\n"
    "no_proxy=127.0.0.1,localhost,::1,${no_proxy}\n";

using State = std::optional<std::string>;  // the file's content; nullopt: absent

// A Codex home and an assistant directory in a fresh temporary directory.
struct DotenvHome {
  // With nullopt not even the codex directory is made, so Apply has to create it; an empty string
  // gives a file of zero bytes, which is a different state.
  explicit DotenvHome(const State& content = std::nullopt) {
    if (content) write(*content);
  }
  void write(const std::string& content) const {
    std::filesystem::create_directories(dir / "codex");
    support::writeFile(env.Path, content);
  }
  // Absent and empty stay apart: a Restore that left an empty file where there was none would fail
  // the comparison.
  State state() const { return support::exists(env.Path) ? State(support::readFile(env.Path)) : std::nullopt; }
  bool hasRecord() const { return support::exists(env.BackupPath); }

  // Must stay declared before env, whose initialiser builds both paths from it; members are
  // initialised in declaration order.
  support::TempDir dir;
  codex::Env env{dir / "codex/.env", dir / "assistant/codex-env-backup.json"};
};

TEST(Env, ApplyAppendsTheLinesAndRestoreGivesTheFileBackByteForByte) {
  const struct {
    const char* name;
    State original;
    std::string applied;
  } cases[] = {
      {"no file", std::nullopt, ours},
      {"empty file", "", ours},
      {"final line feed", "OPENAI_ORG=me\n# mine\n", "OPENAI_ORG=me\n# mine\n" + ours},
      {"no final line feed", "OPENAI_ORG=me", "OPENAI_ORG=me\n" + ours},
      {"the user's own NO_PROXY, CRLF", "NO_PROXY=corp.example\r\n", "NO_PROXY=corp.example\r\n" + ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DotenvHome home(c.original);
    ASSERT_EQ(message(home.env.Apply()), "success");
    EXPECT_EQ(home.state(), c.applied);
    EXPECT_EQ(support::mode(home.env.Path), 0600u);
    EXPECT_EQ(codex_test::bypassed(home.env), true);

    // A second connect finds the lines in place and changes nothing.
    const std::string record = support::readFile(home.env.BackupPath);
    ASSERT_EQ(message(home.env.Apply()), "success");
    EXPECT_EQ(home.state(), c.applied);
    // If the second Apply recorded the patched text as the original, the Restore below would bring
    // back the assistant's lines.
    EXPECT_EQ(support::readFile(home.env.BackupPath), record);

    ASSERT_EQ(message(home.env.Restore()), "success");
    // For "OPENAI_ORG=me" Apply had to add a line feed before its block, so Restore must remove
    // that byte as well; for "no file" the file itself must go.
    EXPECT_EQ(home.state(), c.original);
    EXPECT_FALSE(home.hasRecord());
    EXPECT_EQ(codex_test::bypassed(home.env), false);
  }
}

TEST(Env, TheRecordIsACompactObjectForTheCleanedPath) {
  DotenvHome home("OPENAI_ORG=me");
  // The "./" makes this path differ from the one expected in the record, so the test fails if
  // Apply stores the path as given.
  home.env.Path = home.dir / "codex/./.env";
  ASSERT_TRUE(home.env.Apply());
  const codex::envRecord expected{home.dir / "codex/.env", true, "OPENAI_ORG=me", "OPENAI_ORG=me\n" + ours};
  EXPECT_EQ(support::readFile(home.env.BackupPath), common::Marshal(expected));
  EXPECT_EQ(support::mode(home.env.BackupPath), 0600u);
}

// What the user made of the file while the lines were in place stays; only the assistant's
// lines go, and a second Restore finds nothing left to do.
TEST(Env, RestoreKeepsTheUsersEditsAndTakesOutOnlyOurLines) {
  const std::string user = "OPENAI_ORG=me\n";
  // The search is case-sensitive and stops at the upper-case line, so this drops only the comment
  // and keeps both variable lines.
  const std::string noProxyLines = ours.substr(ours.find("NO_PROXY="));
  const struct {
    const char* name;
    State edited;
    // Neither recorded text can simply be written back: in the first row the original says "me"
    // and the applied text lacks EXTRA, while the result must hold "you" and EXTRA.
    State restored;
  } cases[] = {
      {"a line changed and one added after ours", "OPENAI_ORG=you\n" + ours + "EXTRA=1\n", "OPENAI_ORG=you\nEXTRA=1\n"},
      {"our comment line deleted", user + noProxyLines, user},
      {"our lines moved above the user's", ours + user, user},
      {"our lines deleted by the user", "OPENAI_ORG=you\n", "OPENAI_ORG=you\n"},
      {"the file deleted", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DotenvHome home(user);
    ASSERT_TRUE(home.env.Apply());
    if (c.edited) {
      home.write(*c.edited);
    } else {
      std::filesystem::remove(home.env.Path);
    }
    ASSERT_EQ(message(home.env.Restore()), "success");
    EXPECT_EQ(home.state(), c.restored);
    EXPECT_FALSE(home.hasRecord());
    // The first Restore removed the record, so this one runs without it and must still succeed and
    // leave the file alone.
    ASSERT_EQ(message(home.env.Restore()), "success");
    EXPECT_EQ(home.state(), c.restored);
  }
}

// Lines in place without a record (the record was removed by hand): Apply leaves the file alone
// but records how to take them back out.
TEST(Env, LinesWithoutARecordGetOne) {
  const DotenvHome home("OPENAI_ORG=me\n" + ours);
  ASSERT_EQ(message(home.env.Apply()), "success");
  EXPECT_EQ(home.state(), "OPENAI_ORG=me\n" + ours);
  ASSERT_EQ(message(home.env.Restore()), "success");
  // The line feed after "me" stays: with the lines already there, nothing tells whether it came
  // from the user or from an earlier Apply.
  EXPECT_EQ(home.state(), "OPENAI_ORG=me\n");
}

TEST(Env, AnEntryThatIsNotARegularFileIsNeverTouched) {
  const std::string readMessage = "读取 Codex 环境文件（.env）失败，请检查文件权限与文件类型。";
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "symbolic link" : "directory");
    const DotenvHome home;
    std::filesystem::create_directories(home.dir / "codex");
    if (link) {
      support::writeFile(home.dir / "elsewhere", "SECRET=1\n");
      std::filesystem::create_symlink(home.dir / "elsewhere", home.env.Path);
    } else {
      std::filesystem::create_directory(home.env.Path);
    }
    EXPECT_EQ(message(home.env.Apply()), readMessage);
    // Asserted rather than expected, because the next line reads error(), which needs a result
    // that failed.
    ASSERT_FALSE(codex_test::bypassed(home.env));
    EXPECT_EQ(codex_test::bypassed(home.env).error().Message(), readMessage);
    EXPECT_FALSE(home.hasRecord());
    // In the directory case "elsewhere" was never made, and readFile is expected to give an empty
    // string for it.
    EXPECT_EQ(support::readFile(home.dir / "elsewhere"), link ? "SECRET=1\n" : "");
    // is_symlink looks at the entry itself, so a link replaced by a regular file would show here
    // even with its target unchanged.
    EXPECT_EQ(std::filesystem::is_symlink(home.env.Path), link);
  }
}

TEST(Env, ARecordThatDoesNotFitIsKeptForAPerson) {
  const std::string check = ".env 备份需要人工检查，请保留备份文件。";
  const struct {
    const char* name;
    codex::envRecord record;
  } cases[] = {
      {"another Codex home", {"/elsewhere/.env", true, "A=1\n", "A=1\n" + ours}},
      {"nothing applied", {"", false, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DotenvHome home("A=1\n");
    auto record = c.record;
    // An empty path in a row means this home's own, known only once the temporary directory
    // exists. That record then names the right file, so its refusal must come from the rest of its
    // content.
    if (record.Path.empty()) record.Path = codex::cleanPath(home.env.Path);
    std::filesystem::create_directories(home.dir / "assistant");
    support::writeFile(home.env.BackupPath, common::Marshal(record));
    EXPECT_EQ(message(home.env.Apply()), check);
    EXPECT_EQ(message(home.env.Restore()), check);
    // The refusal must leave both files in place, whichever of the two calls made it.
    EXPECT_EQ(home.state(), "A=1\n");
    EXPECT_TRUE(home.hasRecord());
  }
}

}  // namespace
