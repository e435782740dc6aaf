/*
 * Starts and stops the relay: which arguments are refused with which message, that the fixed port
 * 17861 serves one relay at a time, and that Stop ends running streams, the relay's thread and its
 * hold on the port. relay::Start takes only the line and listens on the fixed port, while
 * relay::StartOn also takes the listening address, which lets a test use port 0 or a local TLS
 * upstream. Two of the tests bind 17861, so they cannot run in parallel with each other or beside
 * a running relay.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <thread>

#include "common/settings.h"
#include "relay_fixture.h"

namespace testing_relay {
namespace {

const std::string line(common::settings::MainlandLine);

// Counts this process's threads by the entries of /proc/self/task, one per thread, leaving out "."
// and "..". The result is 0 if the directory cannot be opened.
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(Start, RefusesBadLinesAndCredentialsBeforeListening) {
  struct Case {
    std::string name, endpoint, token, key, message;
  };
  const std::string lineMessage = "请选择国内或国际线路。";
  const std::string credentials = "连接凭据缺失，请重新连接。";
  const Case cases[] = {
      {"TrailingSlash", line + "/", token, localKey, lineMessage},
      {"UpperCase", "HTTPS" + line.substr(5), token, localKey, lineMessage},
      {"KeyOf31Bytes", line, token, localKey.substr(0, 31), credentials},
      {"BlankToken", line, " \t ", localKey, credentials},
  };
  for (const auto& c : cases) {
    const auto s = relay::Start(c.endpoint, c.token, c.key, nullptr);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.message) << c.name;
  }
  // The same key cut to 32 bytes passes where 31 fail, which pins the bound from both sides. Port
  // 0 lets the system choose a free port.
  EXPECT_TRUE(relay::StartOn("127.0.0.1:0", line, "sk-orv-x", localKey.substr(0, 32), nullptr)) << "32 bytes is enough";
}

TEST(Start, EndpointThatIsNoURLIsTheNetworkProblem) {
  const auto s = relay::StartOn("127.0.0.1:0", "::not a url", token, localKey, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Code(), "network_error");
}

TEST(Start, ListensOnTheFixedPortOnlyOnce) {
  auto first = relay::Start(line, token, localKey, nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->BaseURL(), "http://127.0.0.1:17861/v1");
  const auto second = relay::Start(line, token, localKey, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "本机连接端口已被占用，请关闭其他连接助手后重试。");
  (*first)->Stop();
  (*first)->Stop();
  auto again = relay::Start(line, token, localKey, nullptr);
  ASSERT_TRUE(again) << again.error().Message();
}

TEST(Stop, CutsStreamsInFlightLeavesNoThreadAndFreesThePort) {
  // Taken before the upstream and the relay exist, so the count at the end can match only once the
  // threads of both are gone.
  const int before = threadCount();
  std::atomic<bool> release{false};
  auto upstream = std::make_unique<support::TlsUpstream>([&](const support::UpstreamRequest&) {
    return support::Reply{{support::ReplyStep{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nevent1\r\n", nullptr},
                           support::ReplyStep{"", [&] {
                                                // Holds the answer open after its first chunk, for
                                                // at most 1000 x 10 ms = 10 s, so a failing test
                                                // still ends.
                                                for (int i = 0; i < 1000 && !release; ++i) {
                                                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                                }
                                              }}},
                          false};
  });
  auto s = relay::StartOn("127.0.0.1:17861", upstream->line(), token, localKey, nullptr);
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(17861));
    ASSERT_TRUE(clients.back()->send(request("GET", "/v1/models", "127.0.0.1:17861", "Bearer " + localKey)));
    std::string got;
    // Seeing the first event proves that the stream is under way before Stop is called.
    ASSERT_TRUE(clients.back()->receiveUntil("event1", got));
  }
  // Two callers at once: the second returns only when the first has finished.
  std::thread other([&] { (*s)->Stop(); });
  (*s)->Stop();
  other.join();
  for (auto& c : clients) EXPECT_TRUE(c->closedByPeer(std::chrono::seconds(2)));
  EXPECT_TRUE(relay::Start(line, token, localKey, nullptr)) << "the port is free again";
  // The held replies must end and the upstream must go before the threads are counted, or its own
  // threads would be counted too.
  release = true;
  upstream.reset();
  EXPECT_EQ(threadCount(), before) << "the relay's thread is gone";
}

}  // namespace
}  // namespace testing_relay
