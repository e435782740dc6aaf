// What the relay records of each exchange: the turn's usage found in the answer as it passes,
// the model, the outcome; never anything of the content.
#include <gtest/gtest.h>

#include "relay/meter.h"
#include "relay_fixture.h"

namespace testing_relay {
namespace {

using support::Reply;
using support::ReplyStep;
using Outcome = relay::Usage::Outcome;
using Tokens = relay::Usage::Tokens;

// Chunked, so the zero chunk marks the body's end, and an answer that stops without one can be
// told from one that ended.
const std::string sseHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
// Cached tokens are part of the input and reasoning tokens part of the output, so the total is
// 1200 + 345 = 1545. There are no outer braces because this is spliced into an object as one
// member.
const std::string usageJSON =
    R"("usage":{"input_tokens":1200,"input_tokens_details":{"cached_tokens":800},"output_tokens":345,)"
    R"("output_tokens_details":{"reasoning_tokens":67},"total_tokens":1545})";
const std::string completedData =
    R"({"type":"response.completed","sequence_number":9,"response":{"id":"resp_1","model":"gpt-5-codex",)" + usageJSON + "}}";
// The delta's text reads "response.completed", so a search for those words instead of the event's
// type would take an unfinished turn for a completed one. The model named here is not what gets
// recorded: rows that stop before a completed event expect the request's gpt-5.
const std::string eventsBefore =
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"model\":\"gpt-5-codex\"}}\n\n"
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"response.completed\"}\n\n";

// Scripts the head, the events in chunks of `piece` bytes (0 puts them all in one), then the zero
// chunk unless `cut`. With a piece of 7, 20 bytes go out as 7, 7 and 6, splitting lines and names
// anywhere.
Reply stream(const std::string& events, std::size_t piece = 0, bool cut = false) {
  Reply r{{ReplyStep{sseHead, nullptr}}, cut};
  const std::size_t step = piece == 0 ? events.size() : piece;
  for (std::size_t at = 0; at < events.size(); at += step) r.steps.push_back({chunk(events.substr(at, step)), nullptr});
  if (!cut) r.steps.push_back({"0\r\n\r\n", nullptr});
  return r;
}

// A stream whose completed event names `model` and the two counts.
Reply completedWith(const std::string& model, std::uint64_t input, std::uint64_t output) {
  // `model` goes into the JSON unescaped, so a caller passes control characters as JSON escapes,
  // which become real bytes only when the relay parses the event. The usage has no details, so
  // cached and reasoning tokens are expected as 0.
  return stream("event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"model\":\"" + model +
                "\",\"usage\":{\"input_tokens\":" + std::to_string(input) + ",\"output_tokens\":" +
                std::to_string(output) + "}}}\n\n");
}

struct UsageRow {
  // Becomes part of the test's name, so it must be unique and hold only characters gtest allows
  // there.
  const char* name;
  std::string method, target;
  std::function<Reply()> reply;
  int status;
  Outcome outcome;
  std::string model;
  std::optional<Tokens> tokens;
  std::string problem;
};

// Each row runs on a fresh fixture, with its own relay, upstream and empty `records`, so a count
// of one means this row's exchange.
class RecordedUsage : public RelayTest, public testing::WithParamInterface<UsageRow> {};

TEST_P(RecordedUsage, HoldsTheAnswersCountsAndNothingElse) {
  const auto& row = GetParam();
  reply = [&](const support::UpstreamRequest&) { return row.reply(); };
  // The request asks for gpt-5 while most streams answer as gpt-5-codex, so the recorded model
  // shows which of the two the relay took.
  const std::string body = R"({"model":"gpt-5","input":[{"role":"user","content":"secret prompt"}],"stream":true})";
  Client c(port);
  ASSERT_TRUE(c.send(request(row.method, row.target, host(), bearer(), "Content-Type: application/json\r\n",
                             row.method == "POST" ? body : "")));
  const Answer a = c.read();
  EXPECT_EQ(a.status, row.status);

  // The record may come after the client has its answer, so the test waits for it. The wait also
  // returns when its time is up, hence the size check before got[0].
  const auto got = records.wait(1);
  ASSERT_EQ(got.size(), 1u);
  const relay::Usage& u = got[0];
  // The route is recorded without "/v1": "/v1/responses" becomes "/responses".
  EXPECT_EQ(u.route, row.target.substr(3));
  EXPECT_EQ(u.outcome, row.outcome);
  EXPECT_EQ(u.status, static_cast<unsigned>(row.status));
  EXPECT_EQ(u.model, row.model);
  EXPECT_EQ(u.tokens, row.tokens);
  EXPECT_EQ(u.problem, row.problem);
  // Only body bytes count as sent, not the request line or headers, so a GET records 0.
  EXPECT_EQ(u.sent, row.method == "POST" ? body.size() : 0u);
  EXPECT_GT(u.received, 0u);
  EXPECT_TRUE(u.firstByte.has_value());
  EXPECT_LE(*u.firstByte, u.duration);
}

// The counts of usageJSON in the order input, cached, output, reasoning.
const Tokens known{1200, 800, 345, 67};

// A whole answer without a completed event is `answered`, one that breaks off is `cut`, and an
// error status is `failed`. The bound on a count is 2^40: 1099511627775 is kept, while
// 1099511627776 makes all the tokens unknown, even beside a plausible input of 5. A model name
// that is turned away falls back to the request's gpt-5 and leaves the tokens in place.
INSTANTIATE_TEST_SUITE_P(
    Answers, RecordedUsage,
    testing::Values(
        UsageRow{"StreamedWithUsage", "POST", "/v1/responses",
                 [] { return stream(eventsBefore + "event: response.completed\ndata: " + completedData + "\n\n"); }, 200,
                 Outcome::completed, "gpt-5-codex", known, ""},
        // Lines that end in CRLF and events without a name, found by their type.
        UsageRow{"StreamedWithoutEventNames", "POST", "/v1/responses",
                 [] { return stream("data: {\"type\":\"response.in_progress\"}\r\n\r\ndata: " + completedData + "\r\n\r\n"); },
                 200, Outcome::completed, "gpt-5-codex", known, ""},
        UsageRow{"CompletedEventSplitAcrossManyReads", "POST", "/v1/responses",
                 [] { return stream(eventsBefore + "event: response.completed\ndata: " + completedData + "\n\n", 7); }, 200,
                 Outcome::completed, "gpt-5-codex", known, ""},
        UsageRow{"JSONWithUsage", "POST", "/v1/responses/compact",
                 [] {
                   // Here model and usage sit at the top level, not inside a "response" object, so
                   // a single brace closes the body.
                   return support::replyWith(200, R"({"id":"resp_2","object":"response","model":"gpt-5",)" + usageJSON + "}",
                                             {{"Content-Type", "application/json"}});
                 },
                 200, Outcome::completed, "gpt-5", known, ""},
        UsageRow{"StreamCutBeforeCompleted", "POST", "/v1/responses",
                 [] { return stream(eventsBefore + "event: response.completed\ndata: {\"type\":\"resp", 0, true); }, 200,
                 Outcome::cut, "gpt-5", std::nullopt, ""},
        UsageRow{"StreamEndedWithoutCompleted", "POST", "/v1/responses", [] { return stream(eventsBefore); }, 200,
                 Outcome::answered, "gpt-5", std::nullopt, ""},
        UsageRow{"RateLimited", "POST", "/v1/responses",
                 [] { return support::replyWith(429, R"({"error":{"message":"slow down"}})", {{"Content-Type", "application/json"}}); },
                 429, Outcome::failed, "gpt-5", std::nullopt, "rate_limited"},
        UsageRow{"ModelList", "GET", "/v1/models",
                 [] { return support::replyWith(200, R"({"data":[{"id":"gpt-5"}]})", {{"Content-Type", "application/json"}}); },
                 200, Outcome::answered, "", std::nullopt, ""},
        // A hostile or broken line: counts no turn can have are unknown, not summed; a model name
        // that would reach a terminal with control bytes, or at any length, is not kept.
        UsageRow{"CountsOfTwoToTheSixtyThreeAreUnknown", "POST", "/v1/responses",
                 [] { return completedWith("gpt-5-codex", 9223372036854775808ull, 3); }, 200, Outcome::completed,
                 "gpt-5-codex", std::nullopt, ""},
        UsageRow{"ACountJustBelowTheBoundIsKept", "POST", "/v1/responses",
                 [] { return completedWith("gpt-5-codex", (1ull << 40) - 1, 3); }, 200, Outcome::completed,
                 "gpt-5-codex", Tokens{(1ull << 40) - 1, 0, 3, 0}, ""},
        UsageRow{"ACountAtTheBoundIsUnknown", "POST", "/v1/responses",
                 [] { return completedWith("gpt-5-codex", 5, 1ull << 40); }, 200, Outcome::completed, "gpt-5-codex",
                 std::nullopt, ""},
        UsageRow{"AModelNameWithEscapesIsNotKept", "POST", "/v1/responses",
                 [] { return completedWith("x\\u001b]0;owned\\u0007\\r\\n", 5, 3); }, 200, Outcome::completed, "gpt-5",
                 Tokens{5, 0, 3, 0}, ""},
        UsageRow{"AModelNameOverTheBoundIsNotKept", "POST", "/v1/responses",
                 [] { return completedWith(std::string(relay::modelLimit + 1, 'm'), 5, 3); }, 200, Outcome::completed,
                 "gpt-5", Tokens{5, 0, 3, 0}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A completed event beyond the bound is still a completed turn, with its tokens unknown; the
// CLI gets every byte of it.
TEST_F(RelayTest, CompletedEventBeyondTheBoundKeepsNoTokens) {
  // The output string alone is meteredLimit bytes long and the usage comes after it, so the event
  // passes the bound before its counts arrive.
  const std::string huge = R"({"type":"response.completed","response":{"model":"gpt-5","output":")" +
                           std::string(relay::meteredLimit, 'x') + "\"," + usageJSON + "}}";
  reply = [&](const support::UpstreamRequest&) { return stream("event: response.completed\ndata: " + huge + "\n\n", 64 * 1024); };
  const Answer a = roundTrip(request("POST", "/v1/responses", host(), bearer(), {}, R"({"model":"gpt-5"})"));
  // The client has removed the chunk framing, so the expected size is the two field names, the
  // line ends and the data.
  EXPECT_EQ(a.body.size(), std::string("event: response.completed\ndata: \n\n").size() + huge.size());
  const auto got = records.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].outcome, Outcome::completed);
  EXPECT_EQ(got[0].tokens, std::nullopt);
}

// Two turns on one kept-alive connection are two records, each with its own usage.
TEST_F(RelayTest, EachTurnOnAKeptAliveConnectionIsItsOwnRecord) {
  int turn = 0;
  reply = [&](const support::UpstreamRequest&) {
    ++turn;
    // The turn number is both model and input count: the first answer says m1 and 1, the second m2
    // and 2.
    const std::string data = R"({"type":"response.completed","response":{"model":"m)" + std::to_string(turn) +
                             R"(","usage":{"input_tokens":)" + std::to_string(turn) + R"(,"output_tokens":2}}})";
    return stream("data: " + data + "\n\n");
  };
  Client c(port);
  // Each answer is read to its end before the next request goes out on the same connection, so the
  // records come in turn order.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send(request("POST", "/v1/responses", host(), bearer(), {}, "{}")));
    EXPECT_EQ(c.read().status, 200);
  }
  const auto got = records.wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].model, "m1");
  EXPECT_EQ(got[0].tokens, (Tokens{1, 0, 2, 0}));
  EXPECT_EQ(got[1].model, "m2");
  // Counts carried over from the first turn would show here as an input of 3 and an output of 4.
  EXPECT_EQ(got[1].tokens, (Tokens{2, 0, 2, 0}));
}

}  // namespace
}  // namespace testing_relay
