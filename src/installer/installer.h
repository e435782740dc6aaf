#pragma once

// Installs the official Codex CLI from GitHub's releases of openai/codex into a directory the
// assistant owns, and finds it there again.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "installer/release.h"

namespace installer {

// Receives each status text of an install, on the task that runs it.
using Progress = std::function<void(const std::string& text)>;

// Finds the latest release, downloads and verifies this machine's package, unpacks it into a
// new runtime directory in `dir` and records it in "installed.json". Returns the installed
// executable's full path, or an error whose text is a complete sentence for the user. After a
// failure the previous installation is as it was.
common::Result<std::string> Install(const common::Context::Ptr& ctx, const std::string& dir,
                                    const Progress& progress);

// The executable that "installed.json" in `dir` names, once it is a regular file. A missing or
// unreadable record gives the file system's own error.
common::Result<std::string> Installed(const std::string& dir);

// What Install takes from the machine it runs on; tests put in other values.
struct environment {
  std::optional<target> Target = targetFor();
  std::function<std::chrono::steady_clock::time_point()> Now = &std::chrono::steady_clock::now;
};
common::Result<std::string> install(const common::Context::Ptr& ctx, const std::string& dir,
                                    const Progress& progress, const environment& env);

// Turns the download's running byte count into percentage texts: the first count, then at most
// one text per 800 ms, and always the count that reaches the package size.
class progressReporter {
 public:
  progressReporter(Progress progress, std::string tag, std::int64_t size,
                   std::function<std::chrono::steady_clock::time_point()> now);
  void operator()(std::int64_t count);

 private:
  Progress progress_;
  std::string tag_;
  std::int64_t size_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace installer
