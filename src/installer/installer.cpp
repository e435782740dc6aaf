/*
 * Installs a release under one deadline and later finds the result again. install looks up the
 * latest release, picks the asset for the target, downloads it into a temporary directory inside
 * dir and hands over to place, which unpacks it, renames the tree to its final name and then
 * writes the record. The record comes last because Installed goes by what installed.json names, so
 * a run that stops earlier leaves the previous record in force. Errors travel up as results whose
 * texts are meant for the user.
 */
#include "installer/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "common/file.h"
#include "common/json.h"
#include "common/scope.h"
#include "common/settings.h"
#include "installer/extract.h"
#include "installer/http.h"

namespace installer {

using common::Context;
using common::Fail;
using common::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto InstallDeadline = 15min;
constexpr auto ProgressInterval = 800ms;
constexpr std::string_view TempPrefix = ".install-";

// The install record, "installed.json" in the installer directory.
struct installed {
  std::string Executable;  // relative to the installer directory, from the runtime directory on
  std::string Version;
  static constexpr auto Fields() {
    return std::tuple{common::Member("Executable", &installed::Executable),
                      common::Member("Version", &installed::Version)};
  }
};

// Works on the text alone, without asking the file system: "/a" and "r/./codex" give "/a/r/codex".
// An absolute second part would replace dir altogether, so Installed puts the recorded path
// through safePath first.
std::string join(const std::string& dir, std::string_view relative) {
  return (std::filesystem::path(dir) / relative).lexically_normal().string();
}

// Removes the temporary directory and everything still in it on every way out.
class tempDirectory {
 public:
  explicit tempDirectory(std::string path) : path_(std::move(path)) {}
  ~tempDirectory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory when it goes away, while the first object still needs
  // it.
  tempDirectory(const tempDirectory&) = delete;
  tempDirectory& operator=(const tempDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Result<release> fetchRelease(const Context::Ptr& ctx, client& c) {
  auto body = get(ctx, c, "https://" + std::string(common::settings::GitHubAPIHost) +
                              "/repos/openai/codex/releases/latest");
  if (!body) return Fail("访问 GitHub 失败，请检查网络后重试。");
  // One byte more than the limit tells a document that just fits from one that is too long:
  // 2,097,152 bytes pass, and a further byte makes got exceed the limit.
  std::string text(MaxReleaseDocument + 1, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so pieces are gathered until a read of 0 or a
  // full buffer.
  while (got < text.size()) {
    auto n = body->Read(std::span(text).subspan(got));
    if (!n) return Fail("读取官方版本信息失败。");
    if (*n == 0) break;
    got += *n;
  }
  if (got > MaxReleaseDocument) return Fail("读取官方版本信息失败。");
  // Cuts the unused NULs off, which would otherwise reach the parser as part of the text.
  text.resize(got);
  auto doc = decodeRelease(text);
  if (!doc) return Fail("读取官方版本信息失败。");
  return doc;
}

// The second half: unpack into the staging directory, move it into place, write the record.
Result<std::string> place(const Context::Ptr& ctx, const std::string& dir, const std::string& temp,
                          const std::string& package, std::string_view executable, const std::string& tag) {
  const std::string staging = temp + "/runtime";
  // mkdir's mode is reduced by the umask; chmod sets exactly 0700 whatever the umask is.
  if (::mkdir(staging.c_str(), 0700) != 0 || ::chmod(staging.c_str(), 0700) != 0) {
    return Fail(std::string(errInstallDir));
  }
  auto relative = extract(ctx, package, staging, executable);
  if (!relative) return std::unexpected(relative.error());
  // The last look at cancellation. From the rename on, the steps run through to success or
  // failure.
  if (ctx->Done()) return Fail(std::string(errCancelled));

  // Reuses the suffix mkdtemp made unique: a temp of "/a/.install-Ab12Cd" gives "runtime-Ab12Cd".
  const std::string name = "runtime-" + temp.substr(temp.rfind('/') + 1 + TempPrefix.size());
  const std::string runtime = dir + "/" + name;
  // Staging lies below dir, so this is a rename within one directory tree. It also takes the files
  // out of the temporary directory before the caller's tempDirectory removes that.
  if (::rename(staging.c_str(), runtime.c_str()) != 0) return Fail("保存 Codex 程序失败，请检查文件权限。");

  const installed record{name + "/" + *relative, tag};
  // Without a record nothing refers to the new runtime directory, so it is removed again instead
  // of being left behind.
  if (!common::AtomicWrite(dir + "/installed.json", common::Marshal(record))) {
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
    return Fail("保存安装记录失败。");
  }
  return join(dir, record.Executable);
}

}  // namespace

progressReporter::progressReporter(Progress progress, std::string tag, std::int64_t size,
                                   std::function<std::chrono::steady_clock::time_point()> now)
    : progress_(std::move(progress)), tag_(std::move(tag)), size_(size), now_(std::move(now)) {}

// last_ is empty before the first count, so that one is reported at once. With counts at 0, 500
// and 900 ms, the second is dropped and the third passes, being 900 ms after the last report. The
// division needs a size above zero, which selectAsset ensures for install; 50 of 200 bytes gives
// 25%.
void progressReporter::operator()(std::int64_t count) {
  if (!progress_) return;
  const auto now = now_();
  if (last_ && now - *last_ < ProgressInterval && count != size_) return;
  last_ = now;
  progress_("正在下载官方 Codex " + tag_ + "：" + std::to_string(count * 100 / size_) + "%…");
}

Result<std::string> install(const Context::Ptr& parent, const std::string& dir, const Progress& progress,
                            const environment& env) {
  // One deadline covers the query, the download and the unpacking together; cancelling the parent
  // is meant to end them too.
  auto [ctx, cancel] = Context::WithTimeout(parent, InstallDeadline);
  const common::ScopeExit release(cancel);
  const auto report = [&](const std::string& text) {
    if (progress) progress(text);
  };

  client c;
  report("正在查询 Codex 官方版本…");
  auto doc = fetchRelease(ctx, c);
  if (!doc) return std::unexpected(doc.error());
  if (!env.Target) return Fail("当前平台暂不支持自动安装 Codex。");
  // Chosen before anything is created, so an unsupported platform or an unusable asset leaves dir
  // untouched.
  auto chosen = selectAsset(doc->Assets, env.Target->Package);
  if (!chosen) return std::unexpected(chosen.error());

  if (!common::MakeDirectories(dir)) return Fail("创建安装目录失败，请检查文件权限。");
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string; afterwards
  // it holds the real path.
  std::string pattern = dir + "/" + std::string(TempPrefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail("创建临时安装目录失败。");
  // Takes ownership only once the directory exists, and lives until place has returned.
  const tempDirectory temp(pattern);

  // Whole units, rounded down: 52,428,800 bytes shows as 50.
  report("正在下载官方 Codex " + doc->Tag + "（约 " + std::to_string(chosen->Size / 1'048'576) + " MB）…");
  std::function<void(std::int64_t)> counter;
  if (progress) counter = progressReporter(progress, doc->Tag, chosen->Size, env.Now);
  const std::string package = temp.path() + "/bundle.tar.gz";
  if (auto r = download(ctx, c, package, counter, *chosen); !r) return std::unexpected(r.error());
  report("校验通过，正在安装 Codex 运行组件…");
  return place(ctx, dir, temp.path(), package, env.Target->Executable, doc->Tag);
}

Result<std::string> Install(const Context::Ptr& ctx, const std::string& dir, const Progress& progress) {
  return install(ctx, dir, progress, environment{});
}

Result<std::string> Installed(const std::string& dir) {
  // A short record: anything else at its name (a pipe, a link, a huge file) is never read.
  const auto text = common::ReadRecord(dir + "/installed.json", 1 << 16, "读取 Codex 安装记录失败，请检查文件权限。");
  if (!text) return std::unexpected(text.error());
  // No error but no text either means there is no record. ENOENT lets a caller tell "not
  // installed" from a damaged record.
  if (!*text) return std::unexpected(common::Error::FromErrno(ENOENT));

  installed record;
  if (!common::Unmarshal(**text, record) || !safePath(record.Executable)) {
    return Fail("Codex 安装记录需要修复，请重新安装。");
  }
  const std::string executable = join(dir, record.Executable);
  // The record may outlive the files it names, so the path is looked at on each call; a directory
  // there counts as missing too.
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("Codex 安装文件缺失，请重新安装。");
  return executable;
}

}  // namespace installer
