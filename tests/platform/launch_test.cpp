/*
 * Runs the launch functions of platform against fake programs: shell scripts in a temporary
 * directory that PATH or HOME is pointed at. Each fake writes what it was given or what it sees to
 * a file there, and the test compares that file with the expected text, or checks that it is
 * absent where the launch must be refused. The fixtures build on one another: the base swaps PATH,
 * the next adds fake terminals and a fake CLI, and the last swaps the proxy variables.
 * Environment, working directory and signal state belong to the whole test process, so whatever
 * changes them puts them back.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/lock.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

using support::awaitFile;
using support::TempDir;
using support::writeScript;

// The test build's website roots (see CMakeLists.txt).
constexpr const char* mainlandSite = "https://cn.orvane.test";
constexpr const char* internationalSite = "https://orvane.test";

// Shell text that records what a started program sees: its descriptors, its ignored signals, its working directory and
// CODEX_HOME, into `out` (written whole at once).
std::string probe(const std::string& out) {
  // The listing shows link targets, so a leaked file can be recognised by its path. `ls` and
  // `grep` report on themselves, which works because descriptors and ignored signals pass from the
  // shell to its children. The `mv` comes last, so a reader waiting for `out` cannot find half a
  // record. `out` stands between single quotes and must hold none itself.
  return "{ ls -l /proc/self/fd; grep '^SigIgn' /proc/self/status; printf 'pwd=%s\\nhome=%s\\n' \"$PWD\" "
         "\"$CODEX_HOME\"; } > '" +
         out + ".tmp' && mv '" + out + ".tmp' '" + out + "'\n";
}

// Whether the SigIgn line of a recorded /proc/<pid>/status has `signal`'s bit.
bool signalIgnored(const std::string& status, int signal) {
  // The label with its colon and tab is 8 characters long, and the 16 hex digits of the mask
  // follow it.
  const auto at = status.find("SigIgn:\t");
  // A record without the line counts as ignored, so callers that expect false fail on it instead
  // of passing on no evidence.
  if (at == std::string::npos) return true;
  // Signal n is bit n - 1: SIGPIPE is 13 on Linux, so a mask of 0000000000001000 shifted right by
  // 12 gives 1.
  return (std::stoull(status.substr(at + 8, 16), nullptr, 16) >> (signal - 1)) & 1;
}

// A search path of the test's own, the environment's restored afterwards.
class Launchers : public ::testing::Test {
 protected:
  // PATH becomes this one directory, so a lookup through it finds only the fakes a test has
  // installed and not the machine's own opener or terminals.
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
    std::filesystem::create_directories(dir_ / "bin");
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  TempDir dir_;
  std::string savedPath_;
};

// ---- programs ----

// The limit is what bounds the macOS Terminal launch.
TEST(RunProgram, KillsTheProgramOnceItsLimitPasses) {
  // The sleep would last 30 seconds and the limit is 200 milliseconds, so the program can only end
  // by being killed; signal 9 is SIGKILL. The second run shows that a program finishing within its
  // limit succeeds.
  const auto ran = platform::runProgram({"/bin/sleep", "30"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message(), "signal 9");
  EXPECT_TRUE(platform::runProgram({"/bin/true"}, std::chrono::seconds(30)));
}

// ---- OpenURL ----

struct page {
  // Becomes the last part of the test's name, where GoogleTest takes only letters, digits and
  // underscores, and each name must be unique within the table.
  const char* name;
  std::string url;
  bool allowed;
  // GoogleTest finds this through argument-dependent lookup and prints the URL in its messages;
  // without it the parameter would show as raw bytes.
  friend void PrintTo(const page& p, std::ostream* os) { *os << p.url; }
};

// Launchers already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class OpenURLPages : public Launchers, public ::testing::WithParamInterface<page> {};

// The fake opener writes one line per argument, so a second argument would show as an extra line.
// The file is read without waiting, which relies on OpenURL returning after the opener has ended.
// For a refused page the absent file shows that the opener was not started at all.
TEST_P(OpenURLPages, OnlyTheFourPagesReachTheOpener) {
  writeScript(dir_ / "bin/xdg-open", "printf '%s\\n' \"$@\" > '" + (dir_ / "opened") + "'\n");
  const auto opened = platform::OpenURL(GetParam().url);
  if (GetParam().allowed) {
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(support::readFile(dir_ / "opened"), GetParam().url + "\n");  // the URL as the only argument
  } else {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), "此链接暂不支持打开。");
    EXPECT_FALSE(support::exists(dir_ / "opened"));
  }
}

// The accepted URLs are matched as exact text. The refused rows lie close to them: one trailing
// slash, one extra letter, a query, http in place of https, or capitals in the host. HostExtended
// begins with an accepted root, so a mere prefix comparison would let it through.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenURLPages,
    ::testing::Values(page{"InternationalRoot", internationalSite, true}, page{"MainlandRoot", mainlandSite, true},
                      page{"InternationalTokens", std::string(internationalSite) + "/tokens", true},
                      page{"MainlandTokens", std::string(mainlandSite) + "/tokens", true},
                      page{"RootWithTrailingSlash", std::string(internationalSite) + "/", false},
                      page{"TokensWithTrailingSlash", std::string(mainlandSite) + "/tokens/", false},
                      page{"PlainHTTP", "http://orvane.test", false},
                      page{"PlainHTTPTokens", "http://cn.orvane.test/tokens", false},
                      page{"OtherPath", std::string(internationalSite) + "/dashboard", false},
                      page{"TokensWithMore", std::string(internationalSite) + "/tokensx", false},
                      page{"TokensWithQuery", std::string(mainlandSite) + "/tokens?next=1", false},
                      page{"HostExtended", "https://orvane.test.example.com", false},
                      page{"OtherCase", "https://ORVANE.test", false}, page{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The opener starts but ends with status 3, and that status has to come back as the error text; a
// successful start is not enough.
TEST_F(Launchers, OpenerFailureIsPassedOn) {
  writeScript(dir_ / "bin/xdg-open", "exit 3\n");
  const auto opened = platform::OpenURL(internationalSite);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "exit status 3");
}

// With no xdg-open in the test's bin directory the start itself fails, and the caller gets the
// system's error code instead of an exit status.
TEST_F(Launchers, MissingOpenerGivesTheSystemError) {
  const auto opened = platform::OpenURL(internationalSite);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().SystemError(), std::errc::no_such_file_or_directory);
}

// ---- FindCLI ----

// One arrangement of files; "$T" stands for the temporary directory, which is also the working
// directory while the search runs.
struct search {
  const char* name;
  // The target of a link is taken relative to the temporary directory and need not exist, which is
  // how a dangling link is made.
  std::vector<std::pair<std::string, std::string>> files;  // path, kind: exec, plain, others-exec, dir, link:<target>
  std::string searchPath;
  std::vector<std::string> places;
  std::string expected;
  friend void PrintTo(const search& s, std::ostream* os) { *os << s.name; }
};

// Replaces until no "$T" is left, so `root` must not contain "$T" itself or the loop would not
// end. With root /tmp/a, "$T/p1:$T/p2" becomes "/tmp/a/p1:/tmp/a/p2".
std::string expand(std::string text, const std::string& root) {
  for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, root);
  return text;
}

class FindCLIOrder : public ::testing::TestWithParam<search> {
 protected:
  // Relative and empty search path entries refer to the working directory, so it has to be the one
  // holding the arranged files.
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before dir_ is destroyed, so the process has left the temporary directory by the time
  // that goes away.
  void TearDown() override { std::filesystem::current_path(saved_); }

  TempDir dir_;
  std::filesystem::path saved_;
};

TEST_P(FindCLIOrder, FindsTheRightOne) {
  const auto& p = GetParam();
  for (const auto& [relative, kind] : p.files) {
    const std::string path = dir_ / relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A directory gets mode 0755, so its execute bits alone would make it look like a program;
    // only a check of the file type can pass it over.
    if (kind == "dir") {
      std::filesystem::create_directories(path);
      ::chmod(path.c_str(), 0755);
    } else if (kind.starts_with("link:")) {
      std::filesystem::create_symlink(dir_ / kind.substr(5), path);
    } else {
      // The chmod decides the final mode: "exec" is 0755, "others-exec" is 0641 with an execute
      // bit for others alone, and "plain" is 0644 with none.
      writeScript(path, "exit 0\n");
      ::chmod(path.c_str(), kind == "exec" ? 0755 : kind == "others-exec" ? 0641 : 0644);
    }
  }
  std::vector<std::string> places;
  for (const auto& place : p.places) places.push_back(expand(place, dir_.path()));
  // This overload-like lower-case function takes the search path and the fixed places as
  // arguments, so the table needs no change to the environment; FindCLI, tested further down, uses
  // PATH and HOME.
  EXPECT_EQ(platform::findCLI(expand(p.searchPath, dir_.path()), places), expand(p.expected, dir_.path()));
}

// A hit through a relative entry is not returned, yet it ends the path search: with "rel:$T/p2"
// and a program in both, p2 is not used and the search goes on to the fixed places. An empty entry
// acts the same way for the working directory, so ":$T/p2" without fixed places gives "". A
// relative entry without a hit is simply skipped. Among the fixed places the first regular file
// with any execute bit wins, links being followed.
INSTANTIATE_TEST_SUITE_P(
    Table, FindCLIOrder,
    ::testing::Values(
        search{"SearchPathBeforeFixedPlaces",
               {{"p1/codex", "exec"}, {"brew/codex", "exec"}},
               "$T/p1",
               {"$T/brew/codex"},
               "$T/p1/codex"},
        search{"FirstEntryWins", {{"p1/codex", "exec"}, {"p2/codex", "exec"}}, "$T/p1:$T/p2", {}, "$T/p1/codex"},
        search{"TrailingSlashEntry", {{"p1/codex", "exec"}}, "$T/p1/", {}, "$T/p1/codex"},
        search{"NonExecutableOnPathPassedOver",
               {{"p1/codex", "plain"}, {"p2/codex", "exec"}},
               "$T/p1:$T/p2",
               {},
               "$T/p2/codex"},
        search{
            "DirectoryOnPathPassedOver", {{"p1/codex", "dir"}, {"p2/codex", "exec"}}, "$T/p1:$T/p2", {}, "$T/p2/codex"},
        search{"RelativeEntryWithoutHitSkipped", {{"p2/codex", "exec"}}, "rel:$T/p2", {}, "$T/p2/codex"},
        search{"RelativeEntryHitEndsThePathSearch",
               {{"rel/codex", "exec"}, {"p2/codex", "exec"}, {"brew/codex", "exec"}},
               "rel:$T/p2",
               {"$T/brew/codex"},
               "$T/brew/codex"},
        search{"EmptyEntryIsTheWorkingDirectory", {{"codex", "exec"}, {"p2/codex", "exec"}}, ":$T/p2", {}, ""},
        search{"EmptySearchPath", {{"codex", "exec"}}, "", {"$T/brew/codex"}, ""},
        search{"FixedPlaceWithoutExecuteBitsPassedOver",
               {{"brew/codex", "plain"}, {"local/codex", "exec"}},
               "",
               {"$T/brew/codex", "$T/local/codex"},
               "$T/local/codex"},
        search{"FixedPlaceDirectoryPassedOver",
               {{"brew/codex", "dir"}, {"local/codex", "exec"}},
               "",
               {"$T/brew/codex", "$T/local/codex"},
               "$T/local/codex"},
        search{"FixedPlaceOthersExecuteBitCounts",
               {{"brew/codex", "others-exec"}},
               "",
               {"$T/brew/codex"},
               "$T/brew/codex"},
        search{"FixedPlaceLinkToExecutableCounts",
               {{"real/codex-1.0", "exec"}, {"brew/codex", "link:real/codex-1.0"}},
               "",
               {"$T/brew/codex"},
               "$T/brew/codex"},
        search{"FixedPlaceDanglingLinkPassedOver",
               {{"brew/codex", "link:gone"}, {"local/codex", "exec"}},
               "",
               {"$T/brew/codex", "$T/local/codex"},
               "$T/local/codex"},
        search{"NothingAnywhere", {}, "$T/p1", {"$T/brew/codex"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Launchers, FindCLISearchesTheEnvironmentsPath) {
  writeScript(dir_ / "bin/codex", "exit 0\n");
  EXPECT_EQ(platform::FindCLI(), dir_ / "bin/codex");
}

// The two system-wide places come before the one under HOME, so on a machine that has either of
// them this fallback cannot be observed and the test is skipped.
TEST_F(Launchers, FindCLIFallsBackToTheUsersLocalBin) {
  for (const char* place : {"/opt/homebrew/bin/codex", "/usr/local/bin/codex"}) {
    if (support::exists(place)) GTEST_SKIP() << place << " exists on this machine";
  }
  const char* savedHome = std::getenv("HOME");
  const std::string home = savedHome ? savedHome : "";
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  // Nothing is installed yet, so the result is empty; this shows that the later hit comes from the
  // new file and that HOME is looked up again on each call.
  EXPECT_EQ(platform::FindCLI(), "");
  writeScript(dir_ / "home/.local/bin/codex", "exit 0\n");
  EXPECT_EQ(platform::FindCLI(), dir_ / "home/.local/bin/codex");
  ::setenv("HOME", home.c_str(), 1);
}

// ---- terminalCommand and shellQuote ----

TEST(TerminalCommand, QuotesEachPathAsOneWord) {
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds \'
  // and opens it again. Two quotes alone thus become the opening quote, '\'' twice, and the
  // closing quote.
  EXPECT_EQ(platform::shellQuote("/tmp/it's"), R"('/tmp/it'\''s')");
  EXPECT_EQ(platform::shellQuote("''"), R"(''\'''\''')");
  EXPECT_EQ(platform::terminalCommand("/usr/bin/codex", "/tmp/it's", "/home/u/.codex").value(),
            R"(cd -- '/tmp/it'\''s' && export CODEX_HOME='/home/u/.codex' && exec '/usr/bin/codex')");
}

struct badPaths {
  const char* name;
  // Each row spoils exactly one of the three, so a refusal can only come from that one.
  std::string cli, folder, home;
  friend void PrintTo(const badPaths& b, std::ostream* os) { *os << b.name; }
};

class TerminalCommandPaths : public ::testing::TestWithParam<badPaths> {};

TEST_P(TerminalCommandPaths, AreRefused) {
  const auto& p = GetParam();
  const auto command = platform::terminalCommand(p.cli, p.folder, p.home);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().Message(), "项目或 Codex 路径无效。");
}

using namespace std::string_literals;
// The s suffix keeps the embedded NUL: "/p\0q"s has four characters, while the plain literal would
// be cut to "/p", a valid absolute path, and the row would test nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, TerminalCommandPaths,
    ::testing::Values(badPaths{"EmptyCLI", "", "/p", "/h"}, badPaths{"RelativeCLI", "bin/codex", "/p", "/h"},
                      badPaths{"NulInCLI", "/bin/co\0dex"s, "/p", "/h"}, badPaths{"EmptyFolder", "/c", "", "/h"},
                      badPaths{"RelativeFolder", "/c", "project", "/h"}, badPaths{"NulInFolder", "/c", "/p\0q"s, "/h"},
                      badPaths{"EmptyHome", "/c", "/p", ""}, badPaths{"RelativeHome", "/c", "/p", "./.codex"},
                      badPaths{"NulInHome", "/c", "/p", "/h\0"s}),
    [](const auto& info) { return std::string(info.param.name); });

// The produced command, run by a real shell, enters the folder, sets CODEX_HOME and starts the
// CLI, however many quotes, spaces and dollar signs the paths hold, and expands none of them.
TEST(TerminalCommand, RunsLiterallyInAShell) {
  TempDir dir;
  // Each name holds text a shell would act on if it were unquoted or in double quotes: variables,
  // both forms of command substitution, quotes and a backslash. Any expansion would change the
  // recorded pwd or home line, which is compared up to its newline.
  const std::string folder = dir / "it's a $HOME \"dir\" $(touch pwned) `touch pwned` \\ end";
  const std::string home = dir / "co$dex 'home' ${PATH}";
  const std::string cli = dir / "bin dir/co'dex $1";
  std::filesystem::create_directories(folder);
  writeScript(cli, probe(dir / "seen"));
  const auto command = platform::terminalCommand(cli, folder, home);
  ASSERT_TRUE(command) << command.error().Message();
  ASSERT_TRUE(platform::runProgram({"/bin/sh", "-c", *command}));
  const std::string seen = support::readFile(dir / "seen");
  EXPECT_NE(seen.find("pwd=" + folder + "\nhome=" + home + "\n"), std::string::npos) << seen;
  EXPECT_FALSE(support::exists(dir / "pwned"));
  EXPECT_FALSE(support::exists(folder + "/pwned"));
}

// terminalCommand checks only the form of the paths, so a missing folder still gives a command.
// The failing `cd` then stops the && chain before `exec`, and the shell's non-zero status becomes
// runProgram's error.
TEST(TerminalCommand, MissingFolderStopsBeforeTheCLI) {
  TempDir dir;
  writeScript(dir / "codex", "touch '" + (dir / "ran") + "'\n");
  const auto command = platform::terminalCommand(dir / "codex", dir / "missing", dir / "home");
  ASSERT_TRUE(command);
  EXPECT_FALSE(platform::runProgram({"/bin/sh", "-c", *command}));
  EXPECT_FALSE(support::exists(dir / "ran"));
}

// ---- LaunchCLI ----

// Fake terminal programs: each records its arguments, drops its own run flag and runs the rest.
class LaunchCLITest : public Launchers {
 protected:
  // Called with "-e /bin/sh -c <command>", the fake records all four arguments, drops "-e" and
  // executes "/bin/sh -c <command>". Both records are written before the exec, so once the CLI's
  // own output exists they can be read without waiting.
  void installTerminal(const std::string& name) {
    writeScript(dir_ / ("bin/" + name), "printf '%s\\n' \"$@\" > '" + (dir_ / "args.tmp") + "' && mv '" +
                                            (dir_ / "args.tmp") + "' '" + (dir_ / "args") + "'\nprintf '%s' '" + name +
                                            "' > '" + (dir_ / "terminal") + "'\nshift\nexec \"$@\"\n");
  }
  // The space in the name makes a command that is not quoted properly fail.
  std::string project() {
    std::filesystem::create_directories(dir_ / "my project");
    return dir_ / "my project";
  }
  std::string cli() {
    writeScript(dir_ / "codex", probe(dir_ / "seen"));
    return dir_ / "codex";
  }
};

struct folderCase {
  const char* name;
  const char* kind;  // file, missing, empty
  friend void PrintTo(const folderCase& f, std::ostream* os) { *os << f.name; }
};

class LaunchCLIFolders : public LaunchCLITest, public ::testing::WithParamInterface<folderCase> {};

// A terminal is installed so that the folder is the only possible cause of failure. The "missing"
// kind needs no step of its own: the path is just never created.
TEST_P(LaunchCLIFolders, GiveTheFolderMessageAndStartNothing) {
  installTerminal("x-terminal-emulator");
  std::string folder = dir_ / "folder";
  if (std::string(GetParam().kind) == "file") support::writeFile(folder, "");
  if (std::string(GetParam().kind) == "empty") folder.clear();
  const auto launched = platform::LaunchCLI(cli(), folder, dir_ / "home");
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().Message(), "请选择有效的项目文件夹。");
  EXPECT_FALSE(support::exists(dir_ / "args"));
}

INSTANTIATE_TEST_SUITE_P(Table, LaunchCLIFolders,
                         ::testing::Values(folderCase{"FolderIsAFile", "file"}, folderCase{"FolderMissing", "missing"},
                                           folderCase{"FolderEmpty", "empty"}),
                         [](const auto& info) { return std::string(info.param.name); });

// "codex" is a relative path while the folder is valid, so the error must come from the path check
// and not from the folder check.
TEST_F(LaunchCLITest, BadPathGivesThePathMessageAndStartsNothing) {
  installTerminal("x-terminal-emulator");
  const auto launched = platform::LaunchCLI("codex", project(), dir_ / "home");
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().Message(), "项目或 Codex 路径无效。");
  EXPECT_FALSE(support::exists(dir_ / "args"));
}

TEST_F(LaunchCLITest, NoTerminalProgramGivesTheTerminalMessage) {
  const auto launched = platform::LaunchCLI(cli(), project(), dir_ / "home");
  ASSERT_FALSE(launched);
  EXPECT_EQ(
      launched.error().Message(),
      "启动终端失败，请安装 x-terminal-emulator、gnome-terminal、konsole、xfce4-terminal 或 xterm 中的任一终端程序。");
}

struct terminalCase {
  const char* name;
  std::vector<std::string> installed;
  std::string used;
  std::string runFlag;
  friend void PrintTo(const terminalCase& t, std::ostream* os) { *os << t.name; }
};

class LaunchCLITerminals : public LaunchCLITest, public ::testing::WithParamInterface<terminalCase> {};

// LaunchCLI may return before the CLI has run, hence the wait for its record. The expected
// arguments fill four lines: the run flag, /bin/sh, -c and the whole command. A command split into
// words would give more lines.
TEST_P(LaunchCLITerminals, RunTheCommandAsOneArgumentOfSh) {
  for (const auto& name : GetParam().installed) installTerminal(name);
  const std::string folder = project();
  const std::string home = dir_ / "codex home";
  const std::string codex = cli();
  ASSERT_TRUE(platform::LaunchCLI(codex, folder, home));

  const auto seen = awaitFile(dir_ / "seen");
  ASSERT_TRUE(seen) << "the CLI did not run";
  EXPECT_NE(seen->find("pwd=" + folder + "\nhome=" + home + "\n"), std::string::npos) << *seen;
  EXPECT_EQ(support::readFile(dir_ / "terminal"), GetParam().used);
  EXPECT_EQ(support::readFile(dir_ / "args"),
            GetParam().runFlag + "\n/bin/sh\n-c\n" + platform::terminalCommand(codex, folder, home).value() + "\n");
}

// The last two rows install several terminals, listing the preferred one last, so the choice must
// follow the launcher's own order of preference. The flag differs by program: gnome-terminal takes
// "--" and xfce4-terminal "-x", the others "-e".
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchCLITerminals,
    ::testing::Values(terminalCase{"XTerminalEmulator", {"x-terminal-emulator"}, "x-terminal-emulator", "-e"},
                      terminalCase{"GnomeTerminal", {"gnome-terminal"}, "gnome-terminal", "--"},
                      terminalCase{"Konsole", {"konsole"}, "konsole", "-e"},
                      terminalCase{"Xfce4Terminal", {"xfce4-terminal"}, "xfce4-terminal", "-x"},
                      terminalCase{"Xterm", {"xterm"}, "xterm", "-e"},
                      terminalCase{"AllFiveTakesTheDebianAlternative",
                                   {"xterm", "xfce4-terminal", "konsole", "gnome-terminal", "x-terminal-emulator"},
                                   "x-terminal-emulator",
                                   "-e"},
                      terminalCase{"KonsoleBeforeXterm", {"xterm", "konsole"}, "konsole", "-e"}),
    [](const auto& info) { return std::string(info.param.name); });

// The terminal's NO_PROXY and no_proxy lead with the loopback hosts, so that a proxy set for the
// user cannot come between the CLI and the relay; the user's entries and the rest of the
// environment stay.
struct proxyCase {
  const char* name;
  std::optional<std::string> upper, lower;  // NO_PROXY and no_proxy of the assistant
  std::string upperSeen, lowerSeen;         // what the CLI sees
  friend void PrintTo(const proxyCase& p, std::ostream* os) { *os << p.name; }
};

class LaunchCLIProxies : public LaunchCLITest, public ::testing::WithParamInterface<proxyCase> {
 protected:
  // The old values are saved before any is changed, with nullopt for a variable that was unset, so
  // that TearDown can unset it again instead of leaving it empty. HTTP_PROXY is there to show that
  // other variables pass through unchanged.
  void SetUp() override {
    LaunchCLITest::SetUp();
    for (const auto* name : {"NO_PROXY", "no_proxy", "HTTP_PROXY"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    set("NO_PROXY", GetParam().upper);
    set("no_proxy", GetParam().lower);
    set("HTTP_PROXY", "http://127.0.0.1:9");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set(name, value);
    LaunchCLITest::TearDown();
  }
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// The script prints the three variables in a fixed order, one per line, so an unset one would show
// as an empty line.
TEST_P(LaunchCLIProxies, LeadWithTheLoopbackHosts) {
  installTerminal("x-terminal-emulator");
  writeScript(dir_ / "codex", "printf '%s\\n' \"$NO_PROXY\" \"$no_proxy\" \"$HTTP_PROXY\" > '" + (dir_ / "seen.tmp") +
                                  "' && mv '" + (dir_ / "seen.tmp") + "' '" + (dir_ / "seen") + "'\n");
  ASSERT_TRUE(platform::LaunchCLI(dir_ / "codex", project(), dir_ / "home"));
  const auto seen = awaitFile(dir_ / "seen");
  ASSERT_TRUE(seen) << "the CLI did not run";
  EXPECT_EQ(*seen, GetParam().upperSeen + "\n" + GetParam().lowerSeen + "\nhttp://127.0.0.1:9\n");
}

const std::string loopback = "127.0.0.1,localhost,::1";
INSTANTIATE_TEST_SUITE_P(
    Table, LaunchCLIProxies,
    ::testing::Values(
        proxyCase{"Unset", std::nullopt, std::nullopt, loopback, loopback},
        proxyCase{"SetWithoutLoopback", "corp.example", "corp.example", loopback + ",corp.example",
                  loopback + ",corp.example"},
        proxyCase{"SetWithSomeLoopback", "LOCALHOST, corp.example,127.0.0.1,.internal", "::1",
                  loopback + ",corp.example,.internal", loopback},
        proxyCase{"LowercaseOnly", std::nullopt, "corp.example", loopback + ",corp.example",
                  loopback + ",corp.example"}),
    [](const auto& info) { return std::string(info.param.name); });

// The started programs get nothing of ours: no descriptor (not even the instance lock, which
// would outlive the assistant in a terminal that stays open), no blocked or ignored signal.
TEST_F(LaunchCLITest, StartedProgramsInheritNoDescriptorsOrSignalState) {
  // A descriptor without O_CLOEXEC survives exec, so it stays out of the started programs only if
  // the launcher closes it.
  const int marker = ::open((dir_ / "marker").c_str(), O_CREAT | O_RDWR, 0600);  // without O_CLOEXEC
  ASSERT_GE(marker, 0);
  auto lock = platform::Lock(dir_ / "assistant");
  ASSERT_TRUE(lock);
  // A blocked signal stays blocked and an ignored one stays ignored across exec, unlike a handler,
  // which is reset. Without a reset in the launcher the children would start with this state.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  struct sigaction ignore {
  }, previousPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previousPipe);

  installTerminal("xterm");
  writeScript(dir_ / "bin/xdg-open", probe(dir_ / "opener-seen"));
  // The results are only stored here and asserted after the signal state is restored and the lock
  // released: a failing ASSERT returns at once and would leave the test process with blocked
  // signals.
  const bool launched = platform::LaunchCLI(cli(), project(), dir_ / "home").has_value();
  const bool opened = platform::OpenURL(mainlandSite).has_value();
  // The shell in the scripts above clears its signal mask itself; a program that is not a shell
  // shows what it was given.
  const bool copied = platform::runProgram({"/bin/cp", "/proc/self/status", dir_ / "status"}).has_value();

  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(marker);
  (*lock)();
  ASSERT_TRUE(launched);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(copied);
  const std::string status = support::readFile(dir_ / "status");
  // cp opened /proc/self/status itself, so the copy describes cp; sixteen zeros mean that no
  // signal is blocked.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_FALSE(signalIgnored(status, SIGPIPE)) << status;

  // The first record comes from the CLI behind the fake terminal, the second from the opener; both
  // launch paths must give the same clean state, with /dev/null as standard input.
  for (const char* out : {"seen", "opener-seen"}) {
    SCOPED_TRACE(out);
    const auto seen = awaitFile(dir_ / out);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->find("marker"), std::string::npos) << *seen;
    EXPECT_EQ(seen->find("instance.lock"), std::string::npos) << *seen;
    EXPECT_NE(seen->find("0 -> /dev/null"), std::string::npos) << *seen;
    EXPECT_FALSE(signalIgnored(*seen, SIGPIPE)) << *seen;
  }
}

}  // namespace
