#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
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

// The address ForbidBusLaunch sets: no transport of that name exists.
constexpr std::string_view noBus = "disabled:";
constexpr std::string_view busVariable = "DBUS_SESSION_BUS_ADDRESS";

// Our environment as the programs we start get it: as the user gave it. Valid while the
// environment is not changed.
std::vector<char*> inherited() {
  std::vector<char*> env;
  const std::string ours = std::string(busVariable) + "=" + std::string(noBus);
  for (char** e = environ; *e != nullptr; ++e) {
    if (*e != ours) env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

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

  common::Result<pid_t> spawn(const std::vector<std::string>& argv, char* const* envp) {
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
  int spawn(std::vector<char*>& args, pid_t& pid, char* const* envp) {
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

bool SessionBus() {
  if (const char* address = std::getenv(busVariable.data()); address != nullptr && *address != '\0') {
    return address != noBus;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

void ForbidBusLaunch() {
  if (!SessionBus()) ::setenv(busVariable.data(), noBus.data(), 1);
}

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
  auto pid = spawnSetup(0).spawn(argv, inherited().data());
  if (!pid) return common::Fail(pid.error());
  const auto waited = waitExit(*pid, limit ? std::optional(start + *limit) : std::nullopt);
  if (!waited) return common::Fail(waited.error());
  return exitVerdict(*waited);
}

namespace {

// What the keeper tells of the program: it could not start (the system's error number), or it
// ended with a wait status.
struct keeperReport {
  enum : int { notStarted, ended } kind = notStarted;
  int value = 0;
};

// Kills the keeper's children until it has none: each killed one's own children come to the
// keeper in their turn, as it is their sub-reaper. Only system calls: the keeper is a fork of a
// threaded process.
void killDescendants() {
  for (int round = 0; round < 10000; ++round) {
    // The keeper has one thread, whose children are all of its children.
    const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // no children list on this kernel: what escaped stays
    char list[4096];
    const ssize_t got = ::read(fd, list, sizeof list);
    ::close(fd);
    int killed = 0;
    pid_t pid = 0;
    for (ssize_t i = 0; i <= got; ++i) {
      if (i < got && list[i] >= '0' && list[i] <= '9') {
        pid = pid * 10 + (list[i] - '0');
      } else if (pid > 0) {
        ::kill(pid, SIGKILL);
        ++killed;
        pid = 0;
      }
    }
    // Waits only for one that was killed; one that came after the list was read is in the next.
    int status = 0;
    if (::waitpid(-1, &status, killed > 0 ? 0 : WNOHANG) < 0 && errno == ECHILD) return;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
}

// The forked keeper: starts the program, waits for it, then kills what it left behind, even
// what left its process group or session, and reports. SIGTERM from the assistant (the limit
// passed, or the check was cancelled) kills the program's group first.
[[noreturn]] void keep(spawnSetup& setup, std::vector<char*>& args, char* const* envp, int out, int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Every descriptor of the assistant's but the two pipes goes: the keeper holds no socket or lock.
  const int low = std::min(out, report), high = std::max(out, report);
  ::close_range(3, static_cast<unsigned>(low - 1), 0);
  ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
  ::close_range(static_cast<unsigned>(high + 1), ~0U, 0);
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);

  keeperReport r;
  pid_t pid = 0;
  r.value = setup.spawn(args, pid, envp);
  ::close(out);
  if (r.value == 0) {
    r.kind = keeperReport::ended;
    for (;;) {
      siginfo_t info{};
      if (::sigwaitinfo(&waited, &info) == SIGTERM) ::kill(-pid, SIGKILL);
      // Ended, yet uncollected: its id, and so its group's, cannot be taken by another process
      // while the group is killed. Orphans that came to the keeper wait for the sweep.
      siginfo_t ended{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid) break;
    }
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &r.value, 0) < 0 && errno == EINTR) {
    }
    killDescendants();
  }
  (void)!::write(report, &r, sizeof r);
  ::_exit(0);
}

}  // namespace

common::Result<std::string> programOutput(const std::vector<std::string>& argv,
                                          const std::optional<std::vector<std::string>>& env,
                                          std::chrono::milliseconds limit, const common::Context& ctx, std::size_t cap) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2];
  int reportFds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::Fail(common::Error::FromErrno(errno));
  if (::pipe2(reportFds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return common::Fail(common::Error::FromErrno(err));
  }
  const int readEnd = fds[0];
  // Everything the keeper uses is made before the fork (see startProgram).
  // A session of its own: a process group alone would be a background group on the user's
  // terminal, stopped by the terminal the moment an interactive shell touches it.
  spawnSetup setup(POSIX_SPAWN_SETSID, fds[1]);
  auto args = spawnSetup::arguments(argv);
  const auto envp = env ? spawnSetup::arguments(*env) : inherited();
  const pid_t keeper = ::fork();
  if (keeper == 0) keep(setup, args, envp.data(), fds[1], reportFds[1]);
  const int forkErr = errno;
  ::close(fds[1]);
  ::close(reportFds[1]);
  const auto closeReads = [&] {
    ::close(readEnd);
    ::close(reportFds[0]);
  };
  if (keeper < 0) {
    closeReads();
    return common::Fail(common::Error::FromErrno(forkErr));
  }
  // Read until the program ends and the keeper has cleared what it left; what is in the pipe
  // by then is taken.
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
      ::kill(keeper, SIGTERM);
      break;
    }
    if (open) {
      open = take(20);
    } else {
      ctx.WaitFor(std::chrono::milliseconds(20));
    }
    int st = 0;
    if (::waitpid(keeper, &st, WNOHANG) == keeper) status = st;
  }
  if (status && open) take(0);
  if (!status) {
    // The keeper kills and clears at once; one that does not is killed itself.
    const auto waited = waitExit(keeper, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    closeReads();
    if (!waited) return common::Fail(waited.error());
    return common::Fail(stopped.error());
  }
  keeperReport r;
  const bool reported = ::read(reportFds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  closeReads();
  if (!reported) {
    const auto verdict = exitVerdict(*status);
    return common::Fail(verdict ? common::Error::FromErrno(EPIPE) : verdict.error());
  }
  if (r.kind == keeperReport::notStarted) return common::Fail(common::Error::FromErrno(r.value));
  if (auto verdict = exitVerdict(r.value); !verdict) return common::Fail(verdict.error());
  return out;
}

common::Result<> startProgram(const std::vector<std::string>& argv,
                              const std::optional<std::vector<std::string>>& env) {
  spawnSetup setup(POSIX_SPAWN_SETSID);
  auto args = spawnSetup::arguments(argv);
  const auto envp = env ? spawnSetup::arguments(*env) : inherited();
  char* const* childEnv = envp.data();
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
