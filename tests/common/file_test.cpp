/*
 * Checks the file helpers against a real file system and real pipes. AtomicWrite prepares a
 * temporary file beside the target and renames it into place, so the tests look at content, modes
 * and the directory listing after success and after failure at each step. RemoveStrayTemporaries
 * is tried on look-alike names and on what a killed write leaves. ReadLine is fed through a pipe
 * whose writer either stays open or closes. Process-wide limits and sudden exits are confined to
 * forked children.
 */
#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "support/fault.h"
#include "support/temp_dir.h"

namespace {

using support::FaultGuard;
using support::readFile;
using support::TempDir;
using support::writeFile;

// Returns the names sorted, because directory_iterator gives no fixed order. Comparing the whole
// listing is how the tests notice a leftover temporary file.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesMissingDirectoriesOwnerOnly) {
  TempDir dir;
  const ::mode_t old = ::umask(0);  // a permissive mask must not widen what we create
  const auto result = common::AtomicWrite(dir / "a/b/file.json", "{}");
  ::umask(old);
  // The mask belongs to the whole process, so it is put back before this assertion, which leaves
  // the test at once when it fails.
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(readFile(dir / "a/b/file.json"), "{}");
  EXPECT_EQ(support::mode(dir / "a"), 0700u);
  EXPECT_EQ(support::mode(dir / "a/b"), 0700u);
  EXPECT_EQ(support::mode(dir / "a/b/file.json"), 0600u);
}

TEST(AtomicWrite, ReplacesAnExisting0644FileWithA0600One) {
  TempDir dir;
  writeFile(dir / "config.toml", "old");
  ::chmod((dir / "config.toml").c_str(), 0644);
  ASSERT_TRUE(common::AtomicWrite(dir / "config.toml", "new"));
  EXPECT_EQ(readFile(dir / "config.toml"), "new");
  EXPECT_EQ(support::mode(dir / "config.toml"), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(AtomicWrite, EmptyDataGivesAnEmptyFile) {
  TempDir dir;
  writeFile(dir / "f", "something");
  ASSERT_TRUE(common::AtomicWrite(dir / "f", ""));
  // Existence is checked on its own, so the test does not depend on what readFile gives for a
  // missing file.
  EXPECT_TRUE(support::exists(dir / "f"));
  EXPECT_EQ(readFile(dir / "f"), "");
}

TEST(AtomicWrite, SymbolicLinkIsReplacedAndItsTargetUntouched) {
  TempDir dir;
  writeFile(dir / "target", "target content");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_TRUE(common::AtomicWrite(dir / "link", "new"));
  EXPECT_EQ(readFile(dir / "target"), "target content");
  // symlink_status looks at the entry itself; a plain status would follow a surviving link to its
  // regular target and pass wrongly.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "link")));
  EXPECT_EQ(readFile(dir / "link"), "new");
}

// Every step that can fail leaves the old content and no stray temporary file, and returns the
// system's own error unchanged.
TEST(AtomicWrite, AFailureAtEachStepLeavesTheOldFileAndNoTemporary) {
  for (const std::string step : {"create", "chmod", "write", "fsync", "close", "rename"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    writeFile(dir / "settings.json", "old");
    // A nonzero return makes the named step fail with that errno, and 0 lets it proceed. With step
    // "fsync", for instance, creating, chmod and writing go ahead and fsync reports ENOSPC. The
    // guard lives for one pass of the loop.
    FaultGuard guard([&](std::string_view s, const std::string&) { return s == step ? ENOSPC : 0; });
    const auto result = common::AtomicWrite(dir / "settings.json", "new content");
    ASSERT_FALSE(result);
    // Equality of two error_code values compares the category as well as the number, so the same
    // ENOSPC under system_category would not match.
    EXPECT_EQ(result.error().SystemError(), std::error_code(ENOSPC, std::generic_category()));
    EXPECT_EQ(readFile(dir / "settings.json"), "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"});
  }
}

// A real short write: the file-size limit makes write() fail with EFBIG part-way.
TEST(AtomicWrite, RealWriteFailureLeavesOldContent) {
  TempDir dir;
  writeFile(dir / "f", "old");
  // The size limit and the ignored signal apply to a whole process, and a lowered hard limit
  // cannot normally be raised again, so a child takes them on.
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 4 bytes, while the data has 24, so a write can get 4 bytes in
    // before failing. SIGXFSZ has to be ignored first: its default action would kill the child
    // instead of letting write() return EFBIG.
    const rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto result = common::AtomicWrite(dir / "f", "far more than four bytes");
    // _exit skips the test framework's teardown and the flushing of copied stdio buffers. The
    // verdict travels to the parent as the exit status, 0 for the expected error.
    _exit(!result && result.error().SystemError().value() == EFBIG ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(dir / "f"), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

TEST(AtomicWrite, UnwritableDirectoryGivesTheSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0500);
  // Mode 0500 still allows listing and entering the directory but not creating an entry in it.
  const auto result = common::AtomicWrite(dir / "f", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().SystemError().value(), EACCES);
}

TEST(AtomicWrite, ParentThatIsAFileFails) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  const auto result = common::AtomicWrite(dir / "plain/f", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().SystemError().value(), ENOTDIR);
}

enum class EntryKind { file, directory, link };

// One directory entry to create and whether the sweep should take it. PrintTo makes a failure
// print the row's name instead of its raw bytes.
struct StrayRow {
  const char* name;
  std::string entry;
  EntryKind kind;
  bool removed;
  friend void PrintTo(const StrayRow& r, std::ostream* os) { *os << r.name; }
};

class Strays : public ::testing::TestWithParam<StrayRow> {};

// Only regular files of exactly AtomicWrite's temporary form go; a link of that name goes
// neither itself nor through to its target.
TEST_P(Strays, OnlyTemporariesOfOurFormAreRemoved) {
  const auto& row = GetParam();
  // The link's target sits in a second directory, outside the one being swept, so it could be
  // harmed only through the link.
  TempDir dir, elsewhere;
  writeFile(dir / "config.toml", "kept");
  writeFile(elsewhere / "target", "the link's target");
  switch (row.kind) {
    case EntryKind::file: writeFile(dir / row.entry, "local key"); break;
    case EntryKind::directory: std::filesystem::create_directory(dir / row.entry); break;
    case EntryKind::link: std::filesystem::create_symlink(elsewhere / "target", dir / row.entry); break;
  }
  common::RemoveStrayTemporaries(dir.path());
  EXPECT_EQ(support::exists(dir / row.entry), !row.removed);
  EXPECT_EQ(readFile(dir / "config.toml"), "kept");
  EXPECT_EQ(readFile(elsewhere / "target"), "the link's target");
}

// The accepted form is ".orvane-" followed by digits alone. 4294967295 is the largest 32-bit
// unsigned number and has ten digits; the eleven-digit row lies beyond it and stays. The closing
// lambda names each test after its row, so row names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, Strays,
    ::testing::Values(StrayRow{"StrayTemporary", ".orvane-123", EntryKind::file, true},
                      StrayRow{"LargestNumber", ".orvane-4294967295", EntryKind::file, true},
                      StrayRow{"LetterAfterTheDigits", ".orvane-12a", EntryKind::file, false},
                      StrayRow{"NoDigits", ".orvane-", EntryKind::file, false},
                      StrayRow{"Suffix", ".orvane-123.toml", EntryKind::file, false},
                      StrayRow{"NotHidden", "orvane-123", EntryKind::file, false},
                      StrayRow{"MoreDigitsThanANumberOfOurs", ".orvane-12345678901", EntryKind::file, false},
                      StrayRow{"Directory", ".orvane-123", EntryKind::directory, false},
                      StrayRow{"SymbolicLink", ".orvane-123", EntryKind::link, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a write killed before its rename leaves behind is what the sweep removes.
TEST(RemoveStrayTemporaries, ClearsWhatAKilledWriteLeft) {
  TempDir dir;
  writeFile(dir / "settings.json", "old");
  const pid_t child = ::fork();
  if (child == 0) {
    FaultGuard killed([](std::string_view step, const std::string&) {
      // Leaving here runs no destructors or clean-up, so the finished temporary stays on disk.
      // Status 0 therefore proves that the rename step was reached; falling through to the last
      // _exit reports 1.
      if (step == "rename") ::_exit(0);
      return 0;
    });
    (void)common::AtomicWrite(dir / "settings.json", "new");
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The old settings.json and one temporary.
  ASSERT_EQ(entries(dir.path()).size(), 2u);

  common::RemoveStrayTemporaries(dir.path());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(readFile(dir / "settings.json"), "old");
}

// What is put into the pipe and what ReadLine should make of it. An empty optional expects a
// timeout, which differs from an empty string, the result when input ends with nothing written.
struct LineRow {
  const char* name;
  std::string written;
  bool closed;  // the writer ends its input after writing
  std::optional<std::string> line;  // nothing: the wait is given up
};

class FirstLine : public ::testing::TestWithParam<LineRow> {};

// A token piped in by a writer that stays (`(echo TOKEN; sleep 1000) | ...`) is taken at its line
// end; a pipe that says nothing is given up after the patience, never waited on for ever.
TEST_P(FirstLine, EndsAtTheLineEndOrTheEndOfInput) {
  const auto& row = GetParam();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Written before anything reads; the longest row is 100 bytes, which fits in the pipe's buffer,
  // so this does not block.
  ASSERT_EQ(::write(fds[1], row.written.data(), row.written.size()), static_cast<ssize_t>(row.written.size()));
  if (row.closed) ::close(fds[1]);
  // The result is capped at 64 bytes and the patience is 200 ms.
  const auto got = common::ReadLine(fds[0], 64, std::chrono::milliseconds(200));
  if (row.line) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *row.line);
  } else {
    ASSERT_FALSE(got);
    // Comparing with std::errc goes through an error condition, so a matching system code is
    // accepted whichever of the two standard categories carries it.
    EXPECT_EQ(got.error().SystemError(), std::errc::timed_out);
  }
  ::close(fds[0]);
  if (!row.closed) ::close(fds[1]);
}

// Text after the first line end is not returned, and a carriage return before it is. Bytes without
// a line end count only once the writer closes or the cap is reached: "sk-orv-1" with an open
// writer times out, but 100 letters give the first 64 at once.
INSTANTIATE_TEST_SUITE_P(
    Pipes, FirstLine,
    ::testing::Values(LineRow{"LineWhileTheWriterStays", "sk-orv-1\nsecond line\n", false, "sk-orv-1"},
                      LineRow{"CarriageReturnIsKeptForTheTrim", "sk-orv-1\r\n", false, "sk-orv-1\r"},
                      LineRow{"NoLineEndThenTheEnd", "sk-orv-1", true, "sk-orv-1"},
                      LineRow{"NothingThenTheEnd", "", true, ""},
                      LineRow{"NothingWhileTheWriterStays", "", false, std::nullopt},
                      LineRow{"NoLineEndWhileTheWriterStays", "sk-orv-1", false, std::nullopt},
                      LineRow{"CappedWithoutALineEnd", std::string(100, 'a'), false, std::string(64, 'a')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
