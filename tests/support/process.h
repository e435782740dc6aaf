#pragma once

// A child process for process-level tests: arguments, environment and working directory of
// the test's choosing, a pipe to its standard input and one from its standard output, read
// line by line with a time limit.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace support {

// A new pseudo-terminal: its master side's descriptor, which the caller closes, and the path of
// the terminal; -1 and no path when the system gives none.
inline std::pair<int, std::string> openPseudoTerminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return {-1, {}};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return {-1, {}};
  }
  return {master, ::ptsname(master)};
}

// This process's children but `known`. A test that has made itself the sub-reaper
// (PR_SET_CHILD_SUBREAPER) finds among them whatever a program it started left running, daemons
// that forked away included.
inline std::set<pid_t> childrenBut(const std::set<pid_t>& known) {
  std::set<pid_t> children;
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
  while (const dirent* task = tasks ? ::readdir(tasks.get()) : nullptr) {
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t pid = 0; list >> pid;) {
      if (!known.contains(pid)) children.insert(pid);
    }
  }
  return children;
}

class Child {
 public:
  // `env` changes the test's own environment: a value sets a variable, nullopt removes it.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& cwd = {}) {
    int in[2], out[2];
    ::pipe2(in, O_CLOEXEC);
    ::pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string kv(*e);
      vars[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> envText, argText{path};
    for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> envp, argv;
    for (auto& s : envText) envp.push_back(s.data());
    for (auto& s : argText) argv.push_back(s.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~Child() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(stdin_, text.data(), text.size());
  }
  // Ends the child's input: it reads end of file.
  void closeInput() {
    ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // The next line of output, or nothing when the time runs out or the output ends.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // The first line that starts with `prefix`, skipping others; nothing when none comes in time.
  std::optional<std::string> readUntil(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      seen_.push_back(*line);
      if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
  }
  // Every line read so far through readUntil.
  const std::vector<std::string>& seen() const { return seen_; }

  // The exit status, or nothing when the child has not ended in time (or died by a signal:
  // then -signal).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
  std::string buffer_;
  std::vector<std::string> seen_;
};

}  // namespace support
