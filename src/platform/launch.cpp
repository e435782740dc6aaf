#include "platform/launch.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/settings.h"
#include "platform/process.h"

namespace platform {
namespace {

bool allowedPage(std::string_view url) {
  for (const std::string_view site : {common::settings::InternationalSite, common::settings::MainlandSite}) {
    if (url == site || (url.starts_with(site) && url.substr(site.size()) == "/tokens")) return true;
  }
  return false;
}

bool usablePath(const std::string& path) { return path.starts_with('/') && path.find('\0') == std::string::npos; }

}  // namespace

common::Result<> OpenURL(const std::string& url) {
  if (!allowedPage(url)) return common::Fail("此链接暂不支持打开。");
  return openPage(url);
}

std::string findCLI(std::string_view searchPath, const std::vector<std::string>& places) {
  if (std::string hit = lookPath("codex", searchPath); !hit.empty()) return hit;
  for (const auto& place : places) {
    struct stat st {};
    if (::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return place;
  }
  return {};
}

std::string FindCLI() {
  const char* path = std::getenv("PATH");
  return findCLI(path ? path : "", cliPlaces());
}

std::string shellQuote(std::string_view value) {
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

common::Result<std::string> terminalCommand(const std::string& cliPath, const std::string& projectFolder,
                                            const std::string& codexHome) {
  for (const auto* path : {&cliPath, &projectFolder, &codexHome}) {
    if (!usablePath(*path)) return common::Fail("项目或 Codex 路径无效。");
  }
  return "cd -- " + shellQuote(projectFolder) + " && export CODEX_HOME=" + shellQuote(codexHome) + " && exec " +
         shellQuote(cliPath);
}

common::Result<> LaunchCLI(const std::string& cliPath, const std::string& projectFolder, const std::string& codexHome) {
  struct stat st {};
  if (::stat(projectFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return common::Fail("请选择有效的项目文件夹。");
  auto command = terminalCommand(cliPath, projectFolder, codexHome);
  if (!command) return common::Fail(command.error());
  return startTerminal(*command);
}

}  // namespace platform
