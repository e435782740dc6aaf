#pragma once

// GitHub's four hosts on loopback: nginx over TLS with the test CA's server certificate,
// one server block per host, serving files from a directory per host (the download and
// objects hosts over HTTP/2, the others over HTTP/1.1). A test puts the release
// document and the package where the URLs point and may add nginx directives per host
// (redirects, status codes, a stalled upstream) before starting it.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/temp_dir.h"

namespace support {

// The addresses the test build's settings give the four hosts.
inline constexpr const char* APIHost = "127.0.0.2";
inline constexpr const char* DownloadHost = "127.0.0.3";
inline constexpr const char* ObjectsHost = "127.0.0.4";
inline constexpr const char* AssetsHost = "127.0.0.5";

class FakeGitHub {
 public:
  // `extra`: nginx directives added to the server block of a host.
  explicit FakeGitHub(std::map<std::string, std::string> extra = {}) {
    // As root, nginx hands its temporary folders to its workers' user, "nobody" unless named: in
    // a user namespace (tests/support/own_loopback.sh) only root is mapped, so root is named.
    std::string conf = "daemon off;\nmaster_process off;\nuser root;\nworker_processes 1;\npid " + dir_ / "nginx.pid" +
                       ";\nerror_log " + dir_ / "error.log" + " error;\nevents { worker_connections 64; }\nhttp {\n"
                       "  access_log off;\n  default_type application/octet-stream;\n"
                       "  client_body_temp_path " + dir_ / "body" + ";\n  proxy_temp_path " + dir_ / "proxy" + ";\n"
                       "  fastcgi_temp_path " + dir_ / "fastcgi" + ";\n  uwsgi_temp_path " + dir_ / "uwsgi" + ";\n"
                       "  scgi_temp_path " + dir_ / "scgi" + ";\n"
                       "  ssl_certificate " ORVANE_TEST_CERTS "/server.pem;\n"
                       "  ssl_certificate_key " ORVANE_TEST_CERTS "/server.key;\n";
    for (const char* host : {APIHost, DownloadHost, ObjectsHost, AssetsHost}) {
      std::filesystem::create_directories(root(host));
      // GitHub answers over HTTP/2; two hosts do here as well, so chains cross both versions.
      const bool h2 = std::string_view(host) == DownloadHost || std::string_view(host) == ObjectsHost;
      conf += "  server {\n    listen " + std::string(host) + ":443 ssl" + (h2 ? " http2" : "") + ";\n    root " +
              root(host) + ";\n" + extra[host] + "\n  }\n";
    }
    conf += "}\n";
    writeFile(dir_ / "nginx.conf", conf);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string prefix = dir_.path() + "/";
      const std::string confPath = dir_ / "nginx.conf";
      const std::string errors = dir_ / "error.log";
      ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", errors.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ready_ = waitListening();
  }
  ~FakeGitHub() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // Why the hosts cannot be served here, if they cannot: port 443 is privileged, and a test
  // binds it only as root or in a network namespace of its own (tests/support/own_loopback.sh).
  static std::optional<std::string> unservable() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = address(APIHost);
    const bool refused = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EACCES;
    ::close(fd);
    if (!refused) return std::nullopt;
    return std::string("binding ") + APIHost + ":443 was refused: neither root nor a user namespace with a network "
           "namespace of its own is allowed here (see tests/support/own_loopback.sh)";
  }

  bool ready() const { return ready_; }
  std::string errors() const { return readFile(dir_ / "error.log"); }
  std::string root(const std::string& host) const { return dir_ / ("www-" + host); }
  // Serves `content` at https://<host><path>.
  void put(const std::string& host, const std::string& path, const std::string& content) const {
    const std::filesystem::path file = root(host) + path;
    std::filesystem::create_directories(file.parent_path());
    writeFile(file.string(), content);
  }

 private:
  // nginx is ready once all four addresses accept; bounded so a broken start ends the test.
  bool waitListening() const {
    for (int attempt = 0; attempt < 500; ++attempt) {
      bool all = true;
      for (const char* host : {APIHost, DownloadHost, ObjectsHost, AssetsHost}) all = all && accepts(host);
      if (all) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static sockaddr_in address(const char* host) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(443);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    return addr;
  }
  static bool accepts(const char* host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = address(host);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace support
