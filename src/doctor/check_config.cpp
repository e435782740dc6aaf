// Codex's configuration: config.toml, the layers Codex puts over it, and its .env file.
#include <filesystem>

#include "codex/config.h"
#include "codex/env.h"
#include "codex/files.h"
#include "common/wording.h"
#include "doctor/checks.h"
#include "relay/server.h"

namespace doctor {
namespace {

// Another program's change in one line: the file's state, then each setting ever set with its
// three values.
std::string changesInLine(const common::ConfigChanges& c) {
  namespace words = common::wording;
  std::vector<std::string> parts;
  if (auto file = common::FileWords(c); !file.empty()) parts.push_back(std::move(file));
  for (const auto& s : c.settings) {
    if (!common::EverSet(s)) continue;
    parts.push_back(s.key + "：" + std::string(words::originalHead) + " " + std::string(common::ValueWords(s.original)) +
                    "；" + std::string(words::appliedHead) + " " + std::string(common::ValueWords(s.applied)) + "；" +
                    std::string(words::nowHead) + " " + common::NowWords(c, s));
  }
  return joined(parts, "；");
}

}  // namespace

Finding configFinding(const Setup& s) {
  // Beside a running assistant the check only reads: folding an edit is the lock holder's.
  const codex::ConfigView config(s.paths.Config());
  const auto verified = config.Verify();
  if (verified) return {true, "config.toml", "已指向本机中转并通过校验（" + config.Path() + "）", std::string(nothingToDo)};
  if (verified.error().Code() == codex::codeFirstConnect) {
    return {false, "config.toml", std::string(notConfigured), std::string(clickConnect)};
  }
  std::string why = "未通过校验";
  if (const auto differing = config.Differences(relay::BaseURL(relay::ListenAddress), s.settings.LocalKey, s.settings.Model);
      differing && !differing->empty()) {
    why = "与助手写入不同的设置：" + joined(*differing, "、");
  }
  std::string todo = verified.error().Message();
  if (verified.error().Code() == codex::codeBackupDamaged) todo += " " + std::string(common::wording::repairBackup);
  if (verified.error().Code() == codex::codeConfigChanged) {
    if (const auto changes = config.Changes(); changes && *changes) why += "。" + changesInLine(**changes);
    todo += " 可在窗口的提示中选择处理方式，或运行 " + common::wording::wayOutCommands("、") + "；处理前的文件会另存到 " +
            config.KeptPath() + " 下。";
  }
  return {false, "config.toml", why, todo};
}

// Codex lays a profile file ($CODEX_HOME/<name>.config.toml, with --profile) and a project's
// .codex/config.toml (from the project's root down to the folder it starts in) over
// config.toml: one that sets where Codex sends its calls takes it away from the relay.
Finding layersFinding(const Setup& s) {
  std::vector<std::string> found;
  const auto look = [&](const std::filesystem::path& file) {
    const auto text = codex::readRegular(file.string(), codex::Env::limit);
    if (!text || !text->exists) return;
    if (const auto keys = codex::Overrides(text->content); !keys.empty()) {
      found.push_back(file.string() + "（" + joined(keys, "、") + "）");
    }
  };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(s.paths.codexHome, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 12 && name.ends_with(".config.toml")) look(entry.path());
  }
  const auto home = std::filesystem::path(s.paths.codexHome).lexically_normal();
  for (auto dir = std::filesystem::path(s.projectDir); !s.projectDir.empty(); dir = dir.parent_path()) {
    if ((dir / ".codex").lexically_normal() != home) look(dir / ".codex" / "config.toml");
    if (dir == dir.parent_path()) break;
  }
  if (found.empty()) {
    return {true, "Codex 配置层", "没有项目配置或配置档覆盖助手的设置", std::string(nothingToDo)};
  }
  return {false, "Codex 配置层", joined(found, "；") + " 覆盖了助手的设置，Codex 在那里不经本机中转",
          "从这些文件中删除所列设置"};
}

Finding dotenvFinding(const std::string& path, const common::Result<std::string>& content) {
  if (!content) return {false, "Codex .env", content.error().Message(), "检查该文件的权限与类型后重新连接"};
  if (codex::Env::Carries(*content)) {
    return {true, "Codex .env", "含让 127.0.0.1 直连的 NO_PROXY 行（" + path + "）", std::string(nothingToDo)};
  }
  return {false, "Codex .env", "缺少让 127.0.0.1 直连的 NO_PROXY 行；设了代理时，手动启动的 Codex 会连不上中转",
          std::string(clickConnect) + "重新连接"};
}

}  // namespace doctor
