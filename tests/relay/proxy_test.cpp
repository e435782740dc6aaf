/*
 * Sends one request through the relay and one through relay::CheckAt while the proxy variables are
 * set, then compares what the proxy and the upstream recorded. The targets the proxy saw tell
 * whether a connection went through it, and the upstream's count shows that both requests arrived
 * either way.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "connect_proxy.h"
#include "relay/check.h"
#include "relay_fixture.h"

namespace testing_relay {
namespace {

// The proxy variables as a table row: which names are set, and whether the line bypasses it.
struct ProxyCase {
  std::string name;
  std::string proxyVar;
  std::string noProxyVar;  // empty: not set
  bool viaProxy;
  bool tlsProxy = false;  // an https:// proxy
};

class ProxyFromEnvironment : public RelayTest, public testing::WithParamInterface<ProxyCase> {
 protected:
  // The environment belongs to the whole process, so a variable left set would leak into the next
  // case.
  void TearDown() override {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
  }
  // GetParam() works in a member initializer because gtest sets the parameter before it constructs
  // the fixture.
  ConnectProxy proxy{GetParam().tlsProxy};
};

TEST_P(ProxyFromEnvironment, GovernsRelayAndCheck) {
  const auto& c = GetParam();
  ::setenv(c.proxyVar.c_str(), proxy.url().c_str(), 1);
  if (!c.noProxyVar.empty()) ::setenv(c.noProxyVar.c_str(), "127.0.0.1", 1);
  // Large enough to arrive in many records at once, which the relay's TLS layers read ahead.
  const std::string models = R"({"data":[{"id":"gpt-5"}],"pad":")" + std::string(512 * 1024, 'p') + "\"}";
  reply = [&](const support::UpstreamRequest&) { return support::replyWith(200, models); };

  const Answer a = get();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, models);
  const auto checked = relay::CheckAt(common::Context::Background(), upstream.line(), token);
  ASSERT_TRUE(checked) << checked.error().Message();

  const std::string target = "127.0.0.1:" + std::to_string(upstream.port());
  if (c.viaProxy) {
    // The same target twice: one tunnel for the relay and one for the check.
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{target, target}));
  } else {
    EXPECT_TRUE(proxy.targets().empty());
  }
  EXPECT_EQ(upstream.requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Relay, ProxyFromEnvironment,
                         testing::Values(ProxyCase{"UpperCase", "HTTPS_PROXY", "", true},
                                         ProxyCase{"LowerCase", "https_proxy", "", true},
                                         ProxyCase{"NoProxyBypasses", "HTTPS_PROXY", "NO_PROXY", false},
                                         ProxyCase{"LowerNoProxyBypasses", "HTTPS_PROXY", "no_proxy", false},
                                         ProxyCase{"HttpsProxy", "HTTPS_PROXY", "", true, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace testing_relay
