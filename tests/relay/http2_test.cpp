#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "relay_fixture.h"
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
  Nghttpd() : port_(freePort()) {
    std::filesystem::create_directories(dir_ / "htdocs/v1");
    support::writeFile(dir_ / "htdocs/v1/models", R"({"data":[{"id":"gpt-5"}]})");
    support::writeFile(dir_ / "htdocs/v1/responses", std::string(4 * 1024 * 1024, 'r'));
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
    started_ = posix_spawnp(&pid_, "nghttpd", &actions, nullptr, argv.data(), environ) == 0;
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
  std::string line() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string log() const { return support::readFile(dir_ / "log"); }

  // The sessions (connections) on which requests arrived.
  std::set<std::string> sessions() const {
    const std::string text = log();
    std::set<std::string> ids;
    const std::regex id(R"(\[id=(\d+)\][^\n]*recv HEADERS frame)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it) {
      ids.insert((*it)[1]);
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

}  // namespace
}  // namespace testing_relay
