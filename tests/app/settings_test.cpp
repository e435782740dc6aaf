/*
 * Checks how a controller loads its settings at creation, and how white space is trimmed from text
 * a user enters. Each controller test builds its own temporary home, writes a settings file or
 * leaves it out, and compares the outcome of New with a message or with the loaded values. A
 * missing file gives defaults and a new local key, while a damaged or unreadable one is an error
 * and stays as it is.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/controller.h"
#include "app/paths.h"
#include "common/settings.h"
#include "common/text.h"
#include "support/temp_dir.h"

namespace {

// Shared by the rows whose file can be read but not accepted, whatever the damage.
const std::string repair = "助手设置文件需要修复，请保留 settings.json 与 codex-backup.json 后联系支持。";
// Exactly the shortest local key accepted: the table also has one of 31 bytes, which is refused.
const std::string key32(32, 'k');

// Gives the error text of New, or "success", so that one comparison serves loaded and refused
// files.
std::string message(const common::Result<std::unique_ptr<app::Controller>>& r) {
  return r ? "success" : r.error().Message();
}

TEST(New, WithoutASettingsFileUsesTheDefaultsAndWritesNothing) {
  support::TempDir dir;
  auto c = app::Controller::New(dir / "assistant", dir / "codex");
  ASSERT_TRUE(c);
  const auto s = (*c)->Settings();
  EXPECT_EQ(s.Endpoint, common::settings::MainlandLine);
  EXPECT_EQ(s.Model, "gpt-5.6-terra");
  EXPECT_FALSE(s.AutoConnect);
  // The generated key is longer than the 32 bytes the loader asks for, so it can be read back once
  // it has been written.
  EXPECT_EQ(s.LocalKey.size(), 43u);
  EXPECT_FALSE((*c)->Connected());
  const codex::Config config = app::Paths{dir / "assistant", dir / "codex"}.Config();
  EXPECT_EQ(config.Path, dir / "codex/config.toml");
  EXPECT_EQ(config.BackupPath, dir / "assistant/codex-backup.json");
  // Creating a controller is no write: the directory appears with the first connect or restore.
  EXPECT_FALSE(support::exists(dir / "assistant"));
  // Each start without a file makes a key of its own until one is written.
  auto again = app::Controller::New(dir / "assistant", dir / "codex");
  ASSERT_TRUE(again);
  // The first controller saved nothing, so the second one has no key to find.
  EXPECT_NE((*again)->Settings().LocalKey, s.LocalKey);
}

TEST(New, SettingsFileTable) {
  const std::string mainland(common::settings::MainlandLine);
  const std::string international(common::settings::InternationalLine);
  // The last three members matter for accepted files only; refused rows leave them at their
  // defaults.
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // "success" or the message
    std::string endpoint = {};
    std::string model = {};
    bool autoConnect = false;
  };
  // Endpoint, model and auto-connect may be absent and take their defaults, but a missing or short
  // local key is damage. Member names match in any letter case, and unknown members are ignored.
  // The deeply nested row must give the same message, where a reader recursing without a limit
  // would exhaust the stack.
  const Case cases[] = {
      {"complete", R"({"endpoint":")" + international + R"(","model":"gpt-x","local_key":")" + key32 +
                       R"(","auto_connect":true})", "success", international, "gpt-x", true},
      {"member names in other case and an extra member",
       R"({"ENDPOINT":")" + international + R"(","Local_Key":")" + key32 + R"(","theme":"dark"})", "success",
       international, "gpt-5.6-terra", false},
      {"no endpoint", R"({"local_key":")" + key32 + R"("})", "success", mainland, "gpt-5.6-terra", false},
      {"line with a trailing slash", R"({"endpoint":")" + international + R"(/","local_key":")" + key32 + R"("})",
       repair},
      {"unknown line", R"({"endpoint":"https://example.com/v1","local_key":")" + key32 + R"("})", repair},
      {"local key of 31 bytes", R"({"local_key":")" + std::string(31, 'k') + R"("})", repair},
      {"no local key", R"({"model":"gpt-x"})", repair},
      {"an array", "[]", repair},
      {"truncated", R"({"endpoint":)", repair},
      {"wrong type", R"({"auto_connect":"yes","local_key":")" + key32 + R"("})", repair},
      {"nested past the limit", R"({"local_key":")" + key32 + R"(","theme":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}", repair},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    std::filesystem::create_directories(dir / "assistant");
    support::writeFile(dir / "assistant/settings.json", c.content);
    auto controller = app::Controller::New(dir / "assistant", dir / "codex");
    ASSERT_EQ(message(controller), c.expected);
    // A damaged file is never repaired or overwritten.
    EXPECT_EQ(support::readFile(dir / "assistant/settings.json"), c.content);
    // Refused rows end here, since there is no controller to ask for settings.
    if (!controller) continue;
    const auto s = (*controller)->Settings();
    EXPECT_EQ(s.Endpoint, c.endpoint);
    EXPECT_EQ(s.Model, c.model);
    EXPECT_EQ(s.LocalKey, key32);
    EXPECT_EQ(s.AutoConnect, c.autoConnect);
  }
}

TEST(New, UnreadableSettingsFile) {
  support::TempDir dir;
  std::filesystem::create_directories(dir / "assistant/settings.json");  // a directory cannot be read
  // The path exists, so this is not a first start: defaults would hide the user's settings, and
  // the message speaks of permissions, not repair.
  EXPECT_EQ(message(app::Controller::New(dir / "assistant", dir / "codex")), "读取助手设置失败，请检查文件权限。");
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  // The rows work on UTF-8 sequences, not single bytes. In the last one 0xC2 could begin a
  // no-break space, but its second byte is missing, so it must stay.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\nsk-orv-abc\r\n", "sk-orv-abc"},
      {"\xe3\x80\x80sk-orv-abc\xc2\xa0", "sk-orv-abc"},  // ideographic space, no-break space
      {"\xe2\x80\x83x\xe2\x80\xa8", "x"},                // em space, line separator
      {"a b", "a b"},
      {"   ", ""},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},  // a CJK character is not space
      {"x\xc2", "x\xc2"},                // a cut sequence stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::TrimSpace(in), out) << in;
}

}  // namespace
