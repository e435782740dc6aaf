#pragma once

#include <string>

#include "codex/config.h"
#include "codex/env.h"

namespace app {

// Every file the assistant keeps or patches, from its two folders: the assistant directory and
// Codex's home.
struct Paths {
  std::string assistantDir;
  std::string codexHome;

  std::string Settings() const { return assistantDir + "/settings.json"; }
  // Where "安装 Codex CLI" puts the CLI it installs.
  std::string InstallerDir() const { return assistantDir + "/codex"; }
  codex::Config Config() const { return {codexHome + "/config.toml", assistantDir + "/codex-backup.json"}; }
  codex::Env Env() const { return {codexHome + "/.env", assistantDir + "/codex-env-backup.json"}; }
};

}  // namespace app
