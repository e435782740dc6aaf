#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace platform {
namespace {

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The spawn attributes and file actions, released on every way out.
class spawnSetup {
 public:
  // `out`, when not -1, becomes the child's standard output; its standard error still goes nowhere.
  explicit spawnSetup(short flags, int out = -1) {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    if (out >= 0) {
      ::posix_spawn_file_actions_adddup2(&actions_, out, 1);
    } else {
      ::posix_spawn_file_actions_adddup2(&actions_, 2, 1);
    }
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    // Every descriptor not named in the file actions is closed in the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  ~spawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;

  common::Result<pid_t> spawn(const std::vector<std::string>& argv, char* const* envp = environ) {
    auto args = arguments(argv);
    pid_t pid = 0;
    if (const int err = spawn(args, pid, envp); err != 0) return common::Fail(common::Error::FromErrno(err));
    return pid;
  }

  // argv (or an environment) as posix_spawn takes it, valid while argv is.
  static std::vector<char*> arguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
  }
  // posix_spawn's own answer: 0 or the system's error number. Allocates nothing.
  int spawn(std::vector<char*>& args, pid_t& pid, char* const* envp = environ) {
    return ::posix_spawn(&pid, args[0], &actions_, &attr_, args.data(), envp);
  }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
};

// Collects the child's exit status; past `deadline` it is killed first. Until it is collected
// the child stays ours (at worst a zombie), so the kill cannot reach a recycled process id.
common::Result<int> waitExit(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return common::Fail(common::Error::FromErrno(errno));
    if (done == 0 && std::chrono::steady_clock::now() >= *deadline) {
      ::kill(pid, SIGKILL);
      deadline.reset();
    } else if (done == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace

std::string lookPath(std::string_view name, std::string_view searchPath) {
  if (searchPath.empty()) return {};
  size_t start = 0;
  while (start <= searchPath.size()) {
    const size_t end = std::min(searchPath.find(':', start), searchPath.size());
    std::string dir(searchPath.substr(start, end - start));
    start = end + 1;
    const bool relative = !dir.starts_with('/');
    if (dir.empty()) dir = ".";
    const std::string candidate = dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
    if (executableFile(candidate)) return relative ? std::string() : candidate;
  }
  return {};
}

std::string lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPath(name, path ? path : "");
}

// runProgram's verdict on an exit status.
common::Result<> exitVerdict(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return common::Fail("signal " + std::to_string(WTERMSIG(status)));
  return common::Fail("exit status " + std::to_string(WEXITSTATUS(status)));
}

common::Result<> runProgram(const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> limit) {
  const auto start = std::chrono::steady_clock::now();
  auto pid = spawnSetup(0).spawn(argv);
  if (!pid) return common::Fail(pid.error());
  const auto waited = waitExit(*pid, limit ? std::optional(start + *limit) : std::nullopt);
  if (!waited) return common::Fail(waited.error());
  return exitVerdict(*waited);
}

common::Result<std::string> programOutput(const std::vector<std::string>& argv,
                                          const std::optional<std::vector<std::string>>& env,
                                          std::chrono::milliseconds limit, const common::Context& ctx, std::size_t cap) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::Fail(common::Error::FromErrno(errno));
  const int readEnd = fds[0];
  const auto envp = env ? spawnSetup::arguments(*env) : std::vector<char*>();
  common::Result<pid_t> pid = [&] {
    spawnSetup setup(POSIX_SPAWN_SETPGROUP, fds[1]);
    return setup.spawn(argv, env ? envp.data() : environ);
  }();
  ::close(fds[1]);
  if (!pid) {
    ::close(readEnd);
    return common::Fail(pid.error());
  }
  // Read until the program ends; a child it leaves behind holding the pipe open is not waited
  // for, but what is already in the pipe is taken.
  std::string out;
  const auto take = [&](int waitMs) {
    char buffer[4096];
    pollfd p{readEnd, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
      const ssize_t n = ::read(readEnd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out.append(buffer, std::min(static_cast<std::size_t>(n), cap - std::min(cap, out.size())));
      waitMs = 0;
    }
    return true;
  };
  common::Result<> stopped;
  std::optional<int> status;
  bool open = true;
  while (!status) {
    if (ctx.Done()) {
      stopped = ctx.Err();
    } else if (std::chrono::steady_clock::now() >= deadline) {
      stopped = common::Fail("time limit");
    }
    if (!stopped) {
      ::kill(-*pid, SIGKILL);
      break;
    }
    if (open) {
      open = take(20);
    } else {
      ctx.WaitFor(std::chrono::milliseconds(20));
    }
    int st = 0;
    if (::waitpid(*pid, &st, WNOHANG) == *pid) status = st;
  }
  if (status && open) take(0);
  ::close(readEnd);
  if (!status) {
    const auto waited = waitExit(*pid);
    if (!waited) return common::Fail(waited.error());
    return common::Fail(stopped.error());
  }
  if (auto r = exitVerdict(*status); !r) return common::Fail(r.error());
  return out;
}

common::Result<> startProgram(const std::vector<std::string>& argv,
                              const std::optional<std::vector<std::string>>& env) {
  spawnSetup setup(POSIX_SPAWN_SETSID);
  auto args = spawnSetup::arguments(argv);
  const auto envp = env ? spawnSetup::arguments(*env) : std::vector<char*>();
  char* const* childEnv = env ? envp.data() : environ;
  // The program may outlive any call of ours, so it is not our child: an intermediate child
  // starts it and ends at once, which hands it to the system (init, or the nearest subreaper)
  // to collect when it ends. The intermediate's exit status is posix_spawn's answer. Everything
  // the intermediate uses is made before the fork; it only spawns and ends, since a child forked
  // from a threaded process may not take locks or allocate (glibc's posix_spawn does neither).
  const pid_t intermediate = ::fork();
  if (intermediate < 0) return common::Fail(common::Error::FromErrno(errno));
  if (intermediate == 0) {
    pid_t pid = 0;
    ::_exit(setup.spawn(args, pid, childEnv));
  }
  const auto waited = waitExit(intermediate);
  if (!waited) return common::Fail(waited.error());
  if (!WIFEXITED(*waited)) return common::Fail("signal " + std::to_string(WTERMSIG(*waited)));
  if (const int err = WEXITSTATUS(*waited); err != 0) return common::Fail(common::Error::FromErrno(err));
  return {};
}

}  // namespace platform
