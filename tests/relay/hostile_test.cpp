#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "relay_fixture.h"

namespace testing_relay {
namespace {

TEST_F(RelayTest, HeadersSentByteByByteAreDroppedAfterTheHeaderDeadline) {
  Client c(port);
  const std::string start = "GET /v1/models HTTP/1.1\r\nX-Slow: ";
  bool cut = false;
  // Never finishing the header block; the relay must hang up by itself (5 s), well before 12 s.
  for (int i = 0; i < 120 && !cut; ++i) {
    cut = !c.send(i < static_cast<int>(start.size()) ? start.substr(i, 1) : "a");
    if (!cut) cut = c.closedByPeer(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cut);
  EXPECT_TRUE(get().complete);
}

TEST_F(RelayTest, HeaderBlockOver32KiBIsRefused) {
  const std::string big = "X-Big: " + std::string(33 * 1024, 'a') + "\r\n";
  Client c(port);
  c.send(request("GET", "/v1/models", host(), bearer(), big));
  const Answer a = c.read();
  EXPECT_TRUE(a.status == 431 || a.status == 0) << a.status;
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(get().complete);
}

TEST_F(RelayTest, HeaderBlockJustUnder32KiBPasses) {
  const std::string big = "X-Big: " + std::string(30 * 1024, 'a') + "\r\n";
  EXPECT_EQ(get(big).status, 200);
}

struct Garbage {
  std::string name;
  std::string bytes;
};

class HostileBytes : public RelayTest, public testing::WithParamInterface<Garbage> {};

// Whatever arrives, the relay answers or hangs up, forwards nothing, and keeps serving.
TEST_P(HostileBytes, NeverWedgeTheRelay) {
  {
    Client c(port);
    c.send(GetParam().bytes);
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(get().complete);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, HostileBytes,
    testing::Values(Garbage{"Binary", std::string("\x00\xff\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 13)},
                    Garbage{"Http09", "GET /v1/models\r\n"},
                    Garbage{"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00"},
                    Garbage{"BadChunkSize", "POST /v1/responses HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
                    Garbage{"BothLengths", "POST /v1/responses HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
                    Garbage{"HugeContentLength", "POST /v1/responses HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
                    Garbage{"NoVersion", "GET /v1/models HTTP/\r\n\r\n"},
                    Garbage{"OnlyNewlines", std::string(10000, '\n')}),
    [](const auto& info) { return info.param.name; });

TEST_F(RelayTest, PipelinedRequestsAreAnsweredInOrder) {
  int n = 0;
  reply = [&](const support::UpstreamRequest&) { return support::replyWith(200, "answer-" + std::to_string(n++)); };
  Client c(port);
  const std::string one = request("GET", "/v1/models", host(), bearer());
  ASSERT_TRUE(c.send(one + one + request("GET", "/v1/nothing", host(), bearer()) + one));
  for (const char* body : std::initializer_list<const char*>{"answer-0", "answer-1", nullptr, "answer-2"}) {
    const Answer a = c.read();
    ASSERT_TRUE(a.complete);
    if (body != nullptr) {
      EXPECT_EQ(a.body, body);
    } else {
      EXPECT_EQ(a.status, 404);
    }
  }
}

// Lowers this process's descriptor limit for a while: the soft one alone (the relay raises it
// again to the hard one), or both, which sets the relay's connection cap. Only root can raise
// a hard limit again afterwards.
class FileLimit {
 public:
  enum hardLimit { kept, lowered };
  FileLimit(rlim_t soft, hardLimit hard) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min(soft, saved_.rlim_max);
    if (hard == lowered) low.rlim_max = low.rlim_cur;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Started at a user's default soft limit of 1,024 descriptors, the relay takes the hard limit
// as its own, and 500 idle connections do not keep a request out.
TEST_F(RelayTest, ManyIdleConnectionsDoNotStarveARequest) {
  const FileLimit userDefault(1024, FileLimit::kept);
  server.reset();
  startRelay(upstream.line());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  idle.back()->send("GET /v1/mo");  // some have started a request
  const Answer a = get();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
}

// With 128 descriptors the cap is 16 connections: the 17th waits unaccepted while the sixteen
// are served, and is served as soon as one of them ends.
TEST_F(RelayTest, PastTheConnectionCapTheRelayWaitsForAConnectionToEnd) {
  std::vector<std::unique_ptr<Client>> held;
  std::unique_ptr<Client> waiting;
  {
    const FileLimit limit(128, FileLimit::lowered);
    server.reset();
    startRelay(upstream.line());
    for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<Client>(port));
    waiting = std::make_unique<Client>(port);
  }
  ASSERT_TRUE(waiting->send(request("GET", "/v1/models", host(), bearer())));
  EXPECT_EQ(waiting->receive(std::chrono::milliseconds(500)), "");
  EXPECT_TRUE(waiting->timedOut());
  ASSERT_TRUE(held[3]->send(request("GET", "/v1/models", host(), bearer())));
  EXPECT_EQ(held[3]->read().status, 200);
  held.pop_back();
  EXPECT_EQ(waiting->read().status, 200);
}

}  // namespace
}  // namespace testing_relay
