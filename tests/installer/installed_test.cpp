/*
 * Checks how Installed turns the record in installed.json into the path of an executable. The
 * fixture lays out a runtime directory with entries of several kinds, and each table row writes
 * one record beside it and compares the result with a path or an error text. A record that cannot
 * be decoded, names no executable or points outside the directory expects one message; a
 * well-formed path that leads to no regular file expects the other.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installer/installer.h"
#include "support/temp_dir.h"

namespace installer {
namespace {

constexpr std::string_view NeedsRepair = "Codex 安装记录需要修复，请重新安装。";
constexpr std::string_view Missing = "Codex 安装文件缺失，请重新安装。";

// An installer directory holding one runtime directory with a regular file, a directory, a FIFO
// and a symbolic link to the regular file.
class Record : public ::testing::Test {
 protected:
  // Parent directories come first, since the later calls create entries inside them. The link's
  // target is relative to the link's own directory, so it resolves to runtime-a/bin/codex.
  void SetUp() override {
    ::mkdir((dir_ / "runtime-a").c_str(), 0700);
    ::mkdir((dir_ / "runtime-a/bin").c_str(), 0700);
    support::writeFile(dir_ / "runtime-a/bin/codex", "#!/bin/sh\n");
    ::mkfifo((dir_ / "runtime-a/pipe").c_str(), 0600);
    ::symlink("bin/codex", (dir_ / "runtime-a/link").c_str());
  }
  support::TempDir dir_;
};

struct RecordRow {
  std::string name;
  std::string record;
  std::string want;  // the path below the directory, or the error text
};

class Records : public Record, public ::testing::WithParamInterface<RecordRow> {};

TEST_P(Records, Read) {
  support::writeFile(dir_ / "installed.json", GetParam().record);
  auto got = Installed(dir_.path());
  // The prefix tells an expected path from an expected error, as neither message begins with it.
  if (GetParam().want.starts_with("runtime-")) {
    ASSERT_TRUE(got) << got.error().Message();
    // The symlink row expects runtime-a/link here, so the recorded path must come back unresolved.
    EXPECT_EQ(*got, dir_ / GetParam().want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Installed, Records,
    ::testing::Values(
        RecordRow{"Regular", R"({"Executable":"runtime-a/bin/codex","Version":"v1"})", "runtime-a/bin/codex"},
        RecordRow{"KeysInAnyCase", R"({"executable":"runtime-a/bin/codex","extra":1})", "runtime-a/bin/codex"},
        RecordRow{"SymlinkToRegularFile", R"({"Executable":"runtime-a/link"})", "runtime-a/link"},
        RecordRow{"EmptyObject", "{}", std::string(NeedsRepair)}, RecordRow{"Null", "null", std::string(NeedsRepair)},
        RecordRow{"NotJSON", "{", std::string(NeedsRepair)},
        RecordRow{"WrongType", R"({"Executable":1})", std::string(NeedsRepair)},
        RecordRow{"Escapes", R"({"Executable":"../x"})", std::string(NeedsRepair)},
        RecordRow{"Absolute", R"({"Executable":"/bin/sh"})", std::string(NeedsRepair)},
        RecordRow{"Directory", R"({"Executable":"runtime-a/bin"})", std::string(Missing)},
        RecordRow{"Fifo", R"({"Executable":"runtime-a/pipe"})", std::string(Missing)},
        RecordRow{"Gone", R"({"Executable":"runtime-a/bin/gone"})", std::string(Missing)}),
    [](const auto& info) { return info.param.name; });

// The fixture creates no installed.json, so the lookup must pass on ENOENT itself.
TEST_F(Record, MissingRecordIsTheSystemsOwnError) {
  auto got = Installed(dir_.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().SystemError(), std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace installer
