/*
 * Builds small gzip tar archives with tarWriter, runs extract() on them into a fresh staging
 * directory, and compares the returned relative path or the exact error text. Most cases are table
 * rows that go through Unpack::unpack(), which closes the archive before extraction starts.
 * Cancellation in mid-archive needs a reader and a writer at the same time, so Streamed puts a
 * FIFO at the package path and feeds it while extract() runs on another thread. The last table
 * calls safePath() directly, without an archive.
 */
#include "installer/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "installer/archive.h"
#include "support/temp_dir.h"

namespace installer {
namespace {

using support::tarWriter;
using Build = std::function<void(tarWriter&)>;

// The texts are matched in full because they show which check stopped the extraction: TooLarge
// comes from a declared size, CopyFailed from content that could not be read to its end, Malformed
// from the tar structure.
constexpr std::string_view BadPath = "安装包包含异常或重复路径。";
constexpr std::string_view Special = "安装包包含特殊文件，已停止安装。";
constexpr std::string_view TooLarge = "安装包解压大小超出限制。";
constexpr std::string_view CopyFailed = "解压安装包失败。";
constexpr std::string_view Malformed = "安装包格式异常或文件过多。";

// A scratch package and staging directory per case.
class Unpack : public ::testing::Test {
 protected:
  std::string package() const { return dir_ / "bundle.tar.gz"; }
  std::string staging() const { return dir_ / "runtime"; }
  // extract() is handed a staging directory that already exists, while the package lies beside it,
  // so nothing but extraction puts entries there.
  void SetUp() override { ::mkdir(staging().c_str(), 0700); }
  // Writes the package and extracts it. With `finish` false the closing zero blocks are left out,
  // for archives that stop right after a header or its content.
  common::Result<std::string> unpack(const Build& build, bool finish = true) {
    {
      // The writer lives in its own scope: its destructor closes the gzip stream, which writes
      // buffered data and the trailer. Running extract() before that would read an incomplete
      // file.
      tarWriter w(package());
      build(w);
      if (finish) w.end();
    }
    return run();
  }
  // Used alone by tests that prepare the package themselves or leave it out. The last argument is
  // the name of the executable that the archive must contain.
  common::Result<std::string> run(common::Context::Ptr ctx = common::Context::Background()) {
    return extract(ctx, package(), staging(), "codex");
  }
  support::TempDir dir_;
};

// `name` ends up in the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct Row {
  std::string name;
  Build build;
  std::string want;  // the executable's relative path, or the error text
};

class Archives : public Unpack, public ::testing::WithParamInterface<Row> {};

TEST_P(Archives, Extract) {
  auto got = unpack(GetParam().build);
  // Path and error text share one comparison, so a row that ends the wrong way prints the message
  // or path it got instead.
  EXPECT_EQ(got ? *got : got.error().Message(), GetParam().want);
}

// The names are captured by value because the returned function runs long after this call has
// ended.
Build files(std::vector<std::string> names) {
  return [names](tarWriter& w) {
    for (const auto& n : names) w.file(n, "x");
  };
}

std::vector<Row> archiveRows() {
  // Rows that only call header() test declared sizes without delivering the content. PaxSize
  // declares 3 in the pax record and 0 in the header: a reader that believed the header would take
  // the padded "abc" block for the next header and fail its checksum. GnuFormatIgnoresPrefixField
  // fills the same bytes as UstarPrefix, but the GNU magic means they are not part of the name.
  std::vector<Row> rows = {
      {"SingleExecutable", files({"codex"}), "codex"},
      {"DotSlashDropped", files({"./codex"}), "codex"},
      {"NestedWithDirectory", [](tarWriter& w) { w.dir("bin/"); w.file("bin/codex", "x"); }, "bin/codex"},
      {"NestedWithoutDirectory", files({"bin/codex"}), "bin/codex"},
      {"DirectoryAfterItsFiles", [](tarWriter& w) { w.file("bin/codex", "x"); w.dir("bin/"); }, "bin/codex"},
      {"DotSlashDirectoryRefused", [](tarWriter& w) { w.dir("./"); w.file("codex", "x"); }, std::string(BadPath)},
      {"DotEntrySkipped", [](tarWriter& w) { w.dir("."); w.file("codex", "x"); }, "codex"},
      {"TrailingSlashDirectory", [](tarWriter& w) { w.dir("a/"); w.file("a/codex", "x"); }, "a/codex"},
      {"OldStyleDirectory", [](tarWriter& w) { w.header("d/", '\0', 0); w.file("d/codex", "x"); }, "d/codex"},
      {"OldStyleFile", [](tarWriter& w) { w.file("codex", "x", '\0'); }, "codex"},
      {"SecondExecutableAnyCase", files({"codex", "sub/Codex"}), "安装包包含重复的 Codex 主程序。"},
      {"CaseCollision", files({"Codex", "codex"}), std::string(BadPath)},
      {"Duplicate", files({"codex", "codex"}), std::string(BadPath)},
      {"FileThenFileBelowIt", files({"a", "a/b", "codex"}), "创建安装目录失败。"},
      {"FileBelowThenFile", files({"a/b", "a", "codex"}), "安装包包含冲突文件。"},
      {"DirectoryThenFile", [](tarWriter& w) { w.dir("a/"); w.file("a", "x"); }, std::string(BadPath)},
      {"NoExecutable", files({"README"}), "安装包缺少 Codex 主程序。"},
      {"EmptyArchive", [](tarWriter&) {}, "安装包缺少 Codex 主程序。"},
      {"UstarPrefix", [](tarWriter& w) { w.header("codex", '0', 1, tarWriter::format::ustar, "deep/er").bytes("x").pad(); },
       "deep/er/codex"},
      {"GnuFormatIgnoresPrefixField",
       [](tarWriter& w) { w.header("codex", '0', 1, tarWriter::format::gnu, "ignored").bytes("x").pad(); }, "codex"},
      {"PaxPath", [](tarWriter& w) { w.pax('x', "path", std::string(150, 'p') + "/codex"); w.file("short", "x"); },
       std::string(150, 'p') + "/codex"},
      {"PaxPathUnsafe", [](tarWriter& w) { w.pax('x', "path", "../codex"); w.file("codex", "x"); }, std::string(BadPath)},
      {"PaxSize",
       [](tarWriter& w) { w.pax('x', "size", "3"); w.header("codex", '0', 0).bytes("abc").pad(); w.file("z", ""); },
       "codex"},
      {"GnuLongName", [](tarWriter& w) { w.longName(std::string(120, 'l') + "/codex"); w.file("short", "x"); },
       std::string(120, 'l') + "/codex"},
      {"PaxGlobalHeader", [](tarWriter& w) { w.pax('g', "comment", "hi"); w.file("codex", "x"); }, std::string(Special)},
      {"SymlinkInside", [](tarWriter& w) { w.file("codex", "x"); w.header("link", '2', 0); }, std::string(Special)},
      {"HardLinkInside", [](tarWriter& w) { w.file("codex", "x"); w.header("link", '1', 0); }, std::string(Special)},
      {"CharacterDevice", [](tarWriter& w) { w.header("dev", '3', 0); }, std::string(Special)},
      {"BlockDevice", [](tarWriter& w) { w.header("dev", '4', 0); }, std::string(Special)},
      {"Fifo", [](tarWriter& w) { w.header("pipe", '6', 0); }, std::string(Special)},
      {"ContiguousFile", [](tarWriter& w) { w.file("codex", "x", '7'); }, std::string(Special)},
      {"Base256Size",
       [](tarWriter& w) { w.header("codex", '0', 3, tarWriter::format::gnu, {}, true).bytes("abc").pad(); }, "codex"},
      {"Base256SizeOverLimit",
       [](tarWriter& w) { w.header("codex", '0', std::int64_t{1} << 36, tarWriter::format::gnu, {}, true); },
       std::string(TooLarge)},
      {"FileOverLimit", [](tarWriter& w) { w.header("codex", '0', MaxFileSize + 1); }, std::string(TooLarge)},
      // Declared at the limit but never delivered: the size check passes and the copy then fails.
      {"FileAtLimit", [](tarWriter& w) { w.header("codex", '0', MaxFileSize); }, std::string(CopyFailed)},
      {"TruncatedContent", [](tarWriter& w) { w.header("codex", '0', 4096).bytes("abc"); }, std::string(CopyFailed)},
      {"BadChecksum", [](tarWriter& w) { w.bytes(std::string(512, 'x')); }, std::string(Malformed)},
      {"ZeroBlockThenHeader", [](tarWriter& w) { w.zeros(512); w.file("codex", "x"); }, std::string(Malformed)},
      // pax and long-name records are read into memory: a declared size of 1 TiB must not be.
      {"PaxRecordHuge", [](tarWriter& w) { w.header("p", 'x', std::int64_t{1} << 40, tarWriter::format::gnu, {}, true); },
       std::string(Malformed)},
      {"LongNameHuge", [](tarWriter& w) { w.header("l", 'L', std::int64_t{1} << 40, tarWriter::format::gnu, {}, true); },
       std::string(Malformed)},
      {"PaxRecordMalformed", [](tarWriter& w) { w.header("p", 'x', 5).bytes("9 a=b\n").pad(); w.file("codex", "x"); },
       std::string(Malformed)},
  };
  // Every entry counts, directories included: 513 pass, the 514th stops the install.
  for (int entries : {513, 514}) {
    // The expected result is taken from MaxEntries, so changing that constant means changing the
    // pair of counts above as well.
    rows.push_back({"Entries" + std::to_string(entries),
                    [entries](tarWriter& w) {
                      w.file("codex", "x");
                      // Starting at 1 counts the executable written before the loop: for 513
                      // entries, i runs from 1 to 512 and adds 256 directories at odd numbers and
                      // 256 empty files at even ones.
                      for (int i = 1; i < entries; ++i) i % 2 ? w.dir("d" + std::to_string(i) + "/") : w.file("f" + std::to_string(i), "");
                    },
                    entries == MaxEntries ? "codex" : std::string(Malformed)});
  }
  for (std::string name : {"../x", "/x", "a\\b", "c:x", "a/./b", "a//b", "con.txt", "Aux", "com1.dll", "LPT9", "COM0",
                           "name.", "space "}) {
    // The running row count keeps the test names unique even when two paths turn into the same
    // text: "a\b" becomes "a_b", and so would "a:b".
    std::string id = "Refused" + std::to_string(rows.size()) + "_";
    // The cast matters because isalnum() is undefined for negative char values.
    for (char c : name) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    // A valid executable follows the refused name, so the archive is otherwise complete and only
    // the path can cause the failure.
    rows.push_back({id, files({name, "codex"}), std::string(BadPath)});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Extract, Archives, ::testing::ValuesIn(archiveRows()),
                         [](const auto& info) { return info.param.name; });

// Also unpacks names that merely resemble reserved device names, such as COM10 and CON1, to show
// that the path check does not refuse them.
TEST_F(Unpack, WritesContentOwnerOnlyWhateverTheArchiveSays) {
  auto got = unpack([](tarWriter& w) {
    w.header("bin/", '5', 0);
    w.file("bin/codex", "#!/bin/sh\necho hi\n");
    w.file("COM10", "");
    w.file("CON1", "");
    w.file("console", "");
    w.file("a.b.c", "abc");
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(support::readFile(staging() + "/bin/codex"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(support::readFile(staging() + "/a.b.c"), "abc");
  // tarWriter stamps mode 0644 into each header, so the 0700 expected here, for plain files as
  // well, cannot come from the archive.
  EXPECT_EQ(support::mode(staging() + "/bin"), 0700u);
  EXPECT_EQ(support::mode(staging() + "/bin/codex"), 0700u);
  EXPECT_EQ(support::mode(staging() + "/a.b.c"), 0700u);
}

// Goes one layer deeper at each step, reusing the same path: no file, an empty file, bytes that
// are not gzip, then valid gzip around bytes that are not tar. The last gets a different message
// because decompression succeeds and the header read fails.
TEST_F(Unpack, PackageProblems) {
  EXPECT_EQ(run().error().Message(), "读取安装包失败。");
  support::writeFile(package(), "");
  EXPECT_EQ(run().error().Message(), "安装包格式异常。");
  support::writeFile(package(), "plain text, not gzip");
  EXPECT_EQ(run().error().Message(), "安装包格式异常。");
  {
    tarWriter w(package());
    // These bytes are fewer than the 512 of a tar header, and no end blocks follow.
    w.bytes("gzip data that is not a tar archive");
  }
  EXPECT_EQ(run().error().Message(), std::string(Malformed));
}

TEST_F(Unpack, SizeSumCountsDeclaredSizes) {
  // 1 + 512 MiB written; a further 512 MiB would pass the per-file check but not the sum.
  auto got = unpack([](tarWriter& w) {
    w.file("codex", "x");
    // zeros() streams the 512 MiB in 64 KiB pieces and gzip shrinks them, so neither memory nor
    // the package grows to that size. Extraction does write the whole file into staging.
    w.header("big", '0', MaxFileSize).zeros(MaxFileSize).pad();
    // Only the header is written. The sum is now 1 + 512 MiB + 512 MiB, one byte over 1 GiB, and
    // must be refused on the declaration; waiting for the content would end in CopyFailed instead.
    w.header("more", '0', MaxFileSize);
  }, false);
  EXPECT_EQ(got.error().Message(), std::string(TooLarge));
  // The refusal has to come before the output file is created.
  EXPECT_FALSE(support::exists(staging() + "/more"));
}

// The boundary next to the previous test: 512 MiB + 512 MiB is exactly the limit. CopyFailed is
// the proof that the size check let the second file through, since its content never arrives.
TEST_F(Unpack, SizeSumOfExactlyOneGiBPasses) {
  auto got = unpack([](tarWriter& w) {
    w.header("big", '0', MaxFileSize).zeros(MaxFileSize).pad();
    w.header("codex", '0', MaxFileSize);  // declared, then the archive ends
  }, false);
  EXPECT_EQ(got.error().Message(), std::string(CopyFailed));
}

TEST_F(Unpack, CancelledBeforeFirstEntry) {
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  cancel();
  {
    tarWriter w(package());
    // end() is called here because the archive does not go through unpack(). The package is
    // complete, so only the cancelled context can stop it.
    w.file("codex", "x").end();
  }
  EXPECT_EQ(run(ctx).error().Message(), "安装已取消。");
}

// The package arrives through a pipe, so the test knows where extraction stands: it is blocked
// waiting for more of the archive when the context is cancelled.
class Streamed : public Unpack {
 protected:
  void SetUp() override {
    // The base creates the staging directory first; the FIFO then takes the place of the regular
    // package file.
    Unpack::SetUp();
    ::signal(SIGPIPE, SIG_IGN);  // a failed extraction closes the pipe before the writer is done
    ASSERT_EQ(::mkfifo(package().c_str(), 0600), 0);
  }
  // Runs extract on a thread while `feed` writes the archive.
  std::string extractWhile(const std::function<void(tarWriter&, const std::function<void()>& cancel)>& feed) {
    auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
    common::Result<std::string> got = std::unexpected(common::Error("not run"));
    // The extraction thread has to start before tarWriter is constructed: opening a FIFO for
    // writing blocks until someone opens it for reading.
    std::thread t([&, ctx = ctx] {
      // Stored before run() opens the FIFO, so by the time `feed` is called the thread id is
      // known.
      reader_ = ::gettid();
      got = run(ctx);
    });
    {
      // Leaving this scope closes the write end. Without that, a reader still asking for data
      // would never see the end of the file and join() would hang.
      tarWriter w(package());
      feed(w, cancel);
    }
    t.join();
    return got ? *got : got.error().Message();
  }
  // Bounded, so a broken extraction ends the test instead of hanging it.
  void waitFor(const std::string& path, std::int64_t size) {
    // Gives up after 2000 waits of 5 ms, about 10 seconds, without reporting it; the caller's own
    // expectation then shows the failure. A missing file counts as not yet there.
    struct stat st {};
    for (int i = 0; i < 2000 && (::stat(path.c_str(), &st) != 0 || st.st_size < size); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Until the extraction has taken in everything written so far and waits in read() for more:
  // a cancel from here on is seen at a known step, not somewhere in the middle of a copy.
  void waitForReadBlocked() {
    // The path is built once, so reader_ must already be set; inside `feed` it is.
    const std::string path = "/proc/self/task/" + std::to_string(reader_.load()) + "/syscall";
    for (int i = 0; i < 2000; ++i) {
      std::string number;  // "running" while it runs
      // The first field of this proc file is the number of the system call the thread is blocked
      // in. If the file cannot be read the string stays empty and the loop tries again.
      std::ifstream(path) >> number;
      if (number == std::to_string(SYS_read)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Atomic because the extraction thread writes it while the test thread reads it.
  std::atomic<pid_t> reader_{0};
};

TEST_F(Streamed, CancelDuringCopyFailsTheCopy) {
  EXPECT_EQ(extractWhile([&](tarWriter& w, const auto& cancel) {
              w.header("codex", '0', 2 * 4096).zeros(4096);
              // Without the flush the compressed zeros would stay in zlib's buffer, and waitFor()
              // would run into its time limit.
              w.flush();
              waitFor(staging() + "/codex", 4096);
              cancel();
              // The second half is still delivered, so the content is complete and the copy can
              // fail only because of the cancellation. Compare the next test, where the same
              // cancel gives a different message.
              w.zeros(4096).pad().end();
            }),
            std::string(CopyFailed));
}

TEST_F(Streamed, CancelBetweenEntries) {
  EXPECT_EQ(extractWhile([&](tarWriter& w, const auto& cancel) {
              w.file("codex", "x");
              w.flush();
              // The byte being visible does not prove that the copy has finished, hence the second
              // wait below.
              waitFor(staging() + "/codex", 1);
              waitForReadBlocked();  // past the copy, before the next header
              cancel();
              w.dir("d/").file("later", "x").end();
            }),
            "安装已取消。");
  EXPECT_FALSE(support::exists(staging() + "/later"));
}

struct PathRow {
  std::string path;
  bool safe;
};

class SafePath : public ::testing::TestWithParam<PathRow> {};

// The path is added to the message because these rows have no name generator and are listed only
// by index.
TEST_P(SafePath, Decides) { EXPECT_EQ(safePath(GetParam().path), GetParam().safe) << GetParam().path; }

// The NUL row passes an explicit length of 3, or the string would end at "a". "PRN.x.y" shows that
// a device name counts whatever extension follows, "COM10" that a second digit makes it ordinary,
// and "dir./x" that the rules hold for each component and not just the last. "a/" is refused here
// although an archive directory of that name unpacks.
INSTANTIATE_TEST_SUITE_P(
    Names, SafePath,
    ::testing::Values(PathRow{"", false}, PathRow{"a\\b", false}, PathRow{"c:x", false},
                      PathRow{std::string("a\0b", 3), false}, PathRow{"/x", false}, PathRow{"a//b", false},
                      PathRow{"a/", false}, PathRow{".", false}, PathRow{"..", false}, PathRow{"../x", false},
                      PathRow{"a/./b", false}, PathRow{"a/../b", false}, PathRow{"name.", false},
                      PathRow{"dir./x", false}, PathRow{"space ", false}, PathRow{"con.txt", false},
                      PathRow{"Aux", false}, PathRow{"nul", false}, PathRow{"PRN.x.y", false},
                      PathRow{"a/com1.dll", false}, PathRow{"LPT9", false}, PathRow{"COM0", false},
                      PathRow{"lpt0", false}, PathRow{"COM10", true}, PathRow{"CON1", true},
                      PathRow{"console", true}, PathRow{"a.b.c", true}, PathRow{".hidden", true},
                      PathRow{"runtime-abc/bin/codex", true}, PathRow{"COMx", true}, PathRow{"a b", true}));

}  // namespace
}  // namespace installer
