#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using platform::Autostart;

constexpr const char* program = "/usr/bin/orvane-assistant";
constexpr const char* usersEntry = "[Desktop Entry]\nType=Application\nName=我的助手\nExec=/usr/bin/true\n";
constexpr const char* choiceUnreadable =
    "无法读取自启动设置文件 autostart.json。请运行 orvane-assistant autostart on 或 off 重新选择。";

// One user's autostart folder and assistant directory, neither made yet.
struct Home {
  support::TempDir dir;
  Autostart a{dir / "config/autostart/orvane-assistant.desktop", dir / "assistant/autostart.json", program};
};

// The exit status and standard output of a program run to its end.
std::pair<std::optional<int>, std::string> run(const std::string& path, const std::vector<std::string>& args) {
  support::Child child(path, args);
  std::string output;
  while (const auto line = child.readLine()) output += *line + "\n";
  return {child.wait(), output};
}

// What desktop-file-validate says about `text`; empty when it has nothing to say.
std::string validate(const std::string& text) {
  support::TempDir dir;
  const std::string path = dir / "orvane-assistant.desktop";
  support::writeFile(path, text);
  const auto [status, output] = run("/usr/bin/desktop-file-validate", {path});
  return status == 0 ? output : output + "(exit status " + std::to_string(status.value_or(-1)) + ")";
}

// The words of an Exec value as a launcher reads them: first the value's string escapes, then
// the words, a word in double quotes taking \", \`, \$ and \\, and "%%" standing for "%".
// Empty when the value breaks a rule.
std::vector<std::string> execWords(std::string_view value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      text += value[i];
      continue;
    }
    if (++i == value.size()) return {};
    constexpr std::string_view codes = "sntr\\", meant = " \n\t\r\\";
    if (codes.find(value[i]) == std::string_view::npos) return {};
    text += meant[codes.find(value[i])];
  }
  std::vector<std::string> words;
  std::optional<std::string> word;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (++i == text.size() || text[i] != '%') return {};
      word = word.value_or("") + '%';
    } else if (quoted && c == '\\') {
      if (++i == text.size() || std::string_view("\"`$\\").find(text[i]) == std::string_view::npos) return {};
      *word += text[i];
    } else if (c == '"') {
      quoted = !quoted;
      word = word.value_or("");
    } else if (quoted) {
      *word += c;
    } else if (c == ' ') {
      if (word) words.push_back(*word);
      word.reset();
    } else if (std::string_view("\t\n'\\><~|&;$*?#()`").find(c) != std::string_view::npos) {
      return {};
    } else {
      word = word.value_or("") + c;
    }
  }
  if (quoted) return {};
  if (word) words.push_back(*word);
  return words;
}

std::string execValue(const std::string& entry) {
  const auto start = entry.find("\nExec=") + 6;
  return entry.substr(start, entry.find('\n', start) - start);
}

TEST(EnsureAutostart, WritesAValidOwnerOnlyEntry) {
  Home h;
  ASSERT_TRUE(platform::EnsureAutostart(h.a));
  EXPECT_EQ(support::readFile(h.a.entry), platform::AutostartEntry(program));
  EXPECT_EQ(validate(support::readFile(h.a.entry)), "");
  EXPECT_EQ(support::mode(h.a.entry), 0600u);
  EXPECT_EQ(support::mode(h.a.choice), 0600u);
  EXPECT_EQ(execWords(execValue(support::readFile(h.a.entry))), (std::vector<std::string>{program, "--background"}));
}

// What happens to the entry and the choice over a run of the user's and the assistant's steps.
enum class Step { Connect, Edit, DeleteByHand, Restore, TurnOff, TurnOn, TurnOnConnected };
enum class Entry { Absent, Ours, Users };
struct Story {
  const char* name;
  std::vector<Step> steps;
  Entry entry;
  bool on;
};

class AutostartStory : public testing::TestWithParam<Story> {};

TEST_P(AutostartStory, EndsWithTheEntryAndChoiceExpected) {
  Home h;
  for (const Step step : GetParam().steps) {
    switch (step) {
      case Step::Connect: ASSERT_TRUE(platform::EnsureAutostart(h.a)); break;
      case Step::Edit:
        std::filesystem::create_directories(std::filesystem::path(h.a.entry).parent_path());
        support::writeFile(h.a.entry, usersEntry);
        break;
      case Step::DeleteByHand: ASSERT_EQ(::unlink(h.a.entry.c_str()), 0); break;
      case Step::Restore: ASSERT_TRUE(platform::RemoveAutostart(h.a)); break;
      case Step::TurnOff: ASSERT_TRUE(platform::SetAutostart(h.a, false, true)); break;
      case Step::TurnOn: ASSERT_TRUE(platform::SetAutostart(h.a, true, false)); break;
      case Step::TurnOnConnected: ASSERT_TRUE(platform::SetAutostart(h.a, true, true)); break;
    }
  }
  switch (GetParam().entry) {
    case Entry::Absent: EXPECT_FALSE(support::exists(h.a.entry)); break;
    case Entry::Ours: EXPECT_EQ(support::readFile(h.a.entry), platform::AutostartEntry(program)); break;
    case Entry::Users: EXPECT_EQ(support::readFile(h.a.entry), usersEntry); break;
  }
  EXPECT_EQ(platform::AutostartOn(h.a), GetParam().on);
}

using enum Step;
INSTANTIATE_TEST_SUITE_P(
    Autostart, AutostartStory,
    testing::Values(
        Story{"OnBeforeAnyConnect", {}, Entry::Absent, true},
        Story{"ConnectWritesTheEntry", {Connect}, Entry::Ours, true},
        Story{"AnEditedEntryIsKept", {Connect, Edit, Connect}, Entry::Users, true},
        Story{"AnEntryOfTheUsersIsKept", {Edit, Connect}, Entry::Users, true},
        Story{"DeletingTheEntryTurnsAutostartOff", {Connect, DeleteByHand, Connect}, Entry::Absent, false},
        Story{"DeletedStaysDeletedAtLaterConnects", {Connect, DeleteByHand, Connect, Connect}, Entry::Absent, false},
        Story{"DeletedStaysDeletedAfterRestore", {Connect, DeleteByHand, Connect, Restore, Connect}, Entry::Absent,
              false},
        Story{"DeletingAnEditedEntryTurnsAutostartOff", {Connect, Edit, DeleteByHand, Connect}, Entry::Absent, false},
        Story{"TurningOnWritesAtTheNextConnect", {Connect, DeleteByHand, Connect, TurnOn}, Entry::Absent, true},
        Story{"TurnedOnAndConnected", {Connect, DeleteByHand, Connect, TurnOn, Connect}, Entry::Ours, true},
        Story{"TurningOnWhileConnectedWritesAtOnce", {Connect, DeleteByHand, TurnOnConnected}, Entry::Ours, true},
        Story{"TurningOnAgainKeepsTheEntryOurs", {Connect, TurnOn, DeleteByHand, Connect}, Entry::Absent, false},
        Story{"TurningOffRemovesTheEntry", {Connect, TurnOff}, Entry::Absent, false},
        Story{"OffWritesNothingAtConnect", {Connect, TurnOff, Connect, Connect}, Entry::Absent, false},
        Story{"RestoreRemovesTheEntry", {Connect, Restore}, Entry::Absent, true},
        Story{"ConnectAfterRestoreWritesAgain", {Connect, Restore, Connect}, Entry::Ours, true},
        Story{"RestoreKeepsOff", {TurnOff, Restore, Connect}, Entry::Absent, false}),
    [](const testing::TestParamInfo<Story>& info) { return std::string(info.param.name); });

// A link at the entry's path is the user's entry: kept while autostart is on; restore and
// turning off remove the link and leave the file it points to.
TEST(Autostart, RemovesALinkAndLeavesItsTarget) {
  for (const bool restore : {true, false}) {
    Home h;
    const std::string target = h.dir / "mine.desktop";
    support::writeFile(target, usersEntry);
    std::filesystem::create_directories(std::filesystem::path(h.a.entry).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), h.a.entry.c_str()), 0);

    ASSERT_TRUE(platform::EnsureAutostart(h.a));
    EXPECT_TRUE(std::filesystem::is_symlink(h.a.entry));
    ASSERT_TRUE(restore ? platform::RemoveAutostart(h.a) : platform::SetAutostart(h.a, false, true));
    EXPECT_FALSE(support::exists(h.a.entry)) << "restore " << restore;
    EXPECT_EQ(support::readFile(target), usersEntry) << "restore " << restore;
  }
}

struct BadChoice {
  const char* name;
  std::string content;
};

class AutostartBadChoice : public testing::TestWithParam<BadChoice> {};

// A choice file that makes no sense is an error, writes nothing, and a new choice replaces it.
TEST_P(AutostartBadChoice, IsAnErrorUntilAChoiceIsMade) {
  Home h;
  std::filesystem::create_directories(std::filesystem::path(h.a.choice).parent_path());
  support::writeFile(h.a.choice, GetParam().content);

  const auto on = platform::AutostartOn(h.a);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Message(), choiceUnreadable);
  EXPECT_FALSE(platform::EnsureAutostart(h.a));
  EXPECT_FALSE(support::exists(h.a.entry));

  ASSERT_TRUE(platform::SetAutostart(h.a, true, true));
  EXPECT_EQ(platform::AutostartOn(h.a), true);
  EXPECT_EQ(support::readFile(h.a.entry), platform::AutostartEntry(program));
}

// Restore takes the entry away whatever the choice file holds: Codex no longer needs the
// assistant. The choice stays for the user to make again.
TEST_P(AutostartBadChoice, RestoreStillRemovesTheEntry) {
  Home h;
  ASSERT_TRUE(platform::EnsureAutostart(h.a));
  support::writeFile(h.a.choice, GetParam().content);

  EXPECT_TRUE(platform::RemoveAutostart(h.a));
  EXPECT_FALSE(support::exists(h.a.entry));
  EXPECT_EQ(support::readFile(h.a.choice), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(Autostart, AutostartBadChoice,
                         testing::Values(BadChoice{"Empty", ""}, BadChoice{"Cut", R"({"state":"writ)"},
                                         BadChoice{"NotAnObject", R"("on")"}, BadChoice{"NoState", "{}"},
                                         BadChoice{"UnknownState", R"({"state":"maybe"})"},
                                         BadChoice{"StateNotText", R"({"state":true})"}),
                         [](const testing::TestParamInfo<BadChoice>& info) { return std::string(info.param.name); });

TEST(AutostartOn, KeepsTheCauseOfAFailedRead) {
  Home h;
  std::filesystem::create_directories(h.a.choice);
  const auto on = platform::AutostartOn(h.a);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Message(), choiceUnreadable);
  EXPECT_EQ(on.error().SystemError(), std::errc::is_a_directory);
}

// Something at the choice's path that is not a small regular file: read without following,
// blocking or filling memory, it is the same error as a damaged file.
struct OddChoice {
  const char* name;
  void (*make)(const std::string& choice, const std::string& beside);
};

class AutostartOddChoice : public testing::TestWithParam<OddChoice> {};

TEST_P(AutostartOddChoice, IsAnErrorAndRestoreStillRemovesTheEntry) {
  Home h;
  ASSERT_TRUE(platform::EnsureAutostart(h.a));
  ASSERT_EQ(::unlink(h.a.choice.c_str()), 0);
  GetParam().make(h.a.choice, h.dir.path());

  const auto on = platform::AutostartOn(h.a);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Message(), choiceUnreadable);
  EXPECT_FALSE(platform::EnsureAutostart(h.a));
  EXPECT_TRUE(platform::RemoveAutostart(h.a));
  EXPECT_FALSE(support::exists(h.a.entry));

  // A new choice replaces whatever was there.
  ASSERT_TRUE(platform::SetAutostart(h.a, true, true));
  EXPECT_EQ(platform::AutostartOn(h.a), true);
  EXPECT_EQ(support::readFile(h.a.entry), platform::AutostartEntry(program));
}

INSTANTIATE_TEST_SUITE_P(
    Autostart, AutostartOddChoice,
    testing::Values(OddChoice{"LinkToAnEndlessDevice",
                              [](const std::string& choice, const std::string&) {
                                ASSERT_EQ(::symlink("/dev/zero", choice.c_str()), 0);
                              }},
                    OddChoice{"LinkToAGoodChoice",
                              [](const std::string& choice, const std::string& beside) {
                                support::writeFile(beside + "/off.json", R"({"state":"off"})");
                                ASSERT_EQ(::symlink((beside + "/off.json").c_str(), choice.c_str()), 0);
                              }},
                    OddChoice{"LongerThanAnyChoice",
                              [](const std::string& choice, const std::string&) {
                                support::writeFile(choice, std::string(4096, ' ') + R"({"state":"off"})");
                              }}),
    [](const testing::TestParamInfo<OddChoice>& info) { return std::string(info.param.name); });

// A link at the entry's path that leads nowhere starts nothing: it is no entry. Where we wrote
// the entry, the user has taken it away (off); where we had not, the connect writes ours.
TEST(Autostart, ALinkToNothingIsNoEntry) {
  for (const bool written : {true, false}) {
    Home h;
    if (written) {
      ASSERT_TRUE(platform::EnsureAutostart(h.a));
    }
    std::filesystem::create_directories(std::filesystem::path(h.a.entry).parent_path());
    ::unlink(h.a.entry.c_str());
    ASSERT_EQ(::symlink((h.dir / "gone.desktop").c_str(), h.a.entry.c_str()), 0);

    EXPECT_EQ(platform::AutostartOn(h.a), !written) << "written " << written;
    ASSERT_TRUE(platform::EnsureAutostart(h.a));
    EXPECT_EQ(platform::AutostartOn(h.a), !written) << "written " << written;
    EXPECT_EQ(std::filesystem::is_symlink(h.a.entry), written) << "written " << written;
    if (!written) {
      EXPECT_EQ(support::readFile(h.a.entry), platform::AutostartEntry(program));
    }
  }
}

// What a GLib launcher does with the entry: `gio launch` starts the program the entry names,
// here a script in a folder of the test that notes the words it was started with.
std::string launchedWith(const std::string& entry, const std::string& program) {
  support::TempDir dir;
  const std::string path = dir / "orvane-assistant.desktop";
  support::writeFile(path, entry);
  std::filesystem::create_directories(std::filesystem::path(program).parent_path());
  support::writeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >\"$0.new\" && mv \"$0.new\" \"$0.ran\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto [status, output] = run("/usr/bin/gio", {"launch", path});
  if (status != 0) return "gio launch: exit status " + std::to_string(status.value_or(-1));
  for (int i = 0; i < 2000 && !support::exists(program + ".ran"); ++i) ::usleep(10000);
  return support::exists(program + ".ran") ? support::readFile(program + ".ran") : "not started";
}

// Program paths with the characters that Exec quoting is about: each entry must pass
// desktop-file-validate, name exactly the program (through env when its path holds "%", which
// GLib would look up before undoing "%%"), and start it under gio launch.
struct ProgramPath {
  const char* name;
  std::string path;
};

class AutostartExec : public testing::TestWithParam<ProgramPath> {};

TEST_P(AutostartExec, NamesExactlyTheProgram) {
  const std::string entry = platform::AutostartEntry(GetParam().path);
  EXPECT_EQ(validate(entry), "") << entry;
  std::vector<std::string> words{GetParam().path, "--background"};
  if (GetParam().path.find('%') != std::string::npos) words.insert(words.begin(), "env");
  EXPECT_EQ(execWords(execValue(entry)), words) << entry;
}

TEST_P(AutostartExec, StartsTheProgramUnderGio) {
  support::TempDir dir;
  const std::string program = dir.path() + GetParam().path;
  const std::string entry = platform::AutostartEntry(program);
  EXPECT_EQ(launchedWith(entry, program), program + "\n--background\n") << entry;
}

INSTANTIATE_TEST_SUITE_P(
    Autostart, AutostartExec,
    testing::Values(ProgramPath{"Plain", "/usr/bin/orvane-assistant"},
                    ProgramPath{"Spaces", "/home/张 三/My Apps/orvane-assistant"},
                    ProgramPath{"DoubleQuotes", R"(/opt/"orvane"/orvane-assistant)"},
                    ProgramPath{"Dollar", "/opt/$HOME/orvane-assistant"},
                    ProgramPath{"Backslash", R"(/opt/back\slash/orvane-assistant)"},
                    ProgramPath{"BackslashBeforeQuote", R"(/opt/a\"b/orvane-assistant)"},
                    ProgramPath{"TrailingBackslash", R"(/opt/a\)"},
                    ProgramPath{"Percent", "/opt/100%u/orvane-assistant"},
                    ProgramPath{"DoublePercent", "/opt/%%f"},
                    ProgramPath{"Backtick", "/opt/`id`/orvane-assistant"},
                    ProgramPath{"SingleQuote", "/home/o'brien/orvane-assistant"},
                    ProgramPath{"ShellCharacters", "/opt/a;b|c&d<e>f*g?h#i(j)~k/orvane-assistant"},
                    ProgramPath{"Everything", R"(/opt/a "b" $c `d` \e %f 'g'/orvane assistant)"}),
    [](const testing::TestParamInfo<ProgramPath>& info) { return std::string(info.param.name); });

// The entry goes in the autostart folder of XDG_CONFIG_HOME only when that is an absolute path;
// without an absolute home there is none (a relative one would name another folder from every
// working directory).
TEST(AutostartFor, FindsTheAutostartFolder) {
  struct Case {
    const char* home;
    const char* configHome;
    const char* entry;  // empty: no autostart
  };
  const Case cases[] = {
      {"/home/u", "/xdg/config", "/xdg/config/autostart/orvane-assistant.desktop"},
      {"/home/u", "xdg/config", "/home/u/.config/autostart/orvane-assistant.desktop"},
      {"/home/u", "", "/home/u/.config/autostart/orvane-assistant.desktop"},
      {"/home/u", nullptr, "/home/u/.config/autostart/orvane-assistant.desktop"},
      {"home/u", nullptr, ""},
      {"", "/xdg/config", ""},
  };
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto put = [](const char* name, const std::optional<std::string>& value) {
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  };
  const auto home = saved("HOME"), configHome = saved("XDG_CONFIG_HOME");
  for (const Case& c : cases) {
    ::setenv("HOME", c.home, 1);
    put("XDG_CONFIG_HOME", c.configHome != nullptr ? std::optional<std::string>(c.configHome) : std::nullopt);
    const auto a = platform::AutostartFor("/home/u/.config/Orvane/ConnectionAssistant");
    const std::string where = std::string(c.home) + ", " + (c.configHome != nullptr ? c.configHome : "(unset)");
    EXPECT_EQ(a ? a->entry : "", c.entry) << where;
    if (a) {
      EXPECT_EQ(a->choice, "/home/u/.config/Orvane/ConnectionAssistant/autostart.json") << where;
    }
  }
  put("HOME", home);
  put("XDG_CONFIG_HOME", configHome);
}

}  // namespace
