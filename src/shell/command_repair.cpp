// `orvane-assistant repair settings|backup|entry`: the way past a damaged settings file, a damaged
// configuration backup or a provider entry of the assistant's name that another program changed,
// on the user's word only. What is replaced is kept: beside, renamed, or in the kept copies.
#include <cstdio>

#include "app/controller.h"
#include "app/paths.h"
#include "codex/config.h"
#include "common/scope.h"
#include "common/wording.h"
#include "platform/lock.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "shell/terminal.h"

namespace shell {
namespace {

using common::Fail;
using common::Result;

// Renames the damaged file to its name, ".damaged-" and the time (UTC).
Result<std::string> setAside(const std::string& path) {
  const std::string aside = path + ".damaged-" + codex::timeStamp();
  if (std::rename(path.c_str(), aside.c_str()) != 0) return Fail("无法将损坏的文件移到一旁，请检查文件权限。");
  return aside;
}

// The settings file is damaged exactly when a controller cannot be made of it for that reason.
Result<std::string> repairSettings(const directories& dirs, const std::string& codexHome) {
  const auto controller = app::Controller::New(dirs.assistant, codexHome);
  if (controller) return std::string("助手设置文件完好，无需修复。");
  if (controller.error().Code() != app::codeSettingsDamaged) return std::unexpected(controller.error());
  const auto aside = setAside(app::Paths{dirs.assistant, {}}.Settings());
  if (!aside) return aside;
  return "已将损坏的设置文件另存为 " + *aside + "。线路、模型与自动连接已恢复默认，下次连接时会生成新的本机连接凭据；请重新连接。";
}

Result<std::string> replaceEntry(const directories& dirs, const std::string& codexHome) {
  const auto kept = app::Paths{dirs.assistant, codexHome}.Config().ReplaceEntry();
  if (!kept) return kept;
  return entryReplacedText(*kept);
}

// `repair` under the instance lock: the window or serve may not read or write these files meanwhile.
Result<std::string> repair(std::string_view what) {
  const auto dirs = userDirectories();
  if (!dirs) return std::unexpected(dirs.error());
  const auto codexHome = absolutePath(dirs->codexHome);
  if (!codexHome) return std::unexpected(codexHome.error());
  const auto release = platform::Lock(dirs->assistant);
  if (!release) {
    return Fail(release.error().Code() == platform::codeRunning ? std::string(anotherInstance) : release.error().Message());
  }
  const common::ScopeExit unlock(*release);
  if (what == "settings") return repairSettings(*dirs, *codexHome);
  return what == "backup" ? setAsideBackup(app::Paths{dirs->assistant, *codexHome}.Config())
                          : replaceEntry(*dirs, *codexHome);
}

std::string questionFor(std::string_view what) {
  if (what == "settings") return "将损坏的 settings.json 另存一旁，并恢复默认设置？";
  if (what == "backup") return std::string(common::wording::setAsideBackupQuestion);
  return "另存当前 config.toml，再移除其中其他程序改过的助手中转条目？";
}

}  // namespace

Result<std::string> resetSettings() { return repair("settings"); }

// Only a file that cannot be read as a backup is set aside: a sound backup of another Codex home
// is what keeps that home restorable.
Result<std::string> setAsideBackup(const codex::Config& config) {
  const auto changes = config.Changes();
  if (changes) return std::string("配置备份完好，无需处理。");
  if (changes.error().Code() != codex::codeBackupDamaged) return std::unexpected(changes.error());
  const auto aside = setAside(config.BackupPath);
  if (!aside) return aside;
  return "已将配置备份另存为 " + *aside + "；config.toml 保持不变。";
}

int repairCommand(const arguments& args) {
  const std::string& what = args.at("");
  if (const auto stop = unconfirmed(args, questionFor(what), "修复需要确认：请在终端上运行，或加上 --yes。")) {
    return *stop;
  }
  const auto done = repair(what);
  if (!done) {
    complain(done.error().Message());
    return 1;
  }
  say(*done);
  return 0;
}

}  // namespace shell
