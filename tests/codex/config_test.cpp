/*
 * Checks how Codex's configuration is patched, verified and given back, with real files and a
 * backup that links the operations. Apply records the user's file in the backup and writes the
 * patch; Verify accepts the patched file, folds in outside edits that leave the assistant's
 * routing alone, and refuses others; Restore uses the backup to bring the user's settings back and
 * then removes it. Fault hooks break single file steps to show what is left on disk and that a
 * later call can carry on from there.
 */
#include "codex/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "codex/toml.h"

#include "codex/config_fixture.h"
#include "support/fault.h"

namespace {

using codex_test::baseURL;
using codex_test::ConfigTest;
using codex_test::localKey;
using codex_test::changed;
using codex_test::message;
using codex_test::replace;
using support::FaultGuard;

// One message for whatever cannot be parsed or patched as TOML.
const std::string format(codex::errConfigFormat);
// Apply and Restore word the same read failure differently, so each has its own constant.
const std::string readFailedApply = "读取 Codex 配置失败，请检查文件权限与文件类型。";
const std::string readFailedRestore = "读取 Codex 配置失败，请检查文件权限。";
const std::string backupNeedsCheck(codex::errBackupDamaged);

// The exact bytes for a home without a file: keys in alphabetical order within each table, plain
// values before the tables. The relay's address stands twice, at the top level and in the provider
// table.
const std::string patchedFresh =
    "model = 'gpt-5.6-terra'\n"
    "model_provider = 'orvane_assistant'\n"
    "model_reasoning_effort = 'high'\n"
    "openai_base_url = 'http://127.0.0.1:17861/v1'\n"
    "\n"
    "[model_providers]\n"
    "[model_providers.orvane_assistant]\n"
    "base_url = 'http://127.0.0.1:17861/v1'\n"
    "experimental_bearer_token = 'k3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk'\n"
    "name = 'Orvane 连接助手'\n"
    "requires_openai_auth = false\n"
    "supports_websockets = false\n"
    "wire_api = 'responses'\n";

// Holds what a patch has to deal with: a model to replace, a selected profile to take out, and a
// setting, a profile table and a second provider to keep. The comments and double quotes tell
// restored bytes from a rewrite.
const std::string userConfig =
    "# my Codex settings\n"
    "model = \"o3\"   # the old favourite\n"
    "profile = \"deep\"\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[profiles.deep]\n"
    "model = \"gpt-5.1-codex-max\"\n"
    "\n"
    "[model_providers.azure]\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n";

TEST_F(ConfigTest, FirstApplyWithoutAFileWritesTheExactLayoutAndAnActiveBackup) {
  ASSERT_EQ(message(apply()), "success");
  EXPECT_EQ(file(), patchedFresh);
  EXPECT_EQ(support::mode(config.Path), 0600u);
  // The missing Codex home is created too, open to its owner alone.
  EXPECT_EQ(support::mode(dir / "codex"), 0700u);
  // The backup is compared as text because later runs must be able to read it. Null for Original,
  // together with Existed false, records that there was no file; Applied holds the patched bytes
  // in Base64.
  EXPECT_EQ(support::readFile(config.BackupPath),
            "{\"Path\":\"" + config.Path + "\",\"Existed\":false,\"Original\":null,\"Initial\":null,\"Applied\":\"" +
                common::Base64Encode(patchedFresh) + "\",\"Previous\":null,\"Phase\":\"active\"}");
  EXPECT_EQ(support::mode(config.BackupPath), 0600u);
  EXPECT_EQ(message(config.Verify()), "success");

  ASSERT_EQ(message(config.Restore()), "success");
  // With no original to write back, restoring means removing the file.
  EXPECT_FALSE(fileExists());
  EXPECT_FALSE(backupExists());
}

TEST_F(ConfigTest, ApplyKeepsTheUsersSettingsAndRestoreGivesBackTheExactBytes) {
  writeConfig(userConfig);
  ASSERT_EQ(message(apply()), "success");
  auto patched = toml::parse(file());
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched["model"].value_or(std::string()), "gpt-5.6-terra");
  EXPECT_EQ(patched["approval_policy"].value_or(std::string()), "on-request");
  EXPECT_EQ(patched["profiles"]["deep"]["model"].value_or(std::string()), "gpt-5.1-codex-max");
  EXPECT_EQ(patched["model_providers"]["azure"]["name"].value_or(std::string()), "Azure");
  EXPECT_EQ(patched["model_providers"]["orvane_assistant"]["experimental_bearer_token"].value_or(std::string()), localKey);
  // The profile selection is taken out, while the profile's own table stays as checked above.
  EXPECT_FALSE(patched.table().contains("profile"));

  ASSERT_EQ(message(config.Restore()), "success");
  // Nobody edited the patched file, so the original comes back byte for byte, comments included.
  EXPECT_EQ(file(), userConfig);
  EXPECT_FALSE(backupExists());
}

TEST_F(ConfigTest, SecondApplyKeepsTheFirstOriginal) {
  writeConfig(userConfig);
  ASSERT_TRUE(apply("gpt-a"));
  // The second Apply finds the assistant's own patch. Taking that as the original would lose the
  // user's file, so the backup has to keep the first one.
  ASSERT_TRUE(apply("gpt-b"));
  const auto s = backup();
  EXPECT_EQ(s.Original, userConfig);
  EXPECT_EQ(s.Initial, userConfig);
  EXPECT_EQ(s.Phase, "active");
  // Previous is empty again once an Apply has finished.
  EXPECT_EQ(s.Previous, std::nullopt);
  EXPECT_EQ(toml::parse(file())["model"].value_or(std::string()), "gpt-b");
  ASSERT_TRUE(config.Restore());
  EXPECT_EQ(file(), userConfig);
}

TEST_F(ConfigTest, AnEmptyOriginalComesBackAsAnEmptyFile) {
  // An empty file is not a missing one: the backup has to keep them apart, or Restore would delete
  // it.
  writeConfig("");
  ASSERT_TRUE(apply());
  ASSERT_TRUE(config.Restore());
  EXPECT_TRUE(fileExists());
  EXPECT_EQ(file(), "");
}

TEST_F(ConfigTest, WithoutABackupRestoreDoesNothingAndVerifyAsksForAConnect) {
  writeConfig(userConfig);
  // Without a backup there is nothing to undo, and that counts as success; the file is left as
  // found.
  EXPECT_EQ(message(config.Restore()), "success");
  EXPECT_EQ(file(), userConfig);
  EXPECT_EQ(message(config.Verify()), "请点击连接以完成首次配置。");
  EXPECT_FALSE(backupExists());
}

// Entries that are not regular files are never read, replaced or removed.
TEST_F(ConfigTest, NonRegularConfigPathIsRefusedAndLeftAlone) {
  // The makers take no captures, so they fit plain function pointers; the link's target is handed
  // in and the other two ignore it.
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& target);
  };
  // Each kind could do harm if it were treated as a file: a link leads to a file elsewhere, and
  // opening a pipe to read it can block until somebody writes.
  const Case cases[] = {
      {"symbolic link", [](const std::string& p, const std::string& t) { ASSERT_EQ(::symlink(t.c_str(), p.c_str()), 0); }},
      {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir tmp;
    codex::Config cfg{tmp / "codex/config.toml", tmp / "assistant/codex-backup.json"};
    std::filesystem::create_directories(tmp / "codex");
    support::writeFile(tmp / "target.toml", userConfig);

    // Without a backup Apply refuses; with one (from an earlier patch) all three refuse.
    c.make(cfg.Path, tmp / "target.toml");
    // Refused before the backup is written, so the next check finds none.
    EXPECT_EQ(message(cfg.Apply(baseURL, localKey, "m")), readFailedApply);
    EXPECT_FALSE(support::exists(cfg.BackupPath));

    // Removes the entry itself; for the link, the target stays.
    std::filesystem::remove(cfg.Path);
    ASSERT_TRUE(cfg.Apply(baseURL, localKey, "m"));
    const std::string backupBefore = support::readFile(cfg.BackupPath);
    // Puts the odd entry where the patched file was, so that the three operations now meet it with
    // a valid backup.
    std::filesystem::remove(cfg.Path);
    c.make(cfg.Path, tmp / "target.toml");
    EXPECT_EQ(message(cfg.Apply(baseURL, localKey, "m")), readFailedApply);
    EXPECT_EQ(message(cfg.Restore()), readFailedRestore);
    // Verify does not report a read failure here: what it finds is not the patched file, and that
    // counts as a change.
    EXPECT_EQ(message(cfg.Verify()), changed);
    // The link was not followed for writing, and the backup is as it was, so nothing is lost for a
    // later restore.
    EXPECT_EQ(support::readFile(tmp / "target.toml"), userConfig);
    EXPECT_EQ(support::readFile(cfg.BackupPath), backupBefore);
    EXPECT_TRUE(support::exists(cfg.Path));
  }
}

TEST_F(ConfigTest, FilesThatAreNotPatchableTomlAreRefusedWithoutWriting) {
  // The first row is valid TOML, but its providers value is a number, so no table can be added
  // below it. The other rows have to fail in the parser, those with stray bytes and brackets
  // included, without ending the process.
  const std::pair<const char*, const char*> cases[] = {
      {"providers not a table", "model_providers = 1\n"},
      {"syntax error", "model = \n"},
      {"duplicate key", "a = 1\na = 2\n"},
      {"table defined twice", "[t]\n[t]\n"},
      {"invalid UTF-8", "a = \"\xff\"\n"},
      {"bracket run the reader once asserted on", "[[[\n"},
      {"non-ASCII where white space may stand", "a = \xd1\xa0\n"},
      {"non-ASCII after a value", "a = \"x\" \xc2\xa9\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    writeConfig(content);
    EXPECT_EQ(message(apply()), format);
    EXPECT_EQ(file(), content);
    // The content is checked before anything is saved: a backup here would record a patch that was
    // never made.
    EXPECT_FALSE(backupExists());
  }
}

TEST_F(ConfigTest, AnOwnProviderEntryWithoutABackupIsNotOverwritten) {
  const std::string content = "[model_providers.orvane_assistant]\nname = \"someone's\"\n";
  writeConfig(content);
  // Without a backup the assistant cannot tell whether the entry is its own, so it reports a
  // change and leaves the text alone.
  EXPECT_EQ(message(apply()), changed);
  EXPECT_EQ(file(), content);
  EXPECT_FALSE(backupExists());
}

// A Codex home that holds the user's file, patched once: where every outside-change case starts.
struct patchedHome {
  support::TempDir tmp;
  codex::Config cfg{tmp / "codex/config.toml", tmp / "assistant/codex-backup.json"};
  // The configuration needs the Codex folder before the first write here; Apply then makes the
  // backup that the cases work against.
  patchedHome() {
    std::filesystem::create_directories(tmp / "codex");
    support::writeFile(cfg.Path, userConfig);
    EXPECT_TRUE(cfg.Apply(baseURL, localKey, "gpt-5.6-terra"));
  }
};

TEST_F(ConfigTest, HarmlessOutsideEditIsFoldedInAndSurvivesRestore) {
  writeConfig(userConfig);
  ASSERT_TRUE(apply());
  const std::string edited = file() + "\n[mcp_servers.docs]\ncommand = \"npx\"\n";
  // The plain key goes to the front because at the end it would belong to the last table. One edit
  // so covers both a top-level value and a new table.
  support::writeFile(config.Path, "top_level_added = true\n" + edited);

  ASSERT_EQ(message(config.Verify()), "success");
  const auto s = backup();
  // Folding updates two records: Applied becomes the file as it stands now, and Original gains the
  // outside additions without the assistant's values. Initial keeps the user's first file.
  EXPECT_EQ(s.Applied, "top_level_added = true\n" + edited);
  EXPECT_EQ(s.Initial, userConfig);
  auto original = toml::parse(s.Original.value_or(std::string()));
  ASSERT_TRUE(original);
  EXPECT_EQ(original["model"].value_or(std::string()), "o3");
  EXPECT_EQ(original["profile"].value_or(std::string()), "deep");
  EXPECT_TRUE(original["top_level_added"].value_or(false));
  // The assistant's provider must not slip into the original, or Restore would put it back.
  EXPECT_FALSE(original["model_providers"]["orvane_assistant"]);
  // A second look finds the file in a known state: nothing to merge, nothing written.
  const auto backupText = support::readFile(config.BackupPath);
  ASSERT_TRUE(config.Verify());
  EXPECT_EQ(support::readFile(config.BackupPath), backupText);

  // The result is compared by value from here on: the original was merged and written anew, so its
  // layout is no longer the user's.
  ASSERT_TRUE(config.Restore());
  auto restored = toml::parse(file());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored["model"].value_or(std::string()), "o3");
  EXPECT_EQ(restored["profile"].value_or(std::string()), "deep");
  EXPECT_EQ(restored["mcp_servers"]["docs"]["command"].value_or(std::string()), "npx");
  EXPECT_TRUE(restored["top_level_added"].value_or(false));
  EXPECT_EQ(restored["model_providers"]["azure"]["name"].value_or(std::string()), "Azure");
  EXPECT_FALSE(restored["model_providers"]["orvane_assistant"]);
  EXPECT_FALSE(restored["model_provider"]);
}

// What Codex writes when the user takes its new-model offer or picks with /model: the model, its
// reasoning effort and a notice table. Folded in: Codex still goes through the relay. Restore
// gives back the user's own model and effort, and keeps what Codex added for itself.
TEST_F(ConfigTest, ModelChoicesMadeInCodexAreFoldedAndRestoreGivesBackTheUsersModel) {
  // The key contains a dot and so needs its quotes; without them it would name nested tables.
  const std::string notice = "\n[notice.model_migrations]\n\"gpt-5.6-terra\" = \"gpt-7-codex\"\n";
  // The edits touch the model, the effort and unrelated tables in several mixtures, removals
  // included. None changes the provider or the relay's address, which is why each has to be
  // accepted.
  const std::pair<const char*, std::function<std::string(const std::string&)>> cases[] = {
      {"new-model offer taken",
       [&](const std::string& p) {
         // Double quotes in the new values show that the settings are compared and not their
         // spelling.
         return replace(replace(p, "'gpt-5.6-terra'", "\"gpt-7-codex\""), "model_reasoning_effort = 'high'",
                        "model_reasoning_effort = \"medium\"") +
                notice;
       }},
      {"offer declined", [&](const std::string& p) { return p + notice; }},
      {"effort changed", [&](const std::string& p) { return replace(p, "'high'", "'xhigh'"); }},
      {"model removed", [&](const std::string& p) { return replace(p, "model = 'gpt-5.6-terra'\n", ""); }},
      {"effort removed", [&](const std::string& p) { return replace(p, "model_reasoning_effort = 'high'\n", ""); }},
      {"model removed and [tui] added", [&](const std::string& p) {
         return replace(p, "model = 'gpt-5.6-terra'\n", "") + "\n[tui]\nnotifications = true\n";
       }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    // A fresh patched home for each row, so no edit builds on another.
    const patchedHome home;
    const codex::Config& cfg = home.cfg;
    const std::string edited = edit(support::readFile(cfg.Path));
    support::writeFile(cfg.Path, edited);

    ASSERT_EQ(message(cfg.Verify()), "success");
    EXPECT_EQ(support::readFile(cfg.Path), edited);  // nothing of Codex's choice is undone
    codex::snapshot s;
    ASSERT_TRUE(common::Unmarshal(support::readFile(cfg.BackupPath), s));
    // Recording the edited text as applied makes it a known state, which the second Verify then
    // accepts.
    EXPECT_EQ(s.Applied, edited);
    ASSERT_EQ(message(cfg.Verify()), "success");

    ASSERT_EQ(message(cfg.Restore()), "success");
    auto restored = toml::parse(support::readFile(cfg.Path));
    ASSERT_TRUE(restored);
    // The user's model returns whether Codex changed the assistant's value or removed it.
    EXPECT_EQ(restored["model"].value_or(std::string()), "o3");
    // The user's file had no effort, so neither the assistant's nor Codex's value may remain.
    EXPECT_FALSE(restored["model_reasoning_effort"]);
    EXPECT_EQ(restored["profile"].value_or(std::string()), "deep");
    EXPECT_FALSE(restored["model_provider"]);
    EXPECT_FALSE(restored["model_providers"]["orvane_assistant"]);
    EXPECT_EQ(restored["model_providers"]["azure"]["name"].value_or(std::string()), "Azure");
    // Checked just for the rows that added the table; in the others there is nothing to keep.
    if (edited.find("[notice.model_migrations]") != std::string::npos) {
      EXPECT_EQ(restored["notice"]["model_migrations"]["gpt-5.6-terra"].value_or(std::string()), "gpt-7-codex");
    }
    if (edited.find("[tui]") != std::string::npos) {
      EXPECT_TRUE(restored["tui"]["notifications"].value_or(false));
    }
  }
}

// A later connect with the model Codex chose keeps the effort Codex chose for it; a connect with
// another model writes the assistant's own.
TEST_F(ConfigTest, TheEffortChosenInCodexStaysWhileTheModelDoes) {
  writeConfig(userConfig);
  ASSERT_TRUE(apply());
  std::string edited = file();
  // Both lengths count the quotes: 15 bytes for the model and 6 for the effort.
  edited.replace(edited.find("'gpt-5.6-terra'"), 15, "'gpt-7-codex'");
  edited.replace(edited.find("'high'"), 6, "'low'");
  support::writeFile(config.Path, edited);
  // Folds the edit into the backup, so that the next Apply meets a known state.
  ASSERT_TRUE(config.Verify());
  // Turns a failed read into an empty value, which then fails the comparison and does not throw.
  EXPECT_EQ(config.Model().value_or(std::nullopt), "gpt-7-codex");

  // The requested model is the one in the file, so the effort beside it stays low. The call below
  // asks for another model and gets high again.
  ASSERT_TRUE(config.Apply(baseURL, localKey, "gpt-7-codex"));
  auto kept = toml::parse(file());
  EXPECT_EQ(kept["model_reasoning_effort"].value_or(std::string()), "low");
  ASSERT_TRUE(config.Apply(baseURL, localKey, "gpt-5.6-terra"));
  auto reset = toml::parse(file());
  EXPECT_EQ(reset["model_reasoning_effort"].value_or(std::string()), "high");
  EXPECT_EQ(config.Model().value_or(std::nullopt), "gpt-5.6-terra");
}

TEST_F(ConfigTest, OutsideEditToAFileThatDidNotExistMakesItExist) {
  ASSERT_TRUE(apply());
  // The user had no file, but this key is not the assistant's, so the backup has to change from no
  // original to one that holds the key.
  support::writeFile(config.Path, "added = 1\n" + file());
  ASSERT_TRUE(config.Verify());
  EXPECT_TRUE(backup().Existed);
  ASSERT_TRUE(config.Restore());
  // Just the outside key is left. Deleting the file, as for an untouched patch, would have lost
  // it.
  EXPECT_EQ(file(), "added = 1\n");
}

// Any change to what the assistant owns, or a deleted file, stops all three operations.
TEST_F(ConfigTest, ChangesTheBackupCannotAccountForStopEverything) {
  // Each edit gives the new file content, or nothing to delete the file.
  const std::pair<const char*, std::function<std::optional<std::string>(const std::string&)>> cases[] = {
      {"profile added", [&](const std::string& p) { return "profile = 'x'\n" + p; }},
      {"provider switched",
       [&](const std::string& p) { return replace(p, "model_provider = 'orvane_assistant'", "model_provider = 'openai'"); }},
      {"base URL pointed elsewhere",
       [&](const std::string& p) { return replace(p, "openai_base_url = 'http://127.0.0.1:17861/v1'", "openai_base_url = 'https://x'"); }},
      // A model chosen in Codex does not cover a change of where the calls go.
      {"model changed and provider switched",
       [&](const std::string& p) {
         // A new model alone would be folded in. With the provider switched in the same edit, the
         // whole edit is refused and no half of it is taken.
         return replace(replace(p, "'gpt-5.6-terra'", "'gpt-other'"), "model_provider = 'orvane_assistant'",
                        "model_provider = 'openai'");
       }},
      {"provider key changed", [&](const std::string& p) { return replace(p, "wire_api = 'responses'", "wire_api = 'chat'"); }},
      {"provider key added", [&](const std::string& p) { return replace(p, "wire_api", "env_key = 'X'\nwire_api"); }},
      {"providers table gone", [&](const std::string&) { return std::string("model = 'gpt-5.6-terra'\n"); }},
      {"not TOML any more", [&](const std::string& p) { return p + "[[[\n"; }},
      {"file deleted", [&](const std::string&) { return std::optional<std::string>(); }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    const patchedHome home;
    const codex::Config& cfg = home.cfg;
    // No value means that the row deletes the file.
    const auto edited = edit(support::readFile(cfg.Path));
    if (edited) {
      support::writeFile(cfg.Path, *edited);
    } else {
      std::filesystem::remove(cfg.Path);
    }
    // Compared again after the three calls: a refusal must not merge, advance or drop the backup.
    const std::string backupBefore = support::readFile(cfg.BackupPath);
    EXPECT_EQ(message(cfg.Verify()), changed);
    // Asks for the very model that was applied, so the refusal comes from the outside edit and not
    // from the request.
    EXPECT_EQ(message(cfg.Apply(baseURL, localKey, "gpt-5.6-terra")), changed);
    EXPECT_EQ(message(cfg.Restore()), changed);
    EXPECT_EQ(support::readFile(cfg.BackupPath), backupBefore);
    // The refused calls neither bring back a deleted file nor touch an edited one.
    EXPECT_EQ(support::exists(cfg.Path), edited.has_value());
    if (edited) {
      EXPECT_EQ(support::readFile(cfg.Path), *edited);
    }
  }
}

TEST_F(ConfigTest, InvalidBackupsNeedAManualCheck) {
  writeConfig(userConfig);
  ASSERT_TRUE(apply());
  // The rows start from a sound backup and spoil one thing each, so the refusal can be traced to
  // it.
  const auto good = backup();
  // An active patch without applied text is as unusable as an unknown phase, because there is
  // nothing to compare the file with. The nested row inserts its member right after the opening
  // brace, so the rest of the backup stays valid.
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"unknown phase", [&] { auto s = good; s.Phase = "done"; return common::Marshal(s); }},
      {"empty Applied", [&] { auto s = good; s.Applied = ""; return common::Marshal(s); }},
      {"absent Applied", [&] { auto s = good; s.Applied.reset(); return common::Marshal(s); }},
      {"not JSON", [] { return std::string("{\"Path\":"); }},
      {"wrong type", [&] { return std::string("{\"Path\":\"" + config.Path + "\",\"Existed\":\"yes\"}"); }},
      {"nested 200,000 levels", [&] { return common::Marshal(good).insert(1, "\"x\":" + std::string(200'000, '[') + std::string(200'000, ']') + ","); }},
  };
  const std::string patched = file();
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    support::writeFile(config.BackupPath, text());
    EXPECT_EQ(message(config.Apply(baseURL, localKey, "m")), backupNeedsCheck);
    EXPECT_EQ(message(config.Restore()), backupNeedsCheck);
    EXPECT_EQ(message(config.Verify()), backupNeedsCheck);
    // With no trustworthy record the patched file stays as it is, even for Restore.
    EXPECT_EQ(file(), patched);
  }
}

// A sound backup made while CODEX_HOME named another folder is no damage: every operation names the
// home it belongs to and changes nothing, here or there.
TEST_F(ConfigTest, ABackupOfAnotherCodexHomeNamesThatHome) {
  support::TempDir other;
  // Two homes share one backup path, as happens when the environment variable changes between
  // runs.
  const codex::Config there{other / "codex/config.toml", config.BackupPath};
  std::filesystem::create_directories(other / "codex");
  support::writeFile(there.Path, userConfig);
  ASSERT_TRUE(there.Apply(baseURL, localKey, "m"));
  const std::string theirs = support::readFile(there.Path), backupThere = support::readFile(config.BackupPath);
  writeConfig(userConfig);

  const std::string managesThere = "连接助手正在管理另一个 Codex 配置目录：" + (other / "codex") +
                                   "。请先用该目录恢复原配置（CODEX_HOME=" + (other / "codex") +
                                   " orvane-assistant restore），再使用当前目录。";
  // Resolve returns another result type, so its error is converted below to fit into the list with
  // the others.
  const auto resolved = config.Resolve(codex::Resolution::original);
  // The list is built before the loop starts, so the operations have run by the time the first
  // result is checked.
  for (const auto& r : {config.Apply(baseURL, localKey, "m"), config.Restore(), config.Verify(),
                        resolved ? common::Result<>() : std::unexpected(resolved.error())}) {
    ASSERT_FALSE(r);
    // The code lets a caller tell this case from a damaged backup without comparing texts.
    EXPECT_EQ(r.error().Code(), codex::codeOtherHome);
    EXPECT_EQ(r.error().Message(), managesThere);
  }
  // Three files are compared: this home's configuration, the other home's and the shared backup.
  EXPECT_EQ(file(), userConfig);
  EXPECT_EQ(support::readFile(there.Path), theirs);
  EXPECT_EQ(support::readFile(config.BackupPath), backupThere);
  // Restored there, the backup is gone and this home can be connected.
  ASSERT_TRUE(there.Restore());
  EXPECT_EQ(support::readFile(there.Path), userConfig);
  EXPECT_EQ(message(config.Apply(baseURL, localKey, "m")), "success");
}

TEST_F(ConfigTest, BackupPathIsComparedInCleanedForm) {
  // No folder named sub exists here, so the detour has to be taken out of the text itself; the
  // cleaned form is the plain configuration path.
  codex::Config messy{dir / "codex//./sub/../config.toml", config.BackupPath};
  writeConfig(userConfig);
  ASSERT_TRUE(messy.Apply(baseURL, localKey, "m"));
  // The backup stores the cleaned path. With the raw one, the check below would take the same file
  // for that of another home.
  EXPECT_EQ(backup().Path, config.Path);
  EXPECT_EQ(message(config.Verify()), "success");
}

// A connect that finds the patch in place, compared as settings, leaves the file alone: Codex's
// own layout of it, its mode and its inode (a replaced file gets a new one), so that the version
// Codex's own writes check stays valid. Restore still gives the user's file back.
TEST_F(ConfigTest, ApplyLeavesAFileThatAlreadyCarriesThePatch) {
  writeConfig(userConfig);
  ASSERT_TRUE(apply());
  // As Codex rewrites it for a setting of its own: double quotes, its own order, another mode.
  const auto parsed = toml::parse(file());
  ASSERT_TRUE(parsed);
  // Printing the parsed table gives the same settings in another layout.
  std::ostringstream codexLayout;
  codexLayout << parsed.table();
  const std::string relaid = codexLayout.str() + "\n";
  // Were the two texts equal, the test would prove nothing about comparing by value.
  ASSERT_NE(relaid, file());
  writeConfig(relaid);
  // A rewrite by the assistant would set 0600, so this mode shows whether the file was replaced.
  ASSERT_EQ(::chmod(config.Path.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(config.Path.c_str(), &before), 0);

  // Two passes for two paths: the first finds a text the backup does not know, the second finds
  // the one it has just recorded.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(message(apply()), "success");
    struct stat after {};
    ASSERT_EQ(::stat(config.Path.c_str(), &after), 0);
    EXPECT_EQ(file(), relaid);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(backup().Phase, "active");
    // The backup does follow the new layout, although the file itself is not written.
    EXPECT_EQ(backup().Applied.value_or(""), relaid);
  }
  ASSERT_EQ(message(config.Verify()), "success");
  // Another model is a change: written as ever.
  ASSERT_EQ(message(apply("gpt-other")), "success");
  EXPECT_NE(file().find("model = 'gpt-other'"), std::string::npos);
  // Codex's rewrite was an outside edit, folded: the user's settings come back, in the
  // assistant's layout.
  ASSERT_EQ(message(config.Restore()), "success");
  // Compared as tables, since the folded original has lost the user's comments and spacing.
  EXPECT_EQ(toml::parse(file()).table(), toml::parse(userConfig).table());
}

TEST(CleanPath, Table) {
  // Works on the text without asking the file system. A parent step at the root is dropped, one
  // that leads out of a relative path stays, and an empty path becomes the current directory.
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"}, {"a/../../b", "../b"},
      {"", "."},                {"./", "."},           {"/", "/"},       {"a/./b/..", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(codex::cleanPath(in), out) << in;
}

TEST_F(ConfigTest, UnreadableBackupIsReported) {
  writeConfig(userConfig);
  // The backup exists but cannot be read. That must not pass for a missing one, or Apply would
  // record a new original and Restore would report success.
  std::filesystem::create_directories(config.BackupPath);  // a directory cannot be read as a file
  const std::string unreadable = "读取配置备份失败，请检查文件权限。";
  EXPECT_EQ(message(apply()), unreadable);
  EXPECT_EQ(message(config.Restore()), unreadable);
  EXPECT_EQ(message(config.Verify()), unreadable);
  EXPECT_EQ(file(), userConfig);
}

// Each failing write gives its own sentence and leaves a backup that still knows the file.
TEST_F(ConfigTest, FailedWritesGiveTheirMessagesAndKeepTheBackup) {
  // One row describes a start, the single step that fails and the operation that meets it.
  struct Case {
    const char* name;
    bool patchFirst;  // start from an applied patch (for Restore) or from the user's file
    std::string step;
    bool onBackup;  // fail the step on the backup file, or on the configuration file
    std::function<common::Result<>(const codex::Config&)> op;
    std::string expected;
  };
  const auto applyOp = [](const codex::Config& c) { return c.Apply(baseURL, localKey, "gpt-x"); };
  const auto restoreOp = [](const codex::Config& c) { return c.Restore(); };
  // The rows follow the order of the writes: the backup is saved before the configuration is
  // touched, and Restore removes it last. The message tells the user how far the operation came.
  const Case cases[] = {
      {"apply: backup not saved", false, "rename", true, applyOp, "保存配置备份失败，请检查文件权限。"},
      {"apply: file not written", false, "write", false, applyOp, "写入 Codex 配置失败；原配置已备份，可通过恢复入口还原。"},
      {"restore: backup not saved", true, "rename", true, restoreOp, "保存配置备份失败，请检查文件权限。"},
      {"restore: original not written", true, "write", false, restoreOp, "恢复配置失败，请检查文件权限；备份已保留。"},
      {"restore: backup not removed", true, "remove", true, restoreOp, "原配置已恢复，清理备份失败，请检查文件权限。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir tmp;
    codex::Config cfg{tmp / "codex/config.toml", tmp / "assistant/codex-backup.json"};
    std::filesystem::create_directories(tmp / "codex");
    support::writeFile(cfg.Path, userConfig);
    if (c.patchFirst) {
      ASSERT_TRUE(cfg.Apply(baseURL, localKey, "gpt-5.6-terra"));
    }
    {
      // Fault and path are both matched, so the same step on the other file still succeeds.
      const std::string target = c.onBackup ? cfg.BackupPath : cfg.Path;
      FaultGuard guard(
          [&](std::string_view step, const std::string& path) { return step == c.step && path == target ? EIO : 0; });
      EXPECT_EQ(message(c.op(cfg)), c.expected);
    }
    // Whatever failed, the next operation finds a known state and finishes the job.
    ASSERT_EQ(message(cfg.Restore()), "success");
    // Holds for each row: either the user's file was never replaced, or the kept backup brings it
    // back.
    EXPECT_EQ(support::readFile(cfg.Path), userConfig);
  }
}

TEST_F(ConfigTest, RestoreCannotRemoveAFileThatDidNotExist) {
  ASSERT_TRUE(apply());
  {
    FaultGuard guard([&](std::string_view step, const std::string& path) {
      // Fails the removal of the configuration alone, so the backup could still be removed if the
      // code went on.
      return step == "remove" && path == config.Path ? EACCES : 0;
    });
    EXPECT_EQ(message(config.Restore()), "移除助手配置失败，请检查文件权限。");
  }
  // The backup is kept for the second attempt, which runs without the fault and deletes the file.
  EXPECT_TRUE(backupExists());
  ASSERT_TRUE(config.Restore());
  EXPECT_FALSE(fileExists());
}

// Another program writes the file between the two reads of an operation: nothing of ours is
// written over it, and the backup still recognises both states for a later retry.
TEST_F(ConfigTest, AWriteByAnotherProgramBetweenTheTwoReadsIsNotOverwritten) {
  for (const bool restoring : {false, true}) {
    SCOPED_TRACE(restoring ? "restore" : "apply");
    support::TempDir tmp;
    codex::Config cfg{tmp / "codex/config.toml", tmp / "assistant/codex-backup.json"};
    std::filesystem::create_directories(tmp / "codex");
    support::writeFile(cfg.Path, userConfig);
    if (restoring) {
      ASSERT_TRUE(cfg.Apply(baseURL, localKey, "gpt-5.6-terra"));
    }
    const std::string intruder = "written = 'by another tool'\n";
    // Counting starts after the preparing Apply, so the second read is that of the operation under
    // test.
    int reads = 0;
    {
      FaultGuard guard([&](std::string_view step, const std::string& path) {
        // The write takes place inside the second read step, after the operation has judged the
        // file once and before it replaces it.
        if (step == "read" && path == cfg.Path && ++reads == 2) support::writeFile(cfg.Path, intruder);
        return 0;
      });
      EXPECT_EQ(message(restoring ? cfg.Restore() : cfg.Apply(baseURL, localKey, "gpt-x")), changed);
    }
    EXPECT_EQ(support::readFile(cfg.Path), intruder);
    codex::snapshot s;
    ASSERT_TRUE(common::Unmarshal(support::readFile(cfg.BackupPath), s));
    // The backup was saved before the second look, so it stays in the phase of the unfinished
    // operation and tells a later call what was going on.
    EXPECT_EQ(s.Phase, restoring ? "restoring" : "applying");
    // The other tool's text matches no state in the backup, so it is reported as a change and not
    // folded in.
    EXPECT_EQ(message(cfg.Verify()), changed);
  }
}

}  // namespace
