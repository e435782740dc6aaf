// The loop's registrations when curl closes a socket without its close hook (curl 7.88 does for a
// connection it gives up before it stands, and for its resolver's socket pair): the next socket
// under that number must be watched afresh, or its transfer waits until its time limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/curl.h"
#include "relay/loop.h"

namespace {

using namespace std::chrono_literals;

// A plain HTTP server on one loopback address that answers each connection's request once, after
// curl's own timers of the connect (200 ms) are spent, so only the socket's readiness can wake it.
class okServer {
 public:
  explicit okServer(in_addr_t address) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        ++accepted_;
        std::string got;
        std::array<char, 1024> buf{};
        for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf.data(), buf.size())) > 0;) {
          got.append(buf.data(), static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(500ms);
        static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        [[maybe_unused]] const auto sent = ::write(c, ok.data(), ok.size());
        ::close(c);
      }
    });
  }
  ~okServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  // Waits (at most 5 s) until the server holds its end of `n` connections.
  void waitForAccepts(int n) const {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (accepted_.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GE(accepted_.load(), n);
  }

 private:
  int fd_;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Transfers on one loop, each telling the descriptor number of the socket it opened.
class CurlLoop : public testing::Test {
 protected:
  CurlLoop() { common::CurlGlobal(); }
  ~CurlLoop() override {
    for (CURL* e : easies) {
      loop.remove(e);
      curl_easy_cleanup(e);
    }
  }

  CURL* start(const std::string& url) {
    CURL* e = curl_easy_init();
    easies.push_back(e);
    loop.prepare(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5'000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, +[](void* self, curl_socket_t s, curlsocktype) {
      static_cast<CurlLoop*>(self)->opened = s;
      return static_cast<int>(CURL_SOCKOPT_OK);
    });
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    opened = CURL_SOCKET_BAD;
    loop.add(e);
    return e;
  }

  // Runs the loop until `e` ends; its result, or nothing within the limit.
  std::optional<CURLcode> finish(CURL* e) {
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (!ended.contains(e) && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    if (!ended.contains(e)) return std::nullopt;
    return ended[e];
  }

  // Runs the loop until the last transfer started has opened its socket.
  void runUntilOpened() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (opened == CURL_SOCKET_BAD && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    ASSERT_NE(opened, CURL_SOCKET_BAD);
  }

  // A transfer given up while its connection is being made: curl closes that socket unannounced.
  // The server's end is accepted first (the loop does not run meanwhile, so curl still counts the
  // connection as being made): a descriptor the server opened later would take the freed number.
  void abandonWhileConnecting(const okServer& server) {
    CURL* e = start("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    runUntilOpened();
    abandoned = opened;
    server.waitForAccepts(1);
    loop.remove(e);
  }

  boost::asio::io_context io;
  std::map<CURL*, CURLcode> ended;
  relay::curlLoop loop{io, [this](CURL* e, CURLcode rc) {
                         ended[e] = rc;
                         loop.remove(e);
                       }};
  std::vector<CURL*> easies;
  curl_socket_t opened = CURL_SOCKET_BAD;
  curl_socket_t abandoned = CURL_SOCKET_BAD;
};

TEST_F(CurlLoop, ANewConnectionUnderTheNumberOfAnAbandonedOneIsServed) {
  okServer server(htonl(INADDR_LOOPBACK));
  abandonWhileConnecting(server);
  CURL* next = start("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  runUntilOpened();
  ASSERT_EQ(opened, abandoned) << "the new socket did not take the abandoned one's number";
  EXPECT_EQ(finish(next), CURLE_OK);
}

// A name (here from the hosts file) is looked up by curl's resolver thread, whose socket pair
// leaves its number to the connection that follows.
TEST_F(CurlLoop, AConnectionAfterANameLookupIsServed) {
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.data(), nullptr, &hints, &found) != 0) GTEST_SKIP() << "this machine's name does not resolve";
  const in_addr_t address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  if ((ntohl(address) >> 24) != 127) GTEST_SKIP() << "this machine's name is not a loopback address";
  okServer server(address);
  CURL* next = start("http://" + std::string(host.data()) + ":" + std::to_string(server.port()) + "/");
  EXPECT_EQ(finish(next), CURLE_OK);
}

}  // namespace
