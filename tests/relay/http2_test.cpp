#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <future>
#include <set>

#include "relay_fixture.h"
#include "support/shut_window_upstream.h"
#include "support/temp_dir.h"

extern char** environ;

namespace testing_relay {
namespace {

unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// nghttpd, an HTTP/2-only server independent of ours, serving files under v1/ over TLS with
// the test certificate and logging every frame it sees.
class Nghttpd {
 public:
  explicit Nghttpd(std::size_t answerSize = 4 * 1024 * 1024) : port_(freePort()) {
    std::filesystem::create_directories(dir_ / "htdocs/v1");
    support::writeFile(dir_ / "htdocs/v1/models", R"({"data":[{"id":"gpt-5"}]})");
    support::writeFile(dir_ / "htdocs/v1/responses", std::string(answerSize, 'r'));
    const std::string certs = ORVANE_TEST_CERTS;
    std::vector<std::string> args = {"nghttpd", "-v", "-a", "127.0.0.1", "-d", dir_ / "htdocs", std::to_string(port_),
                                     certs + "/server.key", certs + "/server.pem"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Where Debian installs it: sbin, which a user's search path leaves out.
    started_ = posix_spawn(&pid_, "/usr/sbin/nghttpd", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // Ready when it accepts connections (bounded).
    for (int i = 0; started_ && i < 200; ++i) {
      Client probe(port_);
      if (probe.connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    started_ = false;
  }
  ~Nghttpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }
  std::string line() const { return support::loopbackLine(port_); }
  std::string log() const { return support::readFile(dir_ / "log"); }

  // The sessions (connections) on which requests arrived: the N of each log line that reads
  // "[id=N] ... recv HEADERS frame". (Read by hand: std::regex would double this test's compile.)
  std::set<std::string> sessions() const {
    const std::string text = log();
    std::set<std::string> ids;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      const std::size_t at = line.find("[id=");
      const std::size_t close = at == line.npos ? at : line.find(']', at);
      if (close == line.npos || line.find("recv HEADERS frame", close) == line.npos) continue;
      const std::string_view id = line.substr(at + 4, close - at - 4);
      if (!id.empty() && id.find_first_not_of("0123456789") == id.npos) ids.emplace(id);
    }
    return ids;
  }

 private:
  support::TempDir tmp_;
  std::string dirText_ = tmp_.path();
  std::filesystem::path dir_ = dirText_;
  unsigned short port_;
  pid_t pid_ = -1;
  bool started_ = false;
};

class Http2Upstream : public RelayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h2.started()) << "nghttpd did not start";
    startRelay(h2.line());
  }
  Nghttpd h2;
};

TEST_F(Http2Upstream, ExchangeIsHttp2WithTheRewrittenHeaders) {
  const Answer a = get("Cookie: c=1\r\n");
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"data":[{"id":"gpt-5"}]})");
  const std::string log = h2.log();
  EXPECT_NE(log.find("recv HEADERS frame"), std::string::npos);
  EXPECT_NE(log.find(":path: /v1/models"), std::string::npos);
  EXPECT_NE(log.find("authorization: Bearer " + token), std::string::npos);
  EXPECT_NE(log.find("user-agent: Orvane-Assistant/0.1"), std::string::npos);
  EXPECT_EQ(log.find("cookie"), std::string::npos);
}

TEST_F(Http2Upstream, ConcurrentRequestsShareOneConnection) {
  // Warm the pool first, so every later request finds the connection to multiplex on.
  ASSERT_TRUE(get().complete);
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [&] {
      return roundTrip(request("POST", "/v1/responses", host(), bearer(), "Content-Type: application/json\r\n", "{}"));
    }));
  }
  for (auto& f : answers) {
    const Answer a = f.get();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.body.size(), 4u * 1024 * 1024);
  }
  EXPECT_EQ(h2.sessions().size(), 1u);
}

// A body larger than the stream's first flow-control window goes up as the server opens it.
TEST_F(Http2Upstream, UploadLargerThanTheWindowCompletes) {
  const std::string body(4 * 1024 * 1024, 'u');
  const Answer a = roundTrip(request("POST", "/v1/responses", host(), bearer(), "Content-Type: application/json\r\n", body));
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  // Every byte arrived upstream, the last frame ending the stream.
  // Each "recv DATA frame <length=N, flags=0x0F" of the log counts N; F is 1 on the last one.
  const std::string log = h2.log();
  constexpr std::string_view data = "recv DATA frame <length=";
  constexpr std::string_view flags = ", flags=0x0";
  std::size_t received = 0;
  bool ended = false;
  for (std::size_t at = log.find(data); at != log.npos; at = log.find(data, at + data.size())) {
    const char* const end = log.data() + log.size();
    std::size_t length = 0;
    const auto [rest, error] = std::from_chars(log.data() + at + data.size(), end, length);
    if (error != std::errc() || !std::string_view(rest, end - rest).starts_with(flags)) continue;
    const char flag = rest + flags.size() < end ? rest[flags.size()] : '\0';
    if (flag < '0' || flag > '9') continue;
    received += length;
    ended = flag == '1';
  }
  EXPECT_EQ(received, body.size());
  EXPECT_TRUE(ended);
}

// A CLI that stops reading holds back only its own stream: another one on the same connection
// completes meanwhile, and the slow one still gets every byte when it reads again. The answer is
// larger than every buffer between the upstream and a CLI that reads nothing.
TEST_F(RelayTest, SlowCLIHoldsBackOnlyItsOwnHttp2Stream) {
  const std::size_t size = 32 * 1024 * 1024;
  Nghttpd big(size);
  ASSERT_TRUE(big.started()) << "nghttpd did not start";
  startRelay(big.line());
  ASSERT_TRUE(get().complete);
  const std::string post = request("POST", "/v1/responses", host(), bearer(), "Content-Type: application/json\r\n", "{}");
  Client slow(port);
  ASSERT_TRUE(slow.send(post));
  // The slow stream is open at the line before the fast one starts.
  for (int i = 0; i < 400 && big.log().find(":path: /v1/responses") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const Answer fast = roundTrip(post);
  ASSERT_TRUE(fast.complete);
  EXPECT_EQ(fast.body, std::string(size, 'r'));
  const Answer late = slow.read();
  ASSERT_TRUE(late.complete);
  EXPECT_EQ(late.body, std::string(size, 'r'));
  EXPECT_EQ(big.sessions().size(), 1u);
}

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The upload cannot go on until the upstream opens its window; meanwhile the relay must sleep,
// not spin on the writable connection.
TEST(Http2ShutWindow, UploadWaitsWithoutSpinning) {
  support::ShutWindowUpstream up;
  auto s = relay::StartOn("127.0.0.1:0", up.line(), token, localKey, nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  Client c(portOf(**s));
  const std::string body(1024 * 1024, 'u');
  const std::string host = "127.0.0.1:" + std::to_string(portOf(**s));
  auto sending = std::async(std::launch::async, [&] {
    return c.send(request("POST", "/v1/responses", host, "Bearer " + localKey, {}, body));
  });
  std::string got;
  ASSERT_TRUE(c.receiveUntil("\r\n\r\n", got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200"));
  const double before = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(processCpuSeconds() - before, 0.25);
  (*s)->Stop();  // cuts the CLI's connection, which ends the send
  sending.get();
}
}  // namespace
}  // namespace testing_relay
