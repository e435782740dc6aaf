#pragma once

// The release document, the choice of this machine's package and the rules for the URLs the
// installer may fetch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace installer {

inline constexpr std::size_t MaxReleaseDocument = 2'097'152;
inline constexpr std::int64_t MaxPackageSize = 268'435'456;
inline constexpr std::size_t MaxRequestsPerChain = 5;  // the first request and 4 redirects

// One file of a release.
struct asset {
  std::string Name;
  std::string URL;
  std::string Digest;  // "sha256:" and the hexadecimal SHA-256 of the file
  std::int64_t Size = 0;
};

// The decoded release document; other keys are ignored.
struct release {
  std::string Tag;
  std::vector<asset> Assets;
};

// Decodes the release document. JSON null (for the document or a member) leaves the zero value;
// a member of the wrong type, or a size that is not a 64-bit integer, fails.
common::Result<release> decodeRelease(std::string_view text);

// The row of the package table for the machine this program is built for.
struct target {
  std::string_view Package;     // the asset's name
  std::string_view Executable;  // the executable's name inside the package
};

// This build's row, or nothing when the table has no row for it.
std::optional<target> targetFor();

// The first asset named exactly `wanted`, once its URL, digest and size pass their checks.
common::Result<asset> selectAsset(const std::vector<asset>& assets, std::string_view wanted);

// https, no user information, no port, and a host that is byte for byte one of GitHub's four.
bool allowedDownloadURL(std::string_view url);

// The redirect policy: may the chain whose requests so far are `via` (the first request
// first) go on to `next`?
bool redirectAllowed(std::string_view next, const std::vector<std::string>& via);

}  // namespace installer
