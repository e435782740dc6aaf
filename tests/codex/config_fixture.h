/*
 * Gives the configuration tests a temporary Codex home with its backup path, and helpers that
 * read, write and patch the files there. The path helpers go straight to disk, so a test can look
 * at a result or damage a file without passing through the class under test.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "codex/config.h"
#include "common/base64.h"
#include "support/temp_dir.h"

namespace codex_test {

inline constexpr const char* baseURL = "http://127.0.0.1:17861/v1";
inline constexpr const char* localKey = "k3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk3yk";

// A Codex home and an assistant directory in a fresh temporary directory.
class ConfigTest : public ::testing::Test {
 protected:
  support::TempDir dir;
  // Neither directory exists at first, so a test can also start from a missing Codex home.
  codex::Config config{dir / "codex/config.toml", dir / "assistant/codex-backup.json"};

  std::string file() const { return support::readFile(config.Path); }
  bool fileExists() const { return support::exists(config.Path); }
  void writeConfig(const std::string& content) const {
    std::filesystem::create_directories(dir / "codex");
    support::writeFile(config.Path, content);
  }
  bool backupExists() const { return support::exists(config.BackupPath); }
  codex::snapshot backup() const {
    codex::snapshot s;
    // A backup that cannot be parsed records a failure and returns an empty snapshot.
    EXPECT_TRUE(common::Unmarshal(support::readFile(config.BackupPath), s));
    return s;
  }
  void writeBackup(const codex::snapshot& s) const { support::writeFile(config.BackupPath, common::Marshal(s)); }
  common::Result<> apply(const std::string& model = "gpt-5.6-terra") const {
    return config.Apply(baseURL, localKey, model);
  }
};

inline std::string message(const common::Result<>& r) { return r ? "success" : r.error().Message(); }
inline std::string message(const common::Result<std::string>& r) { return r ? "success" : r.error().Message(); }
inline const std::string changed(codex::errConfigChanged);

// `s` with its first `from` replaced by `to`.
inline std::string replace(std::string s, const std::string& from, const std::string& to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Without a match the text comes back unchanged, and the failure is already recorded.
  return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

}  // namespace codex_test
