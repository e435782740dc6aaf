/*
 * Opens a fixed set of web pages, finds the codex executable and starts it in a terminal.
 * LaunchCLI checks the folder, has terminalCommand turn the three paths into one shell line, and
 * hands that to startTerminal. terminalEnvironment copies this process's environment but rebuilds
 * the proxy exceptions so that loopback hosts come first.
 */
#include "platform/launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "common/lines.h"
#include "common/loopback.h"
#include "common/text.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// The loopback hosts, then the entries of the list `user`: each entry once (host names in any
// letter case are one), without the spaces around it.
std::string loopbackFirst(std::string_view user) {
  // The entries below are views into this string, so it must outlive them until the list is
  // joined.
  const std::string all = std::string(common::LoopbackHosts) + "," + std::string(user);
  std::vector<std::string_view> entries;
  for (std::string_view rest = all; !rest.empty();) {
    const size_t comma = std::min(rest.find(','), rest.size());
    std::string_view entry = rest.substr(0, comma);
    // The last entry has no comma after it, hence the cap: "a,b" loses 2 characters, then 1.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    entry.remove_prefix(std::min(entry.find_first_not_of(" \t"), entry.size()));
    // For an entry of blanks alone npos + 1 wraps to 0, leaving it empty, and it is dropped below.
    entry = entry.substr(0, entry.find_last_not_of(" \t") + 1);
    const bool seen = std::ranges::any_of(entries, [&](auto e) { return common::EqualFold(e, entry); });
    if (!entry.empty() && !seen) entries.push_back(entry);
  }
  std::string list;
  for (const auto entry : entries) (list += list.empty() ? "" : ",") += entry;
  return list;
}

bool allowedPage(std::string_view url) {
  for (const auto& line : common::Lines()) {
    const std::string_view site = line.site;
    // A matching prefix is not enough: what follows the site must be exactly "/tokens", so a
    // longer path or a query is refused.
    if (url == site || (url.starts_with(site) && url.substr(site.size()) == "/tokens")) return true;
  }
  return false;
}

// The command changes folder before it starts the CLI, so a relative path would resolve against
// the project folder.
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
    // stat follows links, so a link to an executable file counts, while a directory, whose execute
    // bits mean something else, does not.
    if (::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return place;
  }
  return {};
}

std::string FindCLI() {
  const char* path = std::getenv("PATH");
  return findCLI(path ? path : "", cliPlaces());
}

std::vector<std::string> terminalEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    // Both spellings are left out because they are added again below; keeping them would leave
    // duplicates.
    if (name != "NO_PROXY" && name != "no_proxy") env.emplace_back(text);
  }
  // The terminal gets the user's session bus, or none as the user had it.
  if (!SessionBus()) {
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
  }
  const char* upper = std::getenv("NO_PROXY");
  const char* lower = std::getenv("no_proxy");
  // Each spelling prefers its own value and falls back to the other; one set to nothing still
  // counts as set.
  env.push_back("NO_PROXY=" + loopbackFirst(upper ? upper : lower ? lower : ""));
  env.push_back("no_proxy=" + loopbackFirst(lower ? lower : upper ? upper : ""));
  return env;
}

std::string shellQuote(std::string_view value) {
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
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
  // With && a failed cd stops the line before codex can start in the wrong folder; exec then
  // replaces the shell with it.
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
