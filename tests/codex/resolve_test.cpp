// Another program's change of config.toml: what the user is shown, the two ways out, and the
// versions kept before either writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "codex/toml.h"
#include "common/wording.h"
#include "support/fault.h"

#include "codex/config_fixture.h"

namespace {

using codex::Resolution;
using codex_test::baseURL;
using codex_test::ConfigTest;
using codex_test::localKey;
using codex_test::changed;
using codex_test::message;
using codex_test::replace;

const std::string userFile =
    "# my Codex settings\n"
    "model = \"o3\"\n"
    "approval_policy = \"on-request\"\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"npx\"\n"
    "\n"
    "[model_providers.azure]\n"
    "name = \"Azure\"\n"
    "base_url = \"https://example.openai.azure.com/openai\"\n";

const std::string otherProvider = "\n[model_providers.other_tool]\nname = \"Other\"\nbase_url = \"https://other.example/v1\"\n";

std::string crlf(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The patched file as another program that keeps every setting would write it again: its own
// key order and quoting, the tables in another order, the assistant's entry before the user's.
std::string reserialised(const std::string& selected) {
  return "model_provider = \"" + selected +
         "\"\n"
         "openai_base_url = \"http://127.0.0.1:17861/v1\"\n"
         "model_reasoning_effort = \"high\"\n"
         "model = \"gpt-5.6-terra\"\n"
         "approval_policy = \"on-request\"\n"
         "\n"
         "[model_providers.orvane_assistant]\n"
         "wire_api = \"responses\"\n"
         "supports_websockets = false\n"
         "requires_openai_auth = false\n"
         "name = \"Orvane 连接助手\"\n"
         "experimental_bearer_token = \"" +
         std::string(localKey) +
         "\"\n"
         "base_url = \"http://127.0.0.1:17861/v1\"\n"
         "\n"
         "[model_providers.azure]\n"
         "name = \"Azure\"\n"
         "base_url = \"https://example.openai.azure.com/openai\"\n"
         "\n"
         "[mcp_servers.docs]\n"
         "command = \"npx\"\n";
}

// What a resolved file holds of what matters here.
struct Outcome {
  std::optional<std::string> provider;  // model_provider
  std::string model;
  bool ours;   // [model_providers.orvane_assistant]
  bool other;  // [model_providers.other_tool]
  bool azure;  // the user's own provider
  bool mcp;    // the user's own table
};

Outcome outcomeOf(const std::string& text) {
  auto doc = toml::parse(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return {};
  const auto provider = doc["model_provider"].value<std::string>();
  return {provider,
          doc["model"].value_or(std::string()),
          static_cast<bool>(doc["model_providers"]["orvane_assistant"]),
          static_cast<bool>(doc["model_providers"]["other_tool"]),
          static_cast<bool>(doc["model_providers"]["azure"]),
          static_cast<bool>(doc["mcp_servers"]["docs"])};
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.provider == b.provider && a.model == b.model && a.ours == b.ours && a.other == b.other && a.azure == b.azure &&
         a.mcp == b.mcp;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "provider=" << o.provider.value_or("<none>") << " model=" << o.model << " ours=" << o.ours
            << " other=" << o.other << " azure=" << o.azure << " mcp=" << o.mcp;
}

struct Rewrite {
  const char* name;
  std::function<std::string(const std::string& patched)> rewrite;
  // Nothing for a rewrite that changes nothing the assistant manages: folded silently.
  std::optional<Outcome> kept;      // after --keep-changes
  std::optional<Outcome> original;  // after --original
  // Whether a connect works after --keep-changes: not while the file holds an entry of the
  // assistant's name that the assistant did not write (a first connect never overwrites one).
  bool reconnectsAfterKeeping = true;
};

const Outcome usersOwn{std::nullopt, "o3", false, false, true, true};

const Rewrite rewrites[] = {
    {"rewritten whole with CRLF line ends", [](const std::string& p) { return crlf(p); }, {}, {}},
    {"keys and tables reordered, quoted otherwise", [](const std::string&) { return reserialised("orvane_assistant"); },
     {}, {}},
    // A program that writes back only the settings it knows: every table gone, ours too.
    {"every unknown table dropped",
     [](const std::string&) {
       return std::string(
           "approval_policy = \"on-request\"\nmodel = \"gpt-5.6-terra\"\nmodel_provider = \"orvane_assistant\"\n"
           "model_reasoning_effort = \"high\"\nopenai_base_url = \"http://127.0.0.1:17861/v1\"\n");
     },
     Outcome{std::nullopt, "o3", false, false, false, false}, Outcome{std::nullopt, "o3", false, false, false, false}},
    {"another provider added and selected, ours left in place",
     [](const std::string& p) {
       return replace(p, "model_provider = 'orvane_assistant'", "model_provider = 'other_tool'") + otherProvider;
     },
     Outcome{"other_tool", "o3", false, true, true, true}, Outcome{std::nullopt, "o3", false, true, true, true}},
    {"another provider selected, rewritten whole with CRLF",
     [](const std::string&) { return crlf(reserialised("other_tool") + otherProvider); },
     Outcome{"other_tool", "o3", false, true, true, true}, Outcome{std::nullopt, "o3", false, true, true, true}},
    // Our entry changed: it is no longer only ours to remove.
    {"another provider selected and ours edited",
     [](const std::string& p) {
       return replace(replace(p, "model_provider = 'orvane_assistant'", "model_provider = 'other_tool'"),
                      "wire_api = 'responses'", "wire_api = 'chat'") +
              otherProvider;
     },
     Outcome{"other_tool", "o3", true, true, true, true}, Outcome{std::nullopt, "o3", false, true, true, true}, false},
    // The model another program chose stays with --keep-changes; --original gives the user's back.
    {"model and provider both switched",
     [](const std::string& p) {
       return replace(replace(p, "model_provider = 'orvane_assistant'", "model_provider = 'other_tool'"),
                      "model = 'gpt-5.6-terra'", "model = 'other-model'") +
              otherProvider;
     },
     Outcome{"other_tool", "other-model", false, true, true, true}, Outcome{std::nullopt, "o3", false, true, true, true}},
};

TEST_F(ConfigTest, RealRewritesFoldOrResolveBothWays) {
  for (const auto& r : rewrites) {
    for (const auto way : {Resolution::keepChanges, Resolution::original}) {
      SCOPED_TRACE(std::string(r.name) + (way == Resolution::keepChanges ? ", keep changes" : ", original"));
      support::TempDir tmp;
      const codex::Config cfg{tmp / "codex/config.toml", tmp / "assistant/codex-backup.json"};
      std::filesystem::create_directories(tmp / "codex");
      support::writeFile(cfg.Path, userFile);
      ASSERT_TRUE(cfg.Apply(baseURL, localKey, "gpt-5.6-terra"));
      const std::string rewritten = r.rewrite(support::readFile(cfg.Path));
      support::writeFile(cfg.Path, rewritten);

      const auto expected = way == Resolution::keepChanges ? r.kept : r.original;
      if (!expected) {
        // Nothing the assistant manages changed: folded as any harmless edit is, and a restore
        // gives the user's own settings back.
        ASSERT_EQ(message(cfg.Verify()), "success");
        ASSERT_EQ(message(cfg.Restore()), "success");
        EXPECT_EQ(outcomeOf(support::readFile(cfg.Path)), usersOwn);
        continue;
      }
      ASSERT_EQ(message(cfg.Verify()), changed);
      const auto kept = cfg.Resolve(way);
      ASSERT_TRUE(kept) << kept.error().Message();
      EXPECT_FALSE(kept->empty());
      EXPECT_FALSE(support::exists(cfg.BackupPath));
      const std::string resolvedFile = support::readFile(cfg.Path);
      EXPECT_EQ(outcomeOf(resolvedFile), *expected) << resolvedFile;
      EXPECT_EQ(support::readFile(*kept + "/config.toml"), rewritten);

      if (way == Resolution::keepChanges && !r.reconnectsAfterKeeping) {
        EXPECT_EQ(message(cfg.Apply(baseURL, localKey, "gpt-5.6-terra")), changed);
        EXPECT_EQ(support::readFile(cfg.Path), resolvedFile);
        continue;
      }
      // Connecting again starts afresh from the resolved file, and a restore gives it back.
      ASSERT_EQ(message(cfg.Apply(baseURL, localKey, "gpt-5.6-terra")), "success");
      ASSERT_EQ(message(cfg.Verify()), "success");
      ASSERT_EQ(message(cfg.Restore()), "success");
      EXPECT_EQ(support::readFile(cfg.Path), resolvedFile);
    }
  }
}

// A file the assistant can account for needs no choice: either way is a plain restore.
TEST_F(ConfigTest, ResolvingAKnownFileIsAPlainRestore) {
  for (const auto way : {Resolution::keepChanges, Resolution::original}) {
    writeConfig(userFile);
    ASSERT_TRUE(apply());
    const auto kept = config.Resolve(way);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "");
    EXPECT_EQ(file(), userFile);
    EXPECT_FALSE(backupExists());
    EXPECT_FALSE(support::exists(config.KeptPath()));
  }
}

// With --keep-changes a file that holds nothing of the assistant's any more is left byte for byte.
TEST_F(ConfigTest, KeepingChangesLeavesAFileWithNothingOfOursAsItIs) {
  writeConfig(userFile);
  ASSERT_TRUE(apply());
  const std::string theirs = "# written by another tool\nmodel = \"x\"  # theirs\n";
  writeConfig(theirs);
  ASSERT_TRUE(config.Resolve(Resolution::keepChanges));
  EXPECT_EQ(file(), theirs);
  EXPECT_FALSE(backupExists());
}

TEST_F(ConfigTest, DeletedAndUnreadableFilesResolveBothWays) {
  const std::pair<const char*, std::optional<std::string>> states[] = {
      {"deleted", std::nullopt},
      {"not TOML", "model = \"o3\"\n[[[\n"},
  };
  for (const auto& [name, content] : states) {
    for (const auto way : {Resolution::keepChanges, Resolution::original}) {
      SCOPED_TRACE(std::string(name) + (way == Resolution::keepChanges ? ", keep changes" : ", original"));
      support::TempDir tmp;
      const codex::Config cfg{tmp / "codex/config.toml", tmp / "assistant/codex-backup.json"};
      std::filesystem::create_directories(tmp / "codex");
      support::writeFile(cfg.Path, userFile);
      ASSERT_TRUE(cfg.Apply(baseURL, localKey, "gpt-5.6-terra"));
      if (content) {
        support::writeFile(cfg.Path, *content);
      } else {
        std::filesystem::remove(cfg.Path);
      }
      ASSERT_TRUE(cfg.Resolve(way));
      EXPECT_FALSE(support::exists(cfg.BackupPath));
      // The other program's state stays, or the user's file comes back byte for byte.
      const std::optional<std::string> expected = way == Resolution::keepChanges ? content : userFile;
      EXPECT_EQ(support::exists(cfg.Path) ? std::optional(support::readFile(cfg.Path)) : std::nullopt, expected);
    }
  }
}

// What the user is shown of another program's change, for each state of the file: the file's
// state and, per managed setting and the provider entry, the user's value, the assistant's and
// the file's now (the entry only as whose it is, the local key never), changed or not.
TEST_F(ConfigTest, ChangesAreRowsOfThreeValuesAndNeverTheLocalKey) {
  using File = common::ConfigChanges::File;
  using Kind = common::Shown::Kind;
  using Rows = std::vector<common::SettingChange>;
  const auto value = [](std::string text) { return common::Shown{Kind::value, std::move(text)}; };
  const common::Shown unset, ours{Kind::ourEntry, {}}, other{Kind::otherEntry, {}};
  writeConfig(userFile);
  ASSERT_TRUE(apply());
  const std::string patched = file();
  const Rows asWritten{
      {"model_provider", unset, value("'orvane_assistant'"), value("'orvane_assistant'"), false},
      {"model", value("'o3'"), value("'gpt-5.6-terra'"), value("'gpt-5.6-terra'"), false},
      {"model_reasoning_effort", unset, value("'high'"), value("'high'"), false},
      {"openai_base_url", unset, value("'http://127.0.0.1:17861/v1'"), value("'http://127.0.0.1:17861/v1'"), false},
      {"profile", unset, unset, unset, false},
      {"[model_providers.orvane_assistant]", unset, ours, ours, false},
  };
  // A file that cannot be read shows nothing now, and nothing as changed.
  const auto unknown = [&] {
    Rows rows = asWritten;
    for (auto& row : rows) row.now = unset;
    return rows;
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: deleted
    common::ConfigChanges expected;
  };
  const Case cases[] = {
      {"as the assistant wrote it", patched, {File::present, 0, 0, asWritten}},
      {"another provider selected",
       replace(patched, "model_provider = 'orvane_assistant'", "model_provider = 'other_tool'"),
       {File::present, 0, 0, [&] {
          Rows rows = asWritten;
          rows[0].now = value("'other_tool'");
          rows[0].changed = true;
          return rows;
        }()}},
      {"the entry edited", replace(patched, "wire_api = 'responses'", "wire_api = 'chat'"),
       {File::present, 0, 0, [&] {
          Rows rows = asWritten;
          rows[5].now = other;
          rows[5].changed = true;
          return rows;
        }()}},
      {"a profile that holds the local key", "profile = {experimental_bearer_token = '" + std::string(localKey) + "'}\n" + patched,
       {File::present, 0, 0, [&] {
          Rows rows = asWritten;
          rows[4].now = value("{experimental_bearer_token = " + std::string(common::wording::hidden) + "}");
          rows[4].changed = true;
          return rows;
        }()}},
      {"deleted", std::nullopt, {File::deleted, 0, 0, unknown()}},
      {"not TOML", "model = \"o3\"\nmodel_provider = = 1\n", {File::notToml, 2, 18, unknown()}},
      {"nested too deep", "a = " + std::string(200, '['), {File::tooDeep, 0, 0, unknown()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) {
      support::writeFile(config.Path, *c.content);
    } else {
      std::filesystem::remove(config.Path);
    }
    const auto changes = config.Changes();
    ASSERT_TRUE(changes);
    ASSERT_TRUE(*changes);
    EXPECT_EQ(**changes, c.expected);
    for (const auto& row : (*changes)->settings) {
      for (const auto* v : {&row.original, &row.applied, &row.now}) EXPECT_EQ(v->text.find(localKey), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, NoBackupNoChanges) {
  writeConfig(userFile);
  const auto changes = config.Changes();
  ASSERT_TRUE(changes);
  EXPECT_FALSE(*changes);
}

// Before a resolution writes: the file as it was, the old backup and the user's original, owner-only,
// in a folder of its own; the last ten resolutions are kept.
TEST_F(ConfigTest, ResolutionsKeepWhatTheyReplace) {
  std::vector<std::string> folders;
  for (int i = 0; i < 12; ++i) {
    writeConfig(userFile);
    ASSERT_TRUE(apply());
    const std::string theirs =
        replace(file(), "model_provider = 'orvane_assistant'", "model_provider = 'other_tool'") + otherProvider;
    writeConfig(theirs);
    const std::string backupBefore = support::readFile(config.BackupPath);
    const auto kept = config.Resolve(i % 2 == 0 ? Resolution::keepChanges : Resolution::original);
    ASSERT_TRUE(kept);
    ASSERT_EQ(std::filesystem::path(*kept).parent_path(), std::filesystem::path(config.KeptPath()));
    EXPECT_EQ(support::mode(config.KeptPath()), 0700u);
    EXPECT_EQ(support::mode(*kept), 0700u);
    EXPECT_EQ(support::readFile(*kept + "/config.toml"), theirs);
    EXPECT_EQ(support::readFile(*kept + "/codex-backup.json"), backupBefore);
    EXPECT_EQ(support::readFile(*kept + "/original.toml"), userFile);
    for (const char* name : {"/config.toml", "/codex-backup.json", "/original.toml"}) {
      EXPECT_EQ(support::mode(*kept + name), 0600u) << name;
    }
    folders.push_back(*kept);
    std::filesystem::remove(config.Path);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(config.KeptPath())) left.push_back(entry.path());
  std::ranges::sort(left);
  EXPECT_EQ(left, std::vector<std::string>(folders.begin() + 2, folders.end()));
}

// A resolution that does not finish leaves the user's original in the backup: --original then
// still gives the user's own model back, whatever stopped the first try.
TEST_F(ConfigTest, AResolutionThatDoesNotFinishKeepsTheUsersOriginal) {
  struct Case {
    const char* name;
    // Makes the resolution's write fail or be refused: called at each file-system step.
    std::function<int(std::string_view step, const std::string& path, const codex::Config& c)> hook;
  };
  const Case cases[] = {
      {"the file cannot be written",
       [](std::string_view step, const std::string& path, const codex::Config& c) {
         return step == "write" && path == c.Path ? EROFS : 0;
       }},
      {"another program writes again meanwhile",
       [](std::string_view step, const std::string& path, const codex::Config& c) {
         if (step == "rename" && path.ends_with("/codex-backup.json") && path != c.BackupPath) {
           support::writeFile(c.Path, support::readFile(c.Path) + "\n# again\n");
         }
         return 0;
       }},
  };
  for (const auto& [name, hook] : cases) {
    SCOPED_TRACE(name);
    support::TempDir tmp;
    const codex::Config cfg{tmp / "codex/config.toml", tmp / "assistant/codex-backup.json"};
    std::filesystem::create_directories(tmp / "codex");
    support::writeFile(cfg.Path, userFile);
    ASSERT_TRUE(cfg.Apply(baseURL, localKey, "gpt-5.6-terra"));
    support::writeFile(cfg.Path, replace(replace(support::readFile(cfg.Path), "model_provider = 'orvane_assistant'",
                                                 "model_provider = 'other_tool'"),
                                         "model = 'gpt-5.6-terra'", "model = 'other-model'") +
                                     otherProvider);
    const std::string backupBefore = support::readFile(cfg.BackupPath);
    {
      const support::FaultGuard guard([&](std::string_view step, const std::string& path) { return hook(step, path, cfg); });
      EXPECT_FALSE(cfg.Resolve(Resolution::keepChanges));
    }
    EXPECT_EQ(support::readFile(cfg.BackupPath), backupBefore);
    const auto changes = cfg.Changes();
    ASSERT_TRUE(changes && *changes);
    EXPECT_EQ((*changes)->settings[1].original, (common::Shown{common::Shown::Kind::value, "'o3'"}));

    ASSERT_TRUE(cfg.Resolve(Resolution::original));
    EXPECT_EQ(outcomeOf(support::readFile(cfg.Path)).model, "o3");
    EXPECT_FALSE(support::exists(cfg.BackupPath));
  }
}

std::vector<std::string> foldersIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class KeptCopies : public ConfigTest {
 protected:
  // A conflict as another program leaves it, ready for a resolution.
  void switchProvider() {
    writeConfig(userFile);
    ASSERT_TRUE(apply());
    writeConfig(replace(file(), "model_provider = 'orvane_assistant'", "model_provider = 'other_tool'") + otherProvider);
  }
};

// Copies that could not be written leave nothing, and pruning counts only complete copies.
TEST_F(KeptCopies, FailedCopiesLeaveNoFolderAndPruneNothing) {
  switchProvider();
  const auto first = config.Resolve(Resolution::keepChanges);
  ASSERT_TRUE(first);
  switchProvider();
  for (int i = 0; i < 12; ++i) {
    const support::FaultGuard guard([&](std::string_view step, const std::string& path) {
      return step == "write" && path.starts_with(config.KeptPath()) ? ENOSPC : 0;
    });
    EXPECT_EQ(message(config.Resolve(Resolution::keepChanges)),
              "保存被替换配置的副本失败，请检查文件权限；Codex 配置未改动。");
  }
  EXPECT_EQ(foldersIn(config.KeptPath()), std::vector{std::filesystem::path(*first).filename().string()});
  const auto next = config.Resolve(Resolution::keepChanges);
  ASSERT_TRUE(next);
  EXPECT_EQ(foldersIn(config.KeptPath()).size(), 2u);
  EXPECT_TRUE(support::exists(*first));
}

// Folders whose names carry a later time (the clock was ahead once) never push out the copy just
// made: the path the resolution gives exists, and the oldest copy made goes instead.
TEST_F(KeptCopies, ACopyJustMadeIsNeverPruned) {
  std::vector<std::string> ahead;
  for (int i = 1; i <= 10; ++i) {
    ahead.push_back(config.KeptPath() + "/29991231-2359" + (i < 10 ? "0" : "") + std::to_string(i) + "-01");
    std::filesystem::create_directories(ahead.back());
    support::writeFile(ahead.back() + "/config.toml", "model = 'x'\n");
  }
  switchProvider();
  const auto kept = config.Resolve(Resolution::original);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(support::exists(*kept + "/codex-backup.json"));
  EXPECT_EQ(foldersIn(config.KeptPath()).size(), codex::keptResolutions);
  EXPECT_FALSE(support::exists(ahead.front()));
}

}  // namespace
