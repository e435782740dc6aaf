/*
 * Unpacks a gzip-compressed tar entry by entry and stops at the first one that breaks a rule. Each
 * name is normalised, checked by `safePath` and compared with the names already seen before
 * anything is created for it. Regular files then go through `writeFile`, which shares one copy
 * buffer across the archive. The path of the executable is noted on the way and returned only when
 * the archive ends properly.
 */
#include "installer/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "common/file.h"
#include "common/text.h"
#include "installer/tar.h"

namespace installer {

using common::Fail;
using common::Result;

namespace {

bool reservedDeviceName(std::string_view element) {
  // Only the part before the first dot counts, in either case: "CON.txt" and "com1.log" are
  // reserved, while "com10" has five characters and is not.
  const std::string stem = common::FoldCase(element.substr(0, element.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

// Creates the file `target` (nothing may exist there yet) and fills it from `content`.
enum class written { ok, conflict, failed };
written writeFile(const std::string& target, const common::Context::Ptr& ctx, Reader& content,
                  std::vector<char>& buffer) {
  // O_EXCL makes an existing file or link fail the open, so nothing is overwritten or written
  // through.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return written::conflict;
  // The creation mask may have taken bits away; the promise is 0700 whatever the archive says.
  bool ok = ::fchmod(fd, 0700) == 0;
  contextReader in(ctx, content);
  while (ok) {
    auto n = in.Read(buffer);
    if (!n) ok = false;
    if (!ok || *n == 0) break;
    ok = common::WriteAll(fd, std::string_view(buffer.data(), *n)).has_value();
  }
  // `close` comes first in the expression so that the descriptor is released after a failure too,
  // and its own error still counts.
  ok = ::close(fd) == 0 && ok;
  return ok ? written::ok : written::failed;
}

}  // namespace

bool safePath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  // The explicit length of 3 keeps the NUL in the set; without it the literal would end there.
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = p.find('/', start);
    const std::string_view element = p.substr(start, slash == std::string_view::npos ? p.npos : slash - start);
    if (element.empty() || element == "." || element == ".." || element.back() == ' ' ||
        element.back() == '.' || reservedDeviceName(element)) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Result<std::string> extract(const common::Context::Ptr& ctx, const std::string& package,
                            const std::string& destination, std::string_view executable) {
  auto gzip = gzipReader::Open(package);
  if (!gzip) return std::unexpected(gzip.error());
  tarReader archive(**gzip);

  std::unordered_set<std::string> seen;
  int count = 0;
  std::int64_t sum = 0;
  std::optional<std::string> found;
  std::vector<char> buffer(CopyBuffer);
  for (;;) {
    if (ctx->Done()) return Fail(std::string(errCancelled));
    auto next = archive.Next();
    // The end is tested before the entry limit, so an archive of exactly 513 entries passes and a
    // 514th is refused.
    if (next && !*next) {
      if (found) return *found;
      return Fail("安装包缺少 Codex 主程序。");
    }
    if (!next || count >= MaxEntries) return Fail("安装包格式异常或文件过多。");
    const tarHeader& h = **next;

    std::string name = h.name;
    if (name.starts_with("./")) name.erase(0, 2);
    if (name.ends_with('/')) name.pop_back();
    if (name == "." && h.type == '5') {
      ++count;
      continue;
    }
    // Names are compared with case folded, because "Bin/a" and "bin/A" would be one file on a
    // case-insensitive volume.
    if (!safePath(name) || !seen.insert(common::FoldCase(name)).second) return Fail("安装包包含异常或重复路径。");
    const std::string target = destination + "/" + name;

    if (h.type == '0') {
      // The single-file limit is tested first, which keeps the sum small: at most 1 GiB so far
      // plus 512 MiB.
      if (h.size > MaxFileSize || sum + h.size > MaxTotalSize) return Fail("安装包解压大小超出限制。");
      sum += h.size;
      // Archives may leave out directory entries, so a file's parents are made here.
      const auto slash = name.rfind('/');
      if (slash != std::string::npos && !common::MakeDirectories(destination + "/" + name.substr(0, slash))) {
        return Fail(std::string(errInstallDir));
      }
      auto content = archive.Content();
      switch (writeFile(target, ctx, content, buffer)) {
        case written::conflict: return Fail("安装包包含冲突文件。");
        case written::failed: return Fail("解压安装包失败。");
        case written::ok: break;
      }
      const std::string_view base = slash == std::string::npos ? name : std::string_view(name).substr(slash + 1);
      // Only the last path element is compared, so the executable may lie in any folder, but a
      // second match anywhere ends the install.
      if (common::EqualFold(base, executable)) {
        if (found) return Fail("安装包包含重复的 Codex 主程序。");
        found = name;
      }
    } else if (h.type == '5') {
      if (!common::MakeDirectories(target)) return Fail(std::string(errInstallDir));
    } else {
      return Fail("安装包包含特殊文件，已停止安装。");
    }
    ++count;
  }
}

}  // namespace installer
