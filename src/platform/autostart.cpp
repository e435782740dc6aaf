#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "common/file.h"
#include "common/json.h"
#include "common/text.h"

namespace platform {
namespace {

enum class phase { on, written, off };
constexpr std::array<std::string_view, 3> phaseNames{"on", "written", "off"};
// A choice file we cannot read or make sense of. SetAutostart writes the file without reading
// it, so the user's next choice mends it, whatever is in the way (a pipe, a device, a link).
constexpr std::string_view errChoiceRead =
    "无法读取自启动设置文件 autostart.json。请运行 orvane-assistant autostart on 或 off 重新选择。";
// The choice file holds one short object; anything longer is not ours.
constexpr std::size_t choiceLimit = 1024;

struct choiceRecord {
  std::string State;
  static constexpr auto Fields() { return std::tuple{common::Member("state", &choiceRecord::State)}; }
};

common::Result<phase> readPhase(const Autostart& a) {
  const auto text = common::ReadRegular(a.choice, choiceLimit);
  if (!text && text.error().SystemError() == std::errc::no_such_file_or_directory) return phase::on;
  if (!text) return common::Fail(common::Error(std::string(errChoiceRead), text.error().SystemError()));
  choiceRecord record;
  if (!common::Unmarshal(*text, record)) return common::Fail(std::string(errChoiceRead));
  const auto found = std::ranges::find(phaseNames, record.State);
  if (found == phaseNames.end()) return common::Fail(std::string(errChoiceRead));
  return static_cast<phase>(found - phaseNames.begin());
}

common::Result<> record(const Autostart& a, phase p) {
  const choiceRecord r{std::string(phaseNames[static_cast<std::size_t>(p)])};
  const auto written = common::AtomicWrite(a.choice, common::Marshal(r));
  if (!written) return common::Fail(common::Error("保存自启动设置失败。", written.error().SystemError()));
  return {};
}

// Whether a launcher finds an entry at the entry's path: a link counts when it leads to
// something, wherever that is; a link to nothing, or in a loop, is no entry.
common::Result<bool> entryPresent(const Autostart& a) {
  struct stat st {};
  if (::stat(a.entry.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ELOOP) return false;
  return common::Fail(common::Error("读取自启动项失败。", std::error_code(errno, std::generic_category())));
}

// Writes our entry unless one is there already, and records the entry as ours.
common::Result<> claimEntry(const Autostart& a) {
  const auto present = entryPresent(a);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    if (const auto w = common::AtomicWrite(a.entry, AutostartEntry(a.program)); !w) {
      return common::Fail(common::Error("写入自启动项失败。", w.error().SystemError()));
    }
  }
  return record(a, phase::written);
}

// unlink removes a link itself and refuses a directory, so nothing else can be deleted here.
common::Result<> removeEntry(const Autostart& a) {
  if (::unlink(a.entry.c_str()) == 0 || errno == ENOENT) return {};
  return common::Fail(common::Error("删除自启动项失败。", std::error_code(errno, std::generic_category())));
}

// Whether an Exec value can start `program`: UTF-8 text without controls, as a desktop file
// holds, and not both "%" (which needs env, see AutostartEntry) and "=" (which env would take
// for a variable).
bool startable(std::string_view program) {
  const bool percent = program.find('%') != std::string_view::npos;
  return common::Escaped(program) == program && !(percent && program.find('=') != std::string_view::npos);
}

// `program` as a word of an Exec value. A word with a reserved character goes in double
// quotes, with ", `, $ and \ escaped by a backslash; % is doubled so that it is no field code;
// and as the value is also a string, whose own escape comes first when read, every backslash is
// doubled once more.
std::string execWord(std::string_view program) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  constexpr std::string_view escaped = "\"`$\\";
  const bool quoted = program.find_first_of(reserved) != std::string_view::npos;
  std::string word = quoted ? "\"" : "";
  for (const char c : program) {
    if (quoted && escaped.find(c) != std::string_view::npos) word += "\\\\";
    word += c == '\\' ? "\\\\" : c == '%' ? "%%" : std::string(1, c);
  }
  if (quoted) word += '"';
  return word;
}

}  // namespace

common::Result<std::string> ConfigHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return common::Fail("读取用户目录失败。");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  return xdg != nullptr && xdg[0] == '/' ? std::string(xdg) : std::string(home) + "/.config";
}

common::Result<Autostart> AutostartFor(const std::string& assistantDir) {
  const auto config = ConfigHome();
  if (!config) return std::unexpected(config.error());

  std::error_code ec;
  std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return common::Fail("找不到助手程序的位置。");
  // When an upgrade has replaced the running file the kernel names it "<path> (deleted)"; the
  // entry is to start the new file at <path>.
  constexpr std::string_view deleted = " (deleted)";
  if (program.ends_with(deleted) && ::access(program.c_str(), F_OK) != 0) {
    program.resize(program.size() - deleted.size());
  }
  if (!startable(program)) {
    return common::Fail("助手程序所在的路径无法写进自启动项，登录后连接助手不会自动启动；请把它安装到其他路径。");
  }
  return Autostart{*config + "/autostart/orvane-assistant.desktop", assistantDir + "/autostart.json", program};
}

common::Result<bool> AutostartOn(const Autostart& a) {
  const auto p = readPhase(a);
  if (!p) return std::unexpected(p.error());
  if (*p != phase::written) return *p == phase::on;
  // Our entry gone means the user deleted it: off already, as the next connect records.
  return entryPresent(a);
}

common::Result<> EnsureAutostart(const Autostart& a) {
  const auto p = readPhase(a);
  if (!p) return std::unexpected(p.error());
  if (*p == phase::off) return {};
  if (*p == phase::on) return claimEntry(a);
  const auto present = entryPresent(a);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  return record(a, phase::off);
}

common::Result<> RemoveAutostart(const Autostart& a) {
  // Codex no longer needs the assistant, so the entry goes even when the choice cannot be read;
  // that choice stays as it is, for the user to see and make again.
  const auto p = readPhase(a);
  // Recorded before the entry goes: if removing it fails, the entry left behind is taken as
  // ours at the next connect rather than as deleted by hand.
  if (p && *p == phase::written) {
    if (const auto r = record(a, phase::on); !r) return r;
  }
  return removeEntry(a);
}

common::Result<> SetAutostart(const Autostart& a, bool on, bool connected) {
  if (!on) {
    if (const auto r = record(a, phase::off); !r) return r;
    return removeEntry(a);
  }
  if (connected) return claimEntry(a);
  const auto present = entryPresent(a);
  if (!present) return std::unexpected(present.error());
  return record(a, *present ? phase::written : phase::on);
}

std::string AutostartEntry(std::string_view program) {
  // GLib looks the first word up before it turns "%%" back into "%", and so would not find a
  // program whose path holds "%": env, found on every search path, starts it instead.
  const std::string_view starter = program.find('%') != std::string_view::npos ? "env " : "";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvane 连接助手\n"
         "Comment=登录后在后台启动 Orvane 连接助手，让 Codex 保持连接\n"
         "Exec=" + std::string(starter) + execWord(program) + " --background\n"
         "Icon=orvane-assistant\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace platform
