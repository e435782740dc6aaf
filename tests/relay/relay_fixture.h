#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "relay/server.h"
#include "relay_client.h"
#include "support/tls_upstream.h"

namespace testing_relay {

inline const std::string localKey = "k3y-0123456789abcdefghijklmnopqrstuvwxyzABC";  // 43 bytes
inline const std::string token = "sk-orv-upstream-token";

// Records every notification the relay makes.
class Notifications {
 public:
  relay::Notify hook() {
    return [this](const relay::Failure& f) {
      std::lock_guard lock(mu_);
      got_.push_back(f.problem);
      failures_.push_back(f);
    };
  }
  std::vector<relay::Problem> all() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<relay::Failure> failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<relay::Problem> got_;
  std::vector<relay::Failure> failures_;
};

// Keeps every usage record the relay makes; `wait` returns once `n` have come (or after a bound).
class Records {
 public:
  relay::Record hook() {
    return [this](relay::Usage&& u) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(u));
      cv_.notify_all();
    };
  }
  std::vector<relay::Usage> wait(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<relay::Usage> got_;
};

inline unsigned short portOf(const relay::Server& s) { return support::linePort(s.BaseURL()); }

// A relay on a free loopback port in front of a scripted TLS upstream.
class RelayTest : public testing::Test {
 protected:
  void SetUp() override { startRelay(upstream.line()); }

  void startRelay(const std::string& line) {
    auto s = relay::StartOn("127.0.0.1:0", line, token, localKey, notes.hook(), {}, records.hook());
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    port = portOf(*server);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string bearer() const { return "Bearer " + localKey; }

  // One request on a fresh connection and its answer.
  Answer roundTrip(const std::string& raw) {
    Client c(port);
    EXPECT_TRUE(c.send(raw));
    return c.read();
  }
  Answer get(std::string_view extra = {}) { return roundTrip(request("GET", "/v1/models", host(), bearer(), extra)); }

  // What the upstream answers; tests replace it.
  std::function<support::Reply(const support::UpstreamRequest&)> reply = [](const support::UpstreamRequest&) {
    return support::replyWith(200, R"({"data":[]})", {{"Content-Type", "application/json"}});
  };
  support::TlsUpstream upstream{[this](const support::UpstreamRequest& r) { return reply(r); }};
  Notifications notes;
  Records records;
  std::unique_ptr<relay::Server> server;
  unsigned short port = 0;
};

}  // namespace testing_relay
