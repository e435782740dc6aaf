/*
 * Turns the release document into plain structs, picks the package for the platform this program
 * is compiled for and rules on the URLs that may be fetched. decodeRelease checks only the types
 * of the members; whether their values are usable is left to selectAsset, which looks at the one
 * asset named in the row from targetFor. That first URL has to pass validPackageURL, while
 * allowedDownloadURL and redirectAllowed apply a wider host list to the requests of a chain. Both
 * URL checks rest on parseURL, and no state is kept between calls.
 */
#include "installer/release.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "common/json_document.h"
#include "common/settings.h"
#include "common/text.h"

namespace installer {
namespace {

using common::Fail;
using common::Result;
using nlohmann::json;

// The parts of a URL that the checks look at, as curl's own parser sees them, so that what is
// checked is what curl then fetches.
struct urlParts {
  std::string scheme;
  std::string host;
  std::string path;
  bool hasUser = false;
  bool hasPort = false;
};

std::optional<urlParts> parseURL(std::string_view text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  // curl wants a NUL-terminated string, which a string_view does not promise.
  const std::string owned(text);
  // The flag lets schemes curl does not support parse as well; judging the scheme is the callers'
  // task.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  // curl allocates the text it returns, so it is copied and freed here. On failure out keeps its
  // old value and the code tells why.
  auto part = [&](CURLUPart which, std::string& out) {
    char* value = nullptr;
    const CURLUcode rc = curl_url_get(url.get(), which, &value, 0);
    if (rc == CURLUE_OK) {
      out = value;
      curl_free(value);
    }
    return rc;
  };
  urlParts p;
  std::string ignored;
  if (part(CURLUPART_SCHEME, p.scheme) != CURLUE_OK || part(CURLUPART_HOST, p.host) != CURLUE_OK ||
      part(CURLUPART_PATH, p.path) != CURLUE_OK) {
    return std::nullopt;
  }
  // Compared with the specific "not there" codes, so that any other outcome, even a failed lookup,
  // counts as present and leads to a refusal.
  p.hasUser = part(CURLUPART_USER, ignored) != CURLUE_NO_USER ||
              part(CURLUPART_PASSWORD, ignored) != CURLUE_NO_PASSWORD;
  // Flags of 0 ask for no default port, so a plain https URL reports none, while an explicit
  // ":443" counts as a port.
  p.hasPort = part(CURLUPART_PORT, ignored) != CURLUE_NO_PORT;
  return p;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The whole text is 71 characters, 7 of prefix and 64 of digits. The prefix must be in lower case;
// the digits may be in either.
bool validDigest(std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  if (!digest.starts_with(prefix)) return false;
  digest.remove_prefix(prefix.size());
  return digest.size() == 64 && std::ranges::all_of(digest, isHex);
}

// Narrower than allowedDownloadURL: one host, and a path below this repository's release
// downloads.
bool validPackageURL(std::string_view text) {
  const auto url = parseURL(text);
  return url && common::EqualFold(url->scheme, "https") && !url->hasUser && !url->hasPort &&
         url->host == common::settings::GitHubDownloadHost &&
         url->path.starts_with("/openai/codex/releases/download/");
}

// Sets `out` from a string member; JSON null leaves it as it is.
bool setString(const json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool setSize(const json& value, std::int64_t& out) {
  if (value.is_null()) return true;
  // The JSON library keeps parsed non-negative integers as unsigned, so this branch takes the
  // negative ones. They decode without error and are refused later by selectAsset's lower bound.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return true;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Tested before the cast: 9,223,372,036,854,775,808 is one too many and would otherwise turn
    // negative. A number such as 5.0 is a float and reaches the final return false.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

// A null asset keeps its defaults and its place in the list; its empty name does not match a
// package in the table. Unknown keys leave ok true and are skipped.
bool decodeAsset(const json& value, asset& out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.items()) {
    bool ok = true;
    if (key == "name") ok = setString(member, out.Name);
    else if (key == "browser_download_url") ok = setString(member, out.URL);
    else if (key == "digest") ok = setString(member, out.Digest);
    else if (key == "size") ok = setSize(member, out.Size);
    if (!ok) return false;
  }
  return true;
}

enum class platform { macX64, macARM64, windowsX64, linuxX64, linuxARM64, other };

// Settled by the compiler's macros, not by asking the running machine: an x86-64 build gets the
// x86-64 package even where an ARM processor runs it under translation.
constexpr platform thisBuild() {
#if defined(__APPLE__) && defined(__x86_64__)
  return platform::macX64;
#elif defined(__APPLE__) && defined(__aarch64__)
  return platform::macARM64;
#elif defined(_WIN32) && defined(_M_X64)
  return platform::windowsX64;
#elif defined(__linux__) && defined(__x86_64__)
  return platform::linuxX64;
#elif defined(__linux__) && defined(__aarch64__)
  return platform::linuxARM64;
#else
  return platform::other;
#endif
}

// Ties a platform to its target. A new platform needs a value in the enum, a branch in thisBuild
// and a row in the table.
struct packageRow {
  platform build;
  target row;
};

// The Linux packages hold the executable at bin/codex; extraction finds it by its name.
constexpr std::array packageTable{
    packageRow{platform::macX64, {"codex-x86_64-apple-darwin.tar.gz", "codex"}},
    packageRow{platform::macARM64, {"codex-aarch64-apple-darwin.tar.gz", "codex"}},
    packageRow{platform::windowsX64, {"codex-package-x86_64-pc-windows-msvc.tar.gz", "codex.exe"}},
    packageRow{platform::linuxX64, {"codex-package-x86_64-unknown-linux-musl.tar.gz", "codex"}},
    packageRow{platform::linuxARM64, {"codex-package-aarch64-unknown-linux-musl.tar.gz", "codex"}},
};

}  // namespace

Result<release> decodeRelease(std::string_view text) {
  const json doc = common::json::Parse(text);
  release out;
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return Fail("release document is not a JSON object");
  // An empty release is a valid result here; selectAsset then reports that no package was found.
  if (doc.is_null()) return out;
  for (const auto& [key, member] : doc.items()) {
    if (key == "tag_name") {
      if (!setString(member, out.Tag)) return Fail("tag_name is not a string");
    } else if (key == "assets" && !member.is_null()) {
      if (!member.is_array()) return Fail("assets is not a list");
      // Sized up front so that each element decodes into the slot with its own index, nulls
      // included.
      out.Assets.assign(member.size(), asset{});
      for (std::size_t i = 0; i < member.size(); ++i) {
        if (!decodeAsset(member[i], out.Assets[i])) return Fail("an asset has a member of the wrong type");
      }
    }
  }
  return out;
}

std::optional<target> targetFor() {
  for (const auto& row : packageTable) {
    // The value other has no row, so such a build falls through to nullopt and install reports an
    // unsupported platform.
    if (row.build == thisBuild()) return row.row;
  }
  return std::nullopt;
}

Result<asset> selectAsset(const std::vector<asset>& assets, std::string_view wanted) {
  const auto found = std::ranges::find(assets, wanted, &asset::Name);
  if (found == assets.end()) return Fail("当前官方版本暂未提供此平台安装包，请稍后重试。");
  // The size must lie between 1 and 268,435,456 bytes. The lower bound also keeps the percentage
  // in progressReporter from dividing by zero.
  if (!validPackageURL(found->URL) || !validDigest(found->Digest) || found->Size < 1 ||
      found->Size > MaxPackageSize) {
    return Fail("官方安装包验证信息不完整，请稍后重试。");
  }
  return *found;
}

// Holds for redirect targets as well, which may be on other hosts than the first URL, hence four
// hosts and no rule for the path.
bool allowedDownloadURL(std::string_view text) {
  const auto url = parseURL(text);
  if (!url || !common::EqualFold(url->scheme, "https") || url->hasUser || url->hasPort) return false;
  const std::array hosts{common::settings::GitHubAPIHost, common::settings::GitHubDownloadHost,
                         common::settings::GitHubObjectsHost, common::settings::GitHubAssetsHost};
  return std::ranges::find(hosts, std::string_view(url->host)) != hosts.end();
}

// via already counts the first request: with 4 entries a fifth request may follow, with 5 the
// chain ends.
bool redirectAllowed(std::string_view next, const std::vector<std::string>& via) {
  return via.size() < MaxRequestsPerChain && allowedDownloadURL(next);
}

}  // namespace installer
