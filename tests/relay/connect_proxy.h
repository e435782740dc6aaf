/*
 * Gives tests a real proxy to send a client through and lets them see afterwards where it wanted
 * to go. The constructor opens the port and starts the accepting thread, which gives each
 * connection a thread running tunnel(): read the head, note the target, connect, answer 200, then
 * copy bytes until either side ends. The lists of sockets, threads and targets are shared under
 * one mutex while threads run. A tunnel ends by returning and leaves its sockets open; the
 * destructor closes them once every thread is joined.
 */
#pragma once

// A minimal HTTP CONNECT proxy on 127.0.0.1 that records the targets it was asked for and then
// relays bytes both ways; with `tls` the client speaks to it over TLS (the test certificate), as
// to an https:// proxy. One thread per tunnel; the destructor cuts every tunnel and joins.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_relay {

class ConnectProxy {
 public:
  explicit ConnectProxy(bool tls = false) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (tls) {
      // OpenSSL writes to the socket without MSG_NOSIGNAL; a client that left must not end the test.
      ::signal(SIGPIPE, SIG_IGN);
      tls_.reset(SSL_CTX_new(TLS_server_method()));
      const std::string certs = ORVANE_TEST_CERTS;
      SSL_CTX_use_certificate_chain_file(tls_.get(), (certs + "/server.pem").c_str());
      SSL_CTX_use_PrivateKey_file(tls_.get(), (certs + "/server.key").c_str(), SSL_FILETYPE_PEM);
    }
    // The port stays zero, so the system picks a free one at bind; getsockname reads it back for
    // url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    // The order matters. Shutting the listener down wakes accept, and after that join no new
    // tunnel can appear. Shutting the sockets down then wakes tunnels blocked on them. Closing
    // waits for the last join, so that no descriptor number is reused while a tunnel still holds
    // it.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : tunnels_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }

  std::string url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      // Listed before its thread starts, so the destructor always finds the socket to shut down.
      fds_.push_back(fd);
      tunnels_.emplace_back([this, fd] { tunnel(fd); });
    }
  }

  // The client's side of a tunnel: the socket itself, or TLS over it.
  struct side {
    int fd;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, &SSL_free};
    ssize_t read(char* buf, size_t n) {
      return ssl ? SSL_read(ssl.get(), buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
    }
    bool write(const char* buf, size_t n) {
      return ssl ? SSL_write(ssl.get(), buf, static_cast<int>(n)) == static_cast<int>(n)
                 : ::send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }
    // Bytes OpenSSL has already decrypted no longer show in poll. Reading 1 byte of a 100-byte
    // record leaves 99 that only this reports.
    bool buffered() const { return ssl && SSL_pending(ssl.get()) > 0; }
  };

  void tunnel(int fd) {
    side client{fd};
    if (tls_) {
      client.ssl.reset(SSL_new(tls_.get()));
      SSL_set_fd(client.ssl.get(), fd);
      if (SSL_accept(client.ssl.get()) != 1) return;
    }
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && client.read(&c, 1) == 1) head += c;
    if (!head.starts_with("CONNECT ")) return;
    const std::string target = head.substr(8, head.find(' ', 8) - 8);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    const auto colon = target.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    {
      std::lock_guard lock(mu_);
      fds_.push_back(server);
    }
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!client.write(ok.data(), ok.size())) return;
    pollfd p[2] = {{fd, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    // Pending TLS bytes skip the poll, which could otherwise wait for data that is already here.
    // Ten seconds without traffic end the tunnel.
    while (!stopping_ && (client.buffered() || ::poll(p, 2, 10'000) > 0)) {
      if (client.buffered() || p[0].revents != 0) {
        const ssize_t n = client.read(buf, sizeof buf);
        if (n <= 0 || ::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || !client.write(buf, static_cast<size_t>(n))) return;
      }
      // A pass that skips poll must not find old flags, or it would block in recv on a server with
      // nothing to say.
      p[0].revents = p[1].revents = 0;
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_{nullptr, &SSL_CTX_free};
  int listener_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<int> fds_;
  std::vector<std::thread> tunnels_;
  std::thread accepter_;
};

}  // namespace testing_relay
