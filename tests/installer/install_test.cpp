/*
 * Runs install() from the release query to the written record, with nginx on loopback answering as
 * GitHub. A test calls serve() to put a package and a matching or deliberately wrong release
 * document in place, then run(), and checks the error text, the progress texts and what is left in
 * the installer directory. The progress callback doubles as the way to act in mid-install: onText_
 * cancels or interferes when a certain text appears. Answers other than plain files are nginx
 * directives, which the derived fixtures pass to the constructor because the server starts there.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "installer/archive.h"
#include "installer/fake_github.h"
#include "installer/installer.h"
#include "support/fault.h"
#include "support/temp_dir.h"

// Install against GitHub's four hosts played by nginx on 127.0.0.2-5.
namespace installer {
namespace {

using support::APIHost;
using support::AssetsHost;
using support::DownloadHost;
using support::FakeGitHub;
using support::ObjectsHost;
using namespace std::chrono_literals;

// Each text belongs to one stage, which lets a test tell where an install stopped: Network for the
// release query, DownloadFailed for the package request, Unverified for size or digest,
// BadDocument for the release document itself.
constexpr std::string_view Network = "访问 GitHub 失败，请检查网络后重试。";
constexpr std::string_view DownloadFailed = "下载安装包失败，请检查网络后重试。";
constexpr std::string_view Unverified = "安装包校验失败，请重新下载安装。";
constexpr std::string_view BadDocument = "读取官方版本信息失败。";
// PackagePath is joined from the two strings before it, so the order matters: globals of one
// source file are initialized in the order of their definitions.
const std::string Tag = "rust-v9.9.9";
const std::string PackageName = "codex-package-x86_64-unknown-linux-musl.tar.gz";
const std::string PackagePath = "/openai/codex/releases/download/" + Tag + "/" + PackageName;
const std::string ReleasePath = "/repos/openai/codex/releases/latest";

// Gives the digest in the form the release document carries it, "sha256:" and lower-case hex. A
// byte 0xaf adds digits[10] and digits[15], "af".
std::string sha256(const std::string& data) {
  unsigned char hash[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), hash);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char c : hash) (out += digits[c >> 4]) += digits[c & 15];
  return out;
}

// A small package shaped like the real one: bin/codex and a resource beside it, with `filler`
// bytes of incompressible data so the download arrives in several chunks.
std::string makePackage(std::size_t filler) {
  support::TempDir scratch;
  {
    // The scope closes the gzip stream before the file is read back below.
    support::tarWriter w(scratch / "p.tar.gz");
    w.dir("bin/");
    w.file("bin/codex", "#!/bin/sh\necho codex-cli test\n");
    std::string noise(filler, '\0');
    // A fixed seed gives the same bytes on each run. It must not be zero, since the shifts and
    // XORs below would then produce zeros for ever, and those compress to almost nothing.
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    w.file("codex-resources/noise", noise);
    w.end();
  }
  return support::readFile(scratch / "p.tar.gz");
}

std::string releaseDocument(const std::string& url, const std::string& digest, std::int64_t size) {
  // The other platform's asset comes first and has neither digest nor size, so an installer that
  // took the first entry instead of matching the name would not get through. nlohmann::json makes
  // an object of a brace list whose elements are all pairs starting with a string, and an array of
  // the list of assets.
  return nlohmann::json{{"tag_name", Tag},
                        {"assets",
                         {{{"name", "codex-x86_64-apple-darwin.tar.gz"}, {"browser_download_url", url}},
                          {{"name", PackageName}, {"browser_download_url", url}, {"digest", digest}, {"size", size}}}}}
      .dump();
}

// serve() is public because the callbacks in BodyRow call it from outside the class.
class Installing : public ::testing::Test {
 protected:
  // Directives can only be given here: nginx reads its configuration when github_ is constructed,
  // before SetUp(). Files may still be added or replaced afterwards.
  explicit Installing(std::map<std::string, std::string> extra = {}) : github_(std::move(extra)) {}

  void SetUp() override {
    // Has to come before the ready() check: where port 443 cannot be bound nginx does not start
    // either, and the test would fail instead of being skipped.
    if (const auto why = FakeGitHub::unservable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(github_.ready()) << github_.errors();
  }

 public:
  // Serves `package` at the package URL and a release document describing it, or declaring
  // another size or digest.
  void serve(const std::string& package, std::optional<std::int64_t> declaredSize = {},
             std::optional<std::string> digest = {}) {
    github_.put(DownloadHost, PackagePath, package);
    // Size and digest default to those of the real package, so a test overrides just the one it
    // wants to be wrong.
    github_.put(APIHost, ReleasePath,
                releaseDocument(std::string("https://") + DownloadHost + PackagePath, digest.value_or(sha256(package)),
                                declaredSize.value_or(static_cast<std::int64_t>(package.size()))));
  }


 protected:
  // Reads ctx_ at the time of the call, so a test must replace it beforehand. Each text is
  // recorded before onText_ sees it.
  common::Result<std::string> run(environment env = {}) {
    return install(ctx_, dir(), [this](const std::string& t) {
      texts_.push_back(t);
      if (onText_) onText_(t);
    }, env);
  }
  // A directory that does not exist yet; creating it is part of what install() is tested for.
  std::string dir() const { return home_ / "codex"; }

  // Names in the installer directory.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    std::error_code ec;
    // The error_code form yields an empty set when the directory is missing, where the other form
    // would throw.
    for (const auto& e : std::filesystem::directory_iterator(dir(), ec)) names.insert(e.path().filename().string());
    return names;
  }
  // The working directory of a running install starts with ".install-"; one that remains after
  // run() means the cleanup was missed.
  bool leftTemporary() const {
    const auto names = entries();
    return std::ranges::any_of(names, [](const std::string& n) { return n.starts_with(".install-"); });
  }

  FakeGitHub github_;
  support::TempDir home_;
  common::Context::Ptr ctx_ = common::Context::Background();
  std::vector<std::string> texts_;
  // Empty unless a test sets it, which run() checks before the call.
  std::function<void(const std::string&)> onText_;
};

TEST_F(Installing, InstallsRecordsAndReportsInOrder) {
  // 3 << 20 is 3,145,728 bytes of noise that gzip cannot shrink, so the package is just over 3
  // MiB: announced as 3 MB below and large enough to report progress on the way.
  serve(makePackage(3 << 20));
  auto got = run();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(support::readFile(*got), "#!/bin/sh\necho codex-cli test\n");
  // Installed() has to find the same path from the record on disk alone.
  EXPECT_EQ(Installed(dir()), got);

  const auto names = entries();
  ASSERT_EQ(names.size(), 2u);  // installed.json and the runtime directory, nothing temporary
  ASSERT_TRUE(names.contains("installed.json"));
  // With two names, one of them installed.json, the search is bound to find the other, so its
  // result can be dereferenced.
  const std::string runtime = *std::ranges::find_if(names, [](const auto& n) { return n != "installed.json"; });
  ASSERT_TRUE(runtime.starts_with("runtime-"));
  EXPECT_EQ(*got, dir() + "/" + runtime + "/bin/codex");
  // Compared byte for byte: the record names the executable relative to the installer directory,
  // not by its full path.
  EXPECT_EQ(support::readFile(dir() + "/installed.json"),
            R"({"Executable":")" + runtime + R"(/bin/codex","Version":")" + Tag + R"("})");
  EXPECT_EQ(support::mode(dir()), 0700u);
  EXPECT_EQ(support::mode(dir() + "/installed.json"), 0600u);

  // The checks below index positions 1, 2 and size - 2. Four is the smallest possible run: query,
  // announcement, a progress text that is already 100%, and the verified text.
  ASSERT_GE(texts_.size(), 4u);
  EXPECT_EQ(texts_.front(), "正在查询 Codex 官方版本…");
  EXPECT_EQ(texts_[1], "正在下载官方 Codex " + Tag + "（约 3 MB）…");
  // Just the prefix is checked, as the first percentage depends on how the data arrives.
  EXPECT_TRUE(texts_[2].starts_with("正在下载官方 Codex " + Tag + "：")) << texts_[2];
  EXPECT_EQ(texts_[texts_.size() - 2], "正在下载官方 Codex " + Tag + "：100%…");
  EXPECT_EQ(texts_.back(), "校验通过，正在安装 Codex 运行组件…");
}

TEST_F(Installing, WithoutProgressCallback) {
  serve(makePackage(1000));
  auto got = install(ctx_, dir(), nullptr, {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Installed(dir()), got);
}

// A program started from the first runtime may still be in use, so its executable must survive;
// three entries are the record and two runtime directories.
TEST_F(Installing, SecondInstallKeepsTheFirstRuntime) {
  serve(makePackage(1000));
  auto first = run();
  auto second = run();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(support::exists(*first));
  EXPECT_EQ(Installed(dir()), second);
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(Installing, FailedRecordWriteLeavesThePreviousInstallation) {
  serve(makePackage(1000));
  auto first = run();
  ASSERT_TRUE(first) << first.error().Message();
  const auto before = entries();
  const std::string record = support::readFile(dir() + "/installed.json");
  {
    // The fault hits only the rename that puts installed.json in place. Other steps, including
    // other renames, get 0 and go on, so the new runtime is already there when saving the record
    // fails.
    support::FaultGuard fail([](std::string_view step, const std::string& path) {
      return step == "rename" && path.ends_with("/installed.json") ? EIO : 0;
    });
    EXPECT_EQ(run().error().Message(), "保存安装记录失败。");
  }
  EXPECT_EQ(entries(), before);  // the new runtime directory is gone again
  // The old record must be unchanged to the byte, not merely readable.
  EXPECT_EQ(support::readFile(dir() + "/installed.json"), record);
  EXPECT_EQ(Installed(dir()), first);
}

TEST_F(Installing, RuntimeDirectoryCannotBeMovedIntoPlace) {
  serve(makePackage(1000));
  auto first = run();
  ASSERT_TRUE(first) << first.error().Message();
  const auto before = entries();
  // Occupy the name the new runtime directory will take, once the temporary directory exists.
  onText_ = [&](const std::string& t) {
    // The hook runs for each text; at this one the download has been verified and the temporary
    // directory exists, but the move is still to come.
    if (!t.starts_with("校验通过")) return;
    for (const auto& name : entries()) {
      // ".install-" has 9 characters, so ".install-abc" leads to "runtime-abc". A directory cannot
      // be renamed onto a regular file, which makes the move fail.
      if (name.starts_with(".install-")) support::writeFile(dir() + "/runtime-" + name.substr(9), "occupied");
    }
  };
  EXPECT_EQ(run().error().Message(), "保存 Codex 程序失败，请检查文件权限。");
  EXPECT_FALSE(leftTemporary());
  EXPECT_EQ(Installed(dir()), first);
  EXPECT_EQ(entries().size(), before.size() + 1);  // only the file the test put there
}

TEST_F(Installing, UnsupportedPlatformStillQueriesFirst) {
  serve(makePackage(1000));
  // The missing target is reported only after the release was read: the query text appears, but no
  // download is announced.
  EXPECT_EQ(run({.Target = std::nullopt}).error().Message(), "当前平台暂不支持自动安装 Codex。");
  EXPECT_EQ(texts_, std::vector<std::string>{"正在查询 Codex 官方版本…"});
  github_.put(APIHost, ReleasePath, "not json");
  // With both problems present, the unreadable document is the one reported.
  EXPECT_EQ(run({.Target = std::nullopt}).error().Message(), BadDocument);
}

TEST_F(Installing, InstallerDirectoryCannotBeCreated) {
  serve(makePackage(1000));
  support::writeFile(home_ / "codex", "a file where the directory should be");
  EXPECT_EQ(run().error().Message(), "创建安装目录失败，请检查文件权限。");
}

struct BodyRow {
  std::string name;
  std::function<void(Installing&, const std::string& package)> serve;
  std::string want;
};

class Verification : public Installing, public ::testing::WithParamInterface<BodyRow> {};

TEST_P(Verification, Download) {
  const std::string package = makePackage(1000);
  GetParam().serve(*this, package);
  auto got = run();
  // The cleanup check after this holds for the row that succeeds as well as for those that fail.
  EXPECT_EQ(got ? "ok" : got.error().Message(), GetParam().want);
  EXPECT_FALSE(leftTemporary());
}

std::string upper(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Short and long describe the body against the declared size: OneByteShort declares p.size() + 1.
// DigestUpperCase cuts off the 7 characters of "sha256:" so that only the hex digits change case,
// and expects a case-sensitive comparison. NotGzip is served with its own correct size and digest,
// so it passes verification and fails in unpacking.
INSTANTIATE_TEST_SUITE_P(
    Package, Verification,
    ::testing::Values(
        BodyRow{"Matches", [](Installing& t, const std::string& p) { t.serve(p); }, "ok"},
        BodyRow{"OneByteShort", [](Installing& t, const std::string& p) { t.serve(p, p.size() + 1); }, std::string(Unverified)},
        BodyRow{"OneByteLong", [](Installing& t, const std::string& p) { t.serve(p, p.size() - 1); }, std::string(Unverified)},
        BodyRow{"DigestDiffers",
                [](Installing& t, const std::string& p) { t.serve(p, {}, "sha256:" + std::string(64, '0')); },
                std::string(Unverified)},
        BodyRow{"DigestUpperCase",
                [](Installing& t, const std::string& p) { t.serve(p, {}, "sha256:" + upper(sha256(p).substr(7))); },
                std::string(Unverified)},
        BodyRow{"NotGzip", [](Installing& t, const std::string&) { t.serve("plain bytes"); }, "安装包格式异常。"}),
    [](const auto& info) { return info.param.name; });

// The announced figure is the declared size divided by 1,048,576 and rounded down: 104,857,600
// gives 100, 1,048,575 gives 0 and 1,048,576 gives 1.
TEST_F(Installing, AnnouncesWholeMiB) {
  const std::string package = makePackage(1000);
  for (const auto& [size, mb] : {std::pair<std::int64_t, int>{104'857'600, 100}, {1'048'575, 0}, {1'048'576, 1}}) {
    // Texts pile up over several runs, and index 1 must belong to the current one.
    texts_.clear();
    serve(package, size);
    // The small package never matches the declared size, so each run ends here, after the
    // announcement under test.
    EXPECT_EQ(run().error().Message(), Unverified);
    ASSERT_GE(texts_.size(), 2u);
    EXPECT_EQ(texts_[1], "正在下载官方 Codex " + Tag + "（约 " + std::to_string(mb) + " MB）…");
  }
}

TEST_F(Installing, ReleaseDocumentLimit) {
  serve(makePackage(1000));
  // Valid JSON without this machine's package, padded to the size under test.
  const std::string head = R"({"tag_name":"v1","assets":[])";
  // 2,097,152 is 2 MiB. At that size the document is still parsed and found to lack the package;
  // one byte more and it is rejected unread.
  for (const auto& [size, want] : {std::pair<std::size_t, std::string_view>{2'097'152, "当前官方版本暂未提供此平台安装包，请稍后重试。"},
                                   {2'097'153, BadDocument}}) {
    // Spaces before the closing brace keep the JSON valid. The head has 28 characters, so
    // 2,097,123 spaces and the brace bring the total to 2,097,152.
    github_.put(APIHost, ReleasePath, head + std::string(size - head.size() - 1, ' ') + "}");
    EXPECT_EQ(run().error().Message(), want) << size;
  }
}

TEST_F(Installing, CancelWhileReceivingFailsVerification) {
  serve(makePackage(4 << 20));
  auto [ctx, cancel] = common::Context::WithCancel(ctx_);
  ctx_ = ctx;
  onText_ = [&, cancel = cancel](const std::string& t) {
    // The full-width colon occurs in the percentage texts and not in the announcement, so the
    // cancel falls while the 4 MiB body is arriving. The cut-off body is then reported as
    // unverified, not as a failed download.
    if (t.find("：") != std::string::npos) cancel();
  };
  EXPECT_EQ(run().error().Message(), Unverified);
  EXPECT_FALSE(leftTemporary());
}

TEST_F(Installing, CancelBeforeTheDownloadRequest) {
  serve(makePackage(1000));
  auto [ctx, cancel] = common::Context::WithCancel(ctx_);
  ctx_ = ctx;
  onText_ = [&, cancel = cancel](const std::string& t) {
    // This matches the announcement, which comes before the request is sent; hence the download
    // error here and the verification error in the test above.
    if (t.find("（约") != std::string::npos) cancel();
  };
  EXPECT_EQ(run().error().Message(), DownloadFailed);
  EXPECT_FALSE(leftTemporary());
}

TEST_F(Installing, CancelBeforeUnpacking) {
  serve(makePackage(1000));
  auto [ctx, cancel] = common::Context::WithCancel(ctx_);
  ctx_ = ctx;
  onText_ = [&, cancel = cancel](const std::string& t) {
    if (t.starts_with("校验通过")) cancel();
  };
  EXPECT_EQ(run().error().Message(), "安装已取消。");
  // Neither the temporary directory, a runtime nor a record may remain.
  EXPECT_TRUE(entries().empty());
}

struct StatusRow {
  std::string name;
  std::string directive;  // in the API host's server block
  std::string want;
};

class ApiAnswers : public Installing, public ::testing::WithParamInterface<StatusRow> {
 protected:
  // GetParam() can be used in the constructor because googletest sets the parameter before it
  // creates the fixture.
  ApiAnswers() : Installing({{APIHost, GetParam().directive}}) {}
};

TEST_P(ApiAnswers, Query) {
  serve(makePackage(1000));
  // Copies the document that serve() has just written, so it must follow that call. Only the row
  // redirecting to the assets host fetches it.
  github_.put(AssetsHost, "/release", support::readFile(github_.root(APIHost) + ReleasePath));
  auto got = run();
  EXPECT_EQ(got ? "ok" : got.error().Message(), GetParam().want);
}

// Accepted shows that a success status other than 200 is refused, and by status: its body would
// otherwise lead to BadDocument. In OnlyOurHeaders a wrong or extra header brings a 403, so "ok"
// means that both conditions held.
INSTANTIATE_TEST_SUITE_P(
    Release, ApiAnswers,
    ::testing::Values(StatusRow{"NotFound", "location = " + ReleasePath + " { return 404; }", std::string(Network)},
                      StatusRow{"Forbidden", "location = " + ReleasePath + " { return 403; }", std::string(Network)},
                      StatusRow{"Accepted", "location = " + ReleasePath + " { return 202 '{}'; }", std::string(Network)},
                      StatusRow{"NotModified", "location = " + ReleasePath + " { return 304; }", std::string(Network)},
                      // Our User-Agent and no header of curl's choosing such as Accept.
                      StatusRow{"OnlyOurHeaders",
                                "if ($http_user_agent != \"Orvane-Assistant/0.1\") { return 403; }\n"
                                "if ($http_accept != \"\") { return 403; }",
                                "ok"},
                      StatusRow{"RedirectToAssetsHost",
                                "location = " + ReleasePath + " { return 302 https://" + AssetsHost + "/release; }",
                                "ok"},
                      StatusRow{"RedirectToHttp",
                                "location = " + ReleasePath + " { return 302 http://" + std::string(APIHost) + "/x; }",
                                std::string(Network)}),
    [](const auto& info) { return info.param.name; });

// Redirect chains for the download: hop i on the download, objects and assets hosts in turn.
std::string hop(int i) { return std::string("/hop") + std::to_string(i); }
// Hop i lives on Hosts[i % 3]. The first two speak HTTP/2 and the third HTTP/1.1, so longer chains
// change version on the way.
const std::string Hosts[] = {DownloadHost, ObjectsHost, AssetsHost};

struct ChainRow {
  std::string name;
  int redirects;            // allowed hops, ending at the package
  std::string lastHop;      // a further redirect to this URL instead, when not empty
  std::string want;
};

// Turns a row into directives per host. For 4 redirects: the package URL on the download host,
// /hop1 on objects, /hop2 on assets, /hop3 on download again, and /hop4 on objects, where the
// package lies.
std::map<std::string, std::string> chain(const ChainRow& row) {
  std::map<std::string, std::string> out;
  // The package URL itself is hop 0 on the download host.
  for (int i = 0; i < row.redirects; ++i) {
    const std::string from = i == 0 ? PackagePath : hop(i);
    const std::string& host = Hosts[i % 3];
    const std::string to = "https://" + Hosts[(i + 1) % 3] + hop(i + 1);
    // Appended, not assigned, because a chain can return to a host: with 4 redirects the download
    // host answers for hops 0 and 3.
    out[host] += "location = " + from + " { return " + (i % 2 ? "307 " : "302 ") + to + "; }\n";
  }
  // Adds one more redirect at the place where the chain would have ended. With 4 redirects it sits
  // at /hop4 and is the fifth the client meets.
  if (!row.lastHop.empty()) {
    const std::string from = row.redirects == 0 ? PackagePath : hop(row.redirects);
    out[Hosts[row.redirects % 3]] += "location = " + from + " { return 301 " + row.lastHop + "; }\n";
  }
  return out;
}

class Redirects : public Installing, public ::testing::WithParamInterface<ChainRow> {
 protected:
  Redirects() : Installing(chain(GetParam())) {}
};

TEST_P(Redirects, Download) {
  const std::string package = makePackage(1000);
  serve(package);
  // The end of an allowed chain serves the package from that host's own root.
  const int n = GetParam().redirects;
  // When the row has a lastHop, the exact-match location answers first and this file is not
  // served.
  github_.put(Hosts[n % 3], n == 0 ? PackagePath : hop(n), package);
  // So is every refused target that is one of the hosts: a refusal, not a missing file, fails it.
  github_.put(DownloadHost, "/hop9", package);
  github_.put(ObjectsHost, "/x", package);
  auto got = run();
  EXPECT_EQ(got ? "ok" : got.error().Message(), GetParam().want);
  EXPECT_FALSE(leftTemporary());
}

// ToPort and ToUserInfo lead to an allowed host where the package does exist, so they check that
// the form of the URL is judged, not just the host: even the default port must not be spelled out.
INSTANTIATE_TEST_SUITE_P(
    Chains, Redirects,
    ::testing::Values(
        ChainRow{"One", 1, "", "ok"}, ChainRow{"Four", 4, "", "ok"},
        ChainRow{"Fifth", 4, std::string("https://") + DownloadHost + "/hop9", std::string(DownloadFailed)},
        ChainRow{"ToHttp", 1, std::string("http://") + ObjectsHost + "/x", std::string(DownloadFailed)},
        ChainRow{"ToOtherHost", 1, "https://127.0.0.6/x", std::string(DownloadFailed)},
        ChainRow{"ToPort", 1, std::string("https://") + ObjectsHost + ":443/x", std::string(DownloadFailed)},
        ChainRow{"ToUserInfo", 1, std::string("https://u@") + ObjectsHost + "/x", std::string(DownloadFailed)}),
    [](const auto& info) { return info.param.name; });

// A listener that never accepts: connections queue in its backlog and requests go unanswered.
class Silent {
 public:
  // The kernel completes connections into the backlog without accept(), so nginx can connect and
  // send its request but gets no answer.
  Silent() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    // The port stays 0, which lets the kernel pick a free one; getsockname() below reads back
    // which.
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string proxy() const { return "proxy_pass http://127.0.0.1:" + std::to_string(port_) + ";"; }

 private:
  int fd_;
  int port_ = 0;
};

// Created on first use, which is while a fixture builds its nginx directives and needs the port.
// It lives until the process ends, so it outlasts each test's nginx.
Silent& silent() {
  static Silent s;
  return s;
}

class Stalled : public Installing {
 protected:
  Stalled()
      : Installing({{DownloadHost, "location = " + PackagePath + " { " + silent().proxy() + " }"}}) {}
};

// The transfer is blocked waiting for an answer when the context ends: it must wake at once,
// not when nginx gives up on its upstream a minute later.
TEST_F(Stalled, CancelWakesABlockedDownload) {
  serve(makePackage(1000));
  auto [ctx, cancel] = common::Context::WithCancel(ctx_);
  ctx_ = ctx;
  std::thread canceller;
  onText_ = [&, cancel = cancel](const std::string& t) {
    // Cancelling directly in the callback would come before the request. The thread waits 200 ms,
    // so that the transfer is already blocked when the context ends.
    if (t.find("（约") != std::string::npos) canceller = std::thread([cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
  };
  EXPECT_EQ(run().error().Message(), DownloadFailed);
  // Joined before the locals go out of scope; destroying a thread that is still joinable would
  // terminate the program.
  canceller.join();
  EXPECT_FALSE(leftTemporary());
}

class StalledQuery : public Installing {
 protected:
  StalledQuery() : Installing({{APIHost, "location = " + ReleasePath + " { " + silent().proxy() + " }"}}) {}
};

// Nothing is served, because the query never gets as far as an answer. The 300 ms deadline must
// end it with the same text as other failed queries.
TEST_F(StalledQuery, DeadlineEndsABlockedQuery) {
  auto [ctx, cancel] = common::Context::WithTimeout(ctx_, 300ms);
  ctx_ = ctx;
  EXPECT_EQ(run().error().Message(), Network);
  // The installer directory is not created before the release is known.
  EXPECT_FALSE(support::exists(dir()));
  cancel();
}

}  // namespace
}  // namespace installer
