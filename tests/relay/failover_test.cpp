// Two lines on loopback: when the chosen one cannot be reached, and only then, a request goes once
// to the other line as it stands; a line that could not be reached is passed over for a while.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "relay_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_relay::Client;

// A TCP port where no line answers: nothing listens (refused), or a listener that takes the
// connection and then closes it at once (a failed TLS handshake), or one that never answers
// the handshake (it times out).
class deadLine {
 public:
  enum class kind { refusing, closing, silent };

  explicit deadLine(kind k) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    if (k == kind::refusing) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::listen(fd_, 16);
    if (k == kind::closing) {
      taker_ = std::thread([this] {
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
          ++connections_;
          ::close(c);
        }
      });
    }
  }
  ~deadLine() { close(); }

  // Frees the port, for a line that comes back on it.
  void close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (taker_.joinable()) taker_.join();
    ::close(fd_);
    fd_ = -1;
  }
  unsigned short port() const { return port_; }
  std::string line() const { return support::loopbackLine(port_); }
  int connections() const { return connections_; }

 private:
  int fd_;
  unsigned short port_ = 0;
  std::thread taker_;
  std::atomic<int> connections_{0};
};

const std::string body = R"({"model":"gpt-x","input":"hi","stream":true})";

class Failover : public ::testing::Test {
 protected:
  void startRelay(const std::string& chosen, relay::limits timing = {}) {
    auto s = relay::StartOn("127.0.0.1:0", chosen, testing_relay::token, testing_relay::localKey, notes.hook(), timing,
                          records.hook(), {backup.line(), [this, to = backup.line()](std::string_view line) {
                            told.push_back(line == to);  // over the backup
                          }});
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    port = testing_relay::portOf(*server);
  }
  testing_relay::Answer post(const std::string& payload = body) const {
    Client cli(port);
    cli.send(testing_relay::request("POST", "/v1/responses", "127.0.0.1:" + std::to_string(port),
                                    "Bearer " + testing_relay::localKey, "", payload));
    return cli.read(20s);  // past the 10 s connect timeout of a line that never answers
  }

  std::function<support::Reply(const support::UpstreamRequest&)> backupAnswer = [](const support::UpstreamRequest&) {
    return support::replyWith(200, "from the backup");
  };
  support::TlsUpstream backup{[this](const support::UpstreamRequest& r) { return backupAnswer(r); }};
  testing_relay::Notifications notes;
  testing_relay::Records records;
  std::vector<bool> told;  // the relay's thread writes it; read once the answers are in
  std::unique_ptr<relay::Server> server;
  unsigned short port = 0;
};

struct unreachable {
  const char* name;
  deadLine::kind kind;
};

class Unreachable : public Failover, public testing::WithParamInterface<unreachable> {};

// The request goes to the other line once, as it stands: the same token and body, and the
// answer is the other line's. The usage record names the line, and the switch is told once.
TEST_P(Unreachable, TheOtherLineCarriesTheRequest) {
  deadLine chosen(GetParam().kind);
  startRelay(chosen.line(), {.connect = 2s});
  const auto answer = post();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "from the backup");
  const auto seen = backup.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].values("Authorization"), std::vector<std::string>{"Bearer " + testing_relay::token});
  const auto got = records.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].overBackup);
  EXPECT_TRUE(notes.all().empty());
  server->Stop();
  EXPECT_EQ(told, std::vector<bool>{true});
}

INSTANTIATE_TEST_SUITE_P(Lines, Unreachable,
                         testing::Values(unreachable{"RefusesConnections", deadLine::kind::refusing},
                                         unreachable{"ClosesBeforeTLS", deadLine::kind::closing},
                                         unreachable{"NeverFinishesTLS", deadLine::kind::silent}),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests sent together to a chosen line that takes the connection and never finishes TLS wait
// for that one connection. Once the line is marked down, all of them go to the other line at
// once, each once, instead of taking their turns behind each other (one connect limit, two, ...).
TEST_F(Failover, RequestsWaitingForASilentLineAllMoveWhenItIsMarkedDown) {
  deadLine chosen(deadLine::kind::silent);
  constexpr auto connectLimit = 3s;
  startRelay(chosen.line(), {.connect = connectLimit});
  constexpr std::size_t n = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->send(testing_relay::request("POST", "/v1/responses", "127.0.0.1:" + std::to_string(port),
                                                "Bearer " + testing_relay::localKey, "", body));
  }
  // The connect limit and a margin; a turn behind another request would take twice the limit.
  const auto deadline = std::chrono::steady_clock::now() + connectLimit + 2s;
  for (auto& cli : clients) {
    const auto answer = cli->read(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "from the backup");
  }
  EXPECT_EQ(backup.requests().size(), n);
  const auto got = records.wait(n);
  ASSERT_EQ(got.size(), n);
  for (const auto& u : got) EXPECT_TRUE(u.overBackup);
  EXPECT_TRUE(notes.all().empty());
}

// Every HTTP answer comes from the service or its front: the same account gets the same answer
// over the other line, so it goes to the CLI as it is.
TEST_F(Failover, AnAnswerOfAnyStatusIsNeverTriedAgain) {
  for (const int status : {401, 429, 503}) {
    support::TlsUpstream chosen([status](const support::UpstreamRequest&) { return support::replyWith(status, "{}"); });
    startRelay(chosen.line());
    EXPECT_EQ(post().status, status);
    EXPECT_EQ(chosen.requests().size(), 1u) << status;
    server.reset();
  }
  EXPECT_TRUE(backup.requests().empty());
}

// A stream the chosen line cuts after its first event: the CLI gets that event and the cut, and
// nothing goes to the other line, which would answer the turn a second time.
TEST_F(Failover, AStreamCutAfterItsFirstEventIsNotTriedAgain) {
  support::TlsUpstream chosen([](const support::UpstreamRequest&) {
    return support::Reply{{{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "d\r\ndata: first\n\n\r\n",
                            nullptr}},
                          true};
  });
  startRelay(chosen.line());
  const auto answer = post();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "data: first\n\n");
  EXPECT_FALSE(answer.complete);
  EXPECT_TRUE(backup.requests().empty());
}

// The other line's answer has the same time limit for its head as the chosen line's would have.
TEST_F(Failover, TheOtherLineHasTheAnswerTimeLimitToo) {
  std::promise<void> never;
  auto stays = never.get_future().share();
  backupAnswer = [stays](const support::UpstreamRequest&) {
    stays.wait_for(5s);
    return support::replyWith(200, "late");
  };
  deadLine chosen(deadLine::kind::refusing);
  startRelay(chosen.line(), {.answerHeader = 300ms});
  Client cli(port);
  cli.send(testing_relay::request("GET", "/v1/models", "127.0.0.1:" + std::to_string(port), "Bearer " + testing_relay::localKey));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(cli.read(4s).status, 502);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  never.set_value();
}

// A body far larger than one piece arrives byte for byte over the other line.
TEST_F(Failover, ALargeBodyArrivesWholeOverTheOtherLine) {
  deadLine chosen(deadLine::kind::refusing);
  startRelay(chosen.line());
  std::string big(4'000'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(post(big).status, 200);
  const auto seen = backup.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].body == big);
}

// Neither line can be reached: one attempt on each, then the network problem as without a
// backup line, and its notification.
TEST_F(Failover, BothLinesDownIsTheNetworkProblemAfterOneAttemptEach) {
  deadLine chosen(deadLine::kind::closing);
  deadLine other(deadLine::kind::closing);
  auto s = relay::StartOn("127.0.0.1:0", chosen.line(), testing_relay::token, testing_relay::localKey, notes.hook(), {},
                        records.hook(), {other.line(), nullptr});
  ASSERT_TRUE(s);
  server = std::move(*s);
  port = testing_relay::portOf(*server);
  const auto answer = post();
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, relay::problemJSON(relay::NetworkProblem));
  EXPECT_EQ(notes.all().size(), 1u);
  EXPECT_EQ(chosen.connections(), 1);
  EXPECT_EQ(other.connections(), 1);
}

// A line that could not be reached is passed over for the line-down time: meanwhile requests go
// straight to the other line; then the chosen line is tried again, and once it answers, requests
// are back on it and the switch back is told.
TEST_F(Failover, TheChosenLineIsPassedOverForAWhileThenTriedAgain) {
  deadLine chosen(deadLine::kind::closing);
  startRelay(chosen.line(), {.lineDown = 500ms});
  EXPECT_EQ(post().status, 200);
  EXPECT_EQ(chosen.connections(), 1);
  EXPECT_EQ(post().status, 200);
  EXPECT_EQ(chosen.connections(), 1) << "tried while marked down";

  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(post().status, 200);
  EXPECT_EQ(chosen.connections(), 2) << "not tried again once the time was up";
  EXPECT_EQ(backup.requests().size(), 3u);

  // The chosen line comes back on its port.
  std::this_thread::sleep_for(600ms);
  const unsigned short at = chosen.port();
  chosen.close();
  support::TlsUpstream back([](const support::UpstreamRequest&) { return support::replyWith(200, "chosen"); }, at);
  EXPECT_EQ(post().body, "chosen");
  EXPECT_EQ(post().body, "chosen");
  EXPECT_EQ(backup.requests().size(), 3u);
  server->Stop();
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

}  // namespace
