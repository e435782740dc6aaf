#pragma once

// Unpacking the verified package under strict rules.

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace installer {

// What an install says when it was cancelled, and when its folder could not be made.
inline constexpr std::string_view errCancelled = "安装已取消。";
inline constexpr std::string_view errInstallDir = "创建安装目录失败。";

inline constexpr int MaxEntries = 513;
inline constexpr std::int64_t MaxFileSize = 536'870'912;
inline constexpr std::int64_t MaxTotalSize = 1'073'741'824;

// An acceptable relative path: no empty, ".", ".." or absolute elements, no backslash, colon
// or NUL, no element ending in a space or a dot, and no device name that Windows reserves.
bool safePath(std::string_view p);

// Unpacks the gzip-compressed tar `package` into the existing directory `destination`: only
// regular files (0700) and directories (0700), nothing from the archive's metadata applied.
// Returns the executable's path relative to `destination`.
common::Result<std::string> extract(const common::Context::Ptr& ctx, const std::string& package,
                                    const std::string& destination, std::string_view executable);

}  // namespace installer
