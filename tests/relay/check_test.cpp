/*
 * Checks how a line is asked for its models: which ids come back, and which message and problem
 * code stand for each failure. Most tests start a TLS server of their own, hand its address to
 * CheckAt, and then look at both the result and the requests the server recorded. A table covers
 * the answers a line can give; single tests cover the request itself, refused endpoints, an
 * unreachable line, an untrusted certificate and cancellation. The last test needs no server and
 * compares the advice text built from a list of models.
 */
#include "relay/check.h"

#include <gtest/gtest.h>

#include <boost/beast/core/string.hpp>

#include "common/settings.h"
#include "common/text.h"
#include "relay/problem.h"
#include "support/tls_upstream.h"

namespace {

using support::replyWith;

// An empty `error` marks the case as a success: `ids` is compared only then, `error` and `code`
// only otherwise.
struct ModelCase {
  std::string name;
  support::Reply reply;
  std::vector<std::string> ids;  // expected on success
  std::string error;             // expected message otherwise
  std::string code;              // and its problem code ("" for a plain error)
};

const std::string network = "连接中转站失败，请检查网络或切换线路后重试。";

const std::string noModels = "当前线路暂未提供 Codex 模型，请稍后重试。";

// A model list body of exactly `size` bytes whose one model is "gpt-pad".
std::string paddedList(std::size_t size) {
  // The head is 34 bytes and the tail 2, so a size of 1,048,576 takes 1,048,540 bytes of padding.
  // `size` must be at least 36, or the unsigned subtraction wraps round.
  const std::string head = R"({"data":[{"id":"gpt-pad"}],"pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The first case shows the filter: "o3" and "GPT-4" go, since the prefix "gpt-" is matched with
// its case, while a bare "gpt-" and the second "gpt-5" stay. Member names, unlike ids, match in
// any case. The two padded lists pin the body limit to the byte. The nested body is about 400,000
// bytes, well under that limit, so its depth is what makes it fail. An empty or absent list is a
// plain error without a code; a list that cannot be read is the network problem.
std::vector<ModelCase> modelCases() {
  return {
      {"KeepsGptIdsInOrderWithDuplicates",
       replyWith(200, R"({"object":"list","data":[{"id":"o3"},{"id":"gpt-5"},{"id":"GPT-4"},{"id":"gpt-"},{"id":"gpt-5"}]})"),
       {"gpt-5", "gpt-", "gpt-5"}, "", ""},
      {"MemberNamesIgnoreCase", replyWith(200, R"({"Data":[{"ID":"gpt-x"}]})"), {"gpt-x"}, "", ""},
      {"ExactlyOneMiB", replyWith(200, paddedList(1'048'576)), {"gpt-pad"}, "", ""},
      {"OneMiBPlusOne", replyWith(200, paddedList(1'048'577)), {}, network, "network_error"},
      {"EmptyData", replyWith(200, R"({"data":[]})"), {}, noModels, ""},
      {"NoData", replyWith(200, R"({"object":"list"})"), {}, noModels, ""},
      {"NotJSON", replyWith(200, "<html>"), {}, network, "network_error"},
      {"IdOfOtherType", replyWith(200, R"({"data":[{"id":5}]})"), {}, network, "network_error"},
      {"NestedPastTheLimit", replyWith(200, R"({"data":[{"id":"gpt-x"}],"x":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}"), {}, network,
       "network_error"},
      {"Wallet403", replyWith(403, R"({"error":{"code":"wallet_required"}})"), {},
       "当前服务需要先开通或充值余额，请查看 Orvane 仪表盘。", "wallet_required"},
      {"RedirectNotFollowed", replyWith(302, "", {{"Location", "/v1/other"}}), {}, "中转服务暂时无法响应，请稍后重试。",
       "service_unavailable"},
      {"BodyCutShort", support::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":[", nullptr}}, true},
       {}, network, "network_error"},
  };
}

class ModelListTable : public testing::TestWithParam<ModelCase> {};

TEST_P(ModelListTable, Answer) {
  const auto& c = GetParam();
  support::TlsUpstream upstream([&](const support::UpstreamRequest&) { return c.reply; });
  const auto got = relay::CheckAt(common::Context::Background(), upstream.line(), "sk-orv-token");
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.ids);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(got.error().Code(), c.code);
  }
  // The count holds for the failures too: a cut, oversized or malformed answer does not make the
  // check ask again.
  EXPECT_EQ(upstream.requests().size(), 1u);  // a redirect is never followed
}

INSTANTIATE_TEST_SUITE_P(Relay, ModelListTable, testing::ValuesIn(modelCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Check, AsksTheModelsPathWithTheTokenAndNoUserAgentOfItsOwn) {
  support::TlsUpstream upstream([](const support::UpstreamRequest&) { return replyWith(200, R"({"data":[{"id":"gpt-5"}]})"); });
  ASSERT_TRUE(relay::CheckAt(common::Context::Background(), upstream.line(), "sk-orv-a b"));
  const auto reqs = upstream.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[0].values("Authorization"), std::vector<std::string>{"Bearer sk-orv-a b"});
  // A User-Agent may be absent or present, as long as it does not begin with the program's name.
  // Header names have no fixed case, hence iequals.
  for (const auto& [name, value] : reqs[0].headers) {
    EXPECT_FALSE(boost::beast::iequals(name, "User-Agent") && value.starts_with("Orvane")) << value;
  }
}

TEST(Check, EndpointOutsideTheTwoLinesFailsWithoutTraffic) {
  for (const std::string& endpoint : {std::string(common::settings::MainlandLine) + "/", std::string(" ") +
                                         std::string(common::settings::InternationalLine),
                                     std::string("https://example.com/v1")}) {
    // Check compares the endpoint exactly, so one added slash or space is enough for a refusal.
    // CheckAt, used by the other tests, takes a loopback address as well.
    const auto got = relay::Check(common::Context::Background(), endpoint, "sk-orv-token");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "请选择国内或国际线路。");
    EXPECT_FALSE(relay::ValidEndpoint(endpoint));
  }
  EXPECT_TRUE(relay::ValidEndpoint(common::settings::MainlandLine));
  EXPECT_TRUE(relay::ValidEndpoint(common::settings::InternationalLine));
}

TEST(Check, UnreachableLineIsTheNetworkProblem) {
  std::string line;
  {
    // The server lives only for this block. Its address is copied out first, and by the time of
    // the check nothing of the server is left to answer there.
    support::TlsUpstream gone([](const support::UpstreamRequest&) { return support::Reply{}; });
    line = gone.line();
  }
  const auto got = relay::CheckAt(common::Context::Background(), line, "sk-orv-token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), "network_error");
}

// Only the system's authorities and the build's extra one are trusted: a server whose
// certificate another authority signed is refused in the handshake, before any request.
TEST(Check, ALineWhoseCertificateNoTrustedAuthoritySignedIsRefused) {
  support::TlsUpstream stranger([](const support::UpstreamRequest&) { return replyWith(200, R"({"data":[{"id":"gpt-5"}]})"); },
                                0, ORVANE_STRANGER_CERTS);
  relay::Stages stages;
  const auto got = relay::CheckAt(common::Context::Background(), stranger.line(), "sk-orv-token", &stages);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), "network_error");
  // The code alone would also fit a port that nobody listens on. Connected without TLS places the
  // failure in the handshake.
  EXPECT_TRUE(stages.connected);
  EXPECT_FALSE(stages.tls);
  EXPECT_TRUE(stranger.requests().empty());
}

TEST(Check, CancellingTheCallersContextEndsAWaitingCheck) {
  std::atomic<bool> release{false};
  support::TlsUpstream upstream([&](const support::UpstreamRequest&) {
    return support::Reply{{{"", [&] {
                              while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                            }}},
                          true};
  });
  auto [ctx, cancel] = common::Context::WithCancel(common::Context::Background());
  // Waits until the server has seen the request, so that the cancel meets a check already waiting
  // for its answer and not one that has yet to start.
  std::thread canceller([&, cancel = cancel] {
    while (upstream.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  const auto got = relay::CheckAt(ctx, upstream.line(), "sk-orv-token");
  // Both steps come before the assertions, which may return early: the reply step loops until
  // `release` is set, and destroying a thread that was not joined ends the process.
  release = true;
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), "network_error");
}

// The advice names the line's models for both ways of picking: a long list by its first few and
// its count, and a name that would move the terminal's cursor escaped.
TEST(PickAnotherModel, NamesTheLinesModelsForTheTerminalAndTheIDE) {
  const std::string both = "。请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。";
  // One model is named alone; of eight, the first six are named and then the count. The last case
  // takes its expected text from Escaped, so it checks that the name is escaped and not what the
  // escape looks like.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"gpt-x"}, "线路提供的模型：gpt-x" + both},
      {{"gpt-1", "gpt-2", "gpt-3", "gpt-4", "gpt-5", "gpt-6", "gpt-7", "gpt-8"},
       "线路提供的模型：gpt-1、gpt-2、gpt-3、gpt-4、gpt-5、gpt-6 等 8 个" + both},
      {{"gpt-\x1b[2J"}, "线路提供的模型：" + common::Escaped("gpt-\x1b[2J") + both},
  };
  for (const auto& [offered, said] : cases) EXPECT_EQ(relay::PickAnotherModel(offered), said);
}

}  // namespace
