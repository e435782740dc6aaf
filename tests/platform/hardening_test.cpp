// Start-up hardening, each case in a child process of its own so the test process keeps its
// limits (and stays inspectable for LeakSanitizer).
#include "platform/hardening.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

// What the child saw after hardening.
struct observed {
  bool hardened = false;
  int dumpable = -1;
  rlimit core{};
  rlimit files{};
};

observed hardenInAChild(platform::Inspection inspection) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // A soft descriptor limit below the hard one, as desktop sessions set it, to see it raised.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 256) - 1;
    ::setrlimit(RLIMIT_NOFILE, &files);
    observed seen;
    seen.hardened = platform::HardenProcess(inspection).has_value();
    seen.dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::getrlimit(RLIMIT_CORE, &seen.core);
    ::getrlimit(RLIMIT_NOFILE, &seen.files);
    const bool sent = ::write(fds[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    ::_exit(sent ? 0 : 1);  // no exit handlers: LeakSanitizer could not attach to this child
  }
  ::close(fds[1]);
  observed seen;
  EXPECT_EQ(::read(fds[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return seen;
}

TEST(HardenProcess, ForbiddenInspectionLeavesNoCoreAndNoAttachingAndRaisesTheDescriptorLimit) {
  const auto seen = hardenInAChild(platform::Inspection::forbidden);
  EXPECT_TRUE(seen.hardened);
  EXPECT_EQ(seen.dumpable, 0);
  EXPECT_EQ(seen.core.rlim_cur, 0u);
  EXPECT_EQ(seen.core.rlim_max, 0u);
  EXPECT_EQ(seen.files.rlim_cur, seen.files.rlim_max);
}

// The sanitizer build's choice: LeakSanitizer attaches to the process at its end.
TEST(HardenProcess, AllowedInspectionStaysDumpableAndStillRaisesTheDescriptorLimit) {
  const auto seen = hardenInAChild(platform::Inspection::allowed);
  EXPECT_TRUE(seen.hardened);
  EXPECT_EQ(seen.dumpable, 1);
  EXPECT_EQ(seen.files.rlim_cur, seen.files.rlim_max);
}

}  // namespace
