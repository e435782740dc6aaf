// The relay's time limits, shortened so that they can be watched: an idle kept-alive
// connection is closed, and an answer whose headers do not come in time is the network problem.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "relay_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_relay::Client;

class Timeouts : public ::testing::Test {
 protected:
  void startRelay(relay::limits timing) {
    auto s = relay::StartOn("127.0.0.1:0", upstream.line(), testing_relay::token, testing_relay::localKey,
                          notes.hook(), timing);
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    port = testing_relay::portOf(*server);
  }
  std::string get() const {
    return testing_relay::request("GET", "/v1/models", "127.0.0.1:" + std::to_string(port),
                                  "Bearer " + testing_relay::localKey);
  }

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::function<support::Reply(const support::UpstreamRequest&)> reply = [](const support::UpstreamRequest&) {
    return support::replyWith(200, R"({"data":[]})");
  };
  support::TlsUpstream upstream{[this](const support::UpstreamRequest& r) { return reply(r); }};
  testing_relay::Notifications notes;
  std::unique_ptr<relay::Server> server;
  unsigned short port = 0;
};

TEST_F(Timeouts, AnIdleKeptAliveConnectionIsClosedAfterTheIdleLimit) {
  startRelay({.idle = 400ms});
  Client cli(port);
  ASSERT_TRUE(cli.send(get()));
  ASSERT_EQ(cli.read().status, 200);
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(cli.closedByPeer(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 300ms);
  // Within the limit the connection serves the next request.
  Client again(port);
  ASSERT_TRUE(again.send(get()));
  ASSERT_EQ(again.read().status, 200);
  ASSERT_TRUE(again.send(get()));
  EXPECT_EQ(again.read().status, 200);
}

TEST_F(Timeouts, AnswerHeadersThatComeTooLateAreTheNetworkProblem) {
  reply = [this](const support::UpstreamRequest&) {
    released.wait_for(20s);
    return support::replyWith(200, R"({"data":[]})");
  };
  startRelay({.answerHeader = 300ms});
  Client cli(port);
  ASSERT_TRUE(cli.send(get()));
  const auto a = cli.read();
  release.set_value();
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, relay::problemJSON(relay::NetworkProblem));
  EXPECT_EQ(notes.all(), std::vector<relay::Problem>{relay::NetworkProblem});
}

// A body that trickles in keeps the request open no longer than one body deadline per piece;
// one that comes piece by piece with pauses shorter than the deadline passes, however long it takes.
TEST_F(Timeouts, ABodyPieceThatDoesNotComeInTimeEndsTheRequest) {
  startRelay({.body = 1s});
  const auto post = [&](std::size_t length) {
    return "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + testing_relay::localKey + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  {
    Client cli(port);
    ASSERT_TRUE(cli.send(post(100) + "{"));
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 99 && !cut; ++i) cut = !cli.send("a") || cli.closedByPeer(200ms);
    EXPECT_TRUE(cut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  }
  const std::string piece(64 * 1024, 'p');
  Client cli(port);
  ASSERT_TRUE(cli.send(post(4 * piece.size())));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(cli.send(piece));
  }
  EXPECT_EQ(cli.read().status, 200);
  EXPECT_TRUE(notes.all().empty());
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].body, std::string(4 * piece.size(), 'p'));
}

}  // namespace
