/*
 * Takes a package archive through download, installation and launch, and then through the
 * extractor alone. The first test links the archive into the fake download host's tree and
 * publishes a latest-release document whose digest and size are computed from that same file, then
 * installs into a temporary directory and runs the result. The second unpacks the archive with
 * extract and with GNU tar and compares the two trees. Archive path and version are supplied by
 * macros.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "installer/extract.h"
#include "installer/fake_github.h"
#include "installer/installer.h"
#include "support/temp_dir.h"

// The real Codex CLI's package, served by the loopback GitHub, installed and run.
namespace installer {
namespace {

const std::string Package = ORVANE_CODEX_PACKAGE;
const std::string Tag = std::string("rust-v") + ORVANE_CODEX_VERSION;
const std::string PackagePath =
    "/openai/codex/releases/download/" + Tag + "/codex-package-x86_64-unknown-linux-musl.tar.gz";

// Hashes in pieces of 1 MiB, so the archive is not held in memory whole, and returns the form a
// release's digest member takes: "sha256:" and lowercase hex.
std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  // A read that reaches the end early makes the stream test false although bytes arrived. For a
  // file of 1.5 MiB the second read fails with gcount() at 524288; without that second condition
  // the tail would go unhashed.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(sha.get(), hash, &n);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "sha256:";
  // The high four bits come first, so the byte 0x3c is written as "3c".
  for (unsigned i = 0; i < n; ++i) (out += digits[hash[i] >> 4]) += digits[hash[i] & 15];
  return out;
}

// The pipe carries standard output alone, so callers add 2>&1 to have error text in the comparison
// too.
std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  ::pclose(p);
  return out;
}

TEST(RealPackage, InstallsAndRuns) {
  if (const auto why = support::FakeGitHub::unservable()) GTEST_SKIP() << *why;
  support::FakeGitHub github;
  ASSERT_TRUE(github.ready()) << github.errors();
  const std::filesystem::path served = github.root(support::DownloadHost) + PackagePath;
  std::filesystem::create_directories(served.parent_path());
  // The link sits at the path that browser_download_url names below, and saves copying the
  // archive.
  std::filesystem::create_symlink(Package, served);
  github.put(support::APIHost, "/repos/openai/codex/releases/latest",
             nlohmann::json{{"tag_name", Tag},
                            {"assets",
                             {{{"name", "codex-package-x86_64-unknown-linux-musl.tar.gz"},
                               {"browser_download_url", std::string("https://") + support::DownloadHost + PackagePath},
                               {"digest", sha256File(Package)},
                               {"size", std::filesystem::file_size(Package)}}}}}
                 .dump());

  support::TempDir home;
  auto got = Install(common::Context::Background(), home / "codex", nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->ends_with("/bin/codex")) << *got;
  // A separate lookup in the same directory must lead to the very file Install returned.
  auto found = Installed(home / "codex");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, *got);
  EXPECT_EQ(output("'" + *found + "' --version 2>&1"), std::string("codex-cli ") + ORVANE_CODEX_VERSION + "\n");
}

TEST(RealPackage, ExtractionAgreesWithGnuTar) {
  support::TempDir dir;
  const std::string ours = dir / "ours";
  const std::string gnu = dir / "gnu";
  std::filesystem::create_directories(ours);
  std::filesystem::create_directories(gnu);
  auto got = extract(common::Context::Background(), Package, ours, "codex");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "bin/codex");
  ASSERT_EQ(std::system(("tar -xzf '" + Package + "' -C '" + gnu + "'").c_str()), 0);
  // Same names, same kinds, same bytes.
  EXPECT_EQ(output("diff -r --no-dereference '" + ours + "' '" + gnu + "' 2>&1"), "");
  // diff does not compare permissions, so modes are checked here. The count makes sure the loop
  // really met files.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ours)) {
    if (e.is_regular_file()) {
      ++files;
      EXPECT_EQ(support::mode(e.path().string()), 0700u) << e.path();
    }
  }
  EXPECT_GT(files, 10u);
}

}  // namespace
}  // namespace installer
