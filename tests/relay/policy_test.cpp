/*
 * Checks the relay's decisions about HTTP heads without opening a socket: which local requests the
 * gate admits, which request fields go on to the line, and what is kept of an answer's head. The
 * request tests parse raw text with Beast and pass the parsed message on. The answer tests push
 * header lines one at a time through takeHeader, which builds up an answerHead, and then read it
 * directly or through bodyLength and passedFields.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>

#include "gate_cases.h"
#include "relay/policy.h"

namespace {

namespace http = boost::beast::http;

class Gate : public testing::TestWithParam<testing_relay::GateCase> {};

TEST_P(Gate, AdmitsOnlyTheLocalCLIWithItsKeyOnTheThreeRoutes) {
  const auto& c = GetParam();
  // Nothing listens here: the address is put into the raw request and also given to the gate as
  // its own, so a row can match it or differ from it.
  const std::string address = "127.0.0.1:17999";
  const std::string raw = testing_relay::fill(c.raw, address, 17999);
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto refused = relay::gate(parser.get(), address, "Bearer " + testing_relay::localKey);
  // An empty code marks a row that must be admitted, for which the gate returns nothing.
  if (c.code.empty()) {
    EXPECT_FALSE(refused);
    return;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(static_cast<int>(refused->status), c.status);
  EXPECT_EQ(refused->problem.Code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Policy, Gate, testing::ValuesIn(testing_relay::gateCases()),
                         [](const auto& info) { return info.param.name; });

struct ForwardCase {
  const char* name;
  std::string fields;  // the CLI's header fields, each ending in CRLF
  // Entries in the syntax of curl's header list: "Name: value" sends a field, "Name:" removes
  // curl's own default, and "Name;" sends the field with an empty value.
  std::vector<std::string> lines;
};

class Forwarded : public testing::TestWithParam<ForwardCase> {};

TEST_P(Forwarded, OnlyAllowedFieldsReachTheLine) {
  const std::string raw = "POST /v1/responses HTTP/1.1\r\nHost: h\r\n" + GetParam().fields + "\r\n";
  http::request_parser<http::empty_body> parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Comparing vectors also fixes the order and spelling of the names. In the second row
  // openai-beta is sent first, yet comes out third as "Openai-Beta", after Content-Type and
  // Accept, while the two X-Codex-Turn-State values keep their order.
  EXPECT_EQ(relay::forwardedFields(parser.get()), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Policy, Forwarded,
    testing::Values(
        ForwardCase{"NoneSentKeepsCurlsDefaultsAway", "", {"Content-Type:", "Accept:"}},
        ForwardCase{"AllowedInTheirOwnOrderWithAllValues",
                    "openai-beta: b\r\nAccept: text/event-stream\r\nX-Codex-Turn-State: s1\r\nX-Codex-Turn-State: s2\r\n"
                    "Content-Type: application/json\r\n",
                    {"Content-Type: application/json", "Accept: text/event-stream", "Openai-Beta: b",
                     "X-Codex-Turn-State: s1", "X-Codex-Turn-State: s2"}},
        ForwardCase{"EmptyValueInCurlsSpelling", "Content-Encoding:\r\n",
                    {"Content-Type:", "Content-Encoding;", "Accept:"}},
        ForwardCase{"EverythingElseStaysBehind",
                    "Authorization: Bearer local\r\nCookie: a=b\r\nUser-Agent: codex\r\nX-Forwarded-For: 1.2.3.4\r\n"
                    "Proxy-Authorization: x\r\n",
                    {"Content-Type:", "Accept:"}}),
    [](const auto& info) { return std::string(info.param.name); });

using relay::answerHead;
using relay::headStep;

// Feeds header lines (each without its line end) and the blank line; the head as it ends.
struct Fed {
  // The verdict on the last line fed; it stays at more if the lines run out before the head ends.
  headStep last = headStep::more;
  answerHead head;
};
// Stops at the first verdict other than more, so later lines are not fed. An empty string becomes
// a bare CRLF, the end of a head. After an interim answer such as 103 that must still yield more,
// or the lines of the final answer would never be reached.
Fed feed(const std::vector<std::string>& lines) {
  Fed f;
  for (const auto& l : lines) {
    f.last = relay::takeHeader(f.head, l + "\r\n");
    if (f.last != headStep::more) break;
  }
  return f;
}

struct LengthCase {
  const char* name;
  std::vector<std::string> lines;
  // Nothing here means that the length is in doubt and must not be stated.
  std::optional<std::uint64_t> length;
};

class BodyLength : public testing::TestWithParam<LengthCase> {};

TEST_P(BodyLength, IsTakenOnlyWhenBeyondDoubt) {
  auto lines = GetParam().lines;
  // The rows leave out the blank line that completes the head.
  lines.emplace_back("");
  const Fed f = feed(lines);
  ASSERT_EQ(f.last, headStep::complete);
  EXPECT_EQ(relay::bodyLength(f.head), GetParam().length);
  // The framing fields must not pass as ordinary fields, even where the length is known; it is
  // told through bodyLength alone.
  for (const auto& [n, v] : relay::passedFields(f.head)) {
    EXPECT_NE(n, "Content-Length");
    EXPECT_NE(n, "Transfer-Encoding");
  }
}

// Equal repeats agree on one value (3 and 3 give 3), but 3 and 4 give none, and neither does the
// list "3, 3". The 22-digit number does not fit in 64 bits, whose largest value has 20 digits. A
// transfer or content encoding, or a 204 status, also voids a length that is well formed by
// itself.
INSTANTIATE_TEST_SUITE_P(
    Policy, BodyLength,
    testing::Values(LengthCase{"One", {"HTTP/1.1 200 OK", "Content-Length: 12"}, 12},
                    LengthCase{"Repeated", {"HTTP/1.1 200 OK", "content-length: 3", "Content-Length: 3"}, 3},
                    LengthCase{"Conflicting", {"HTTP/1.1 200 OK", "Content-Length: 3", "Content-Length: 4"}, std::nullopt},
                    LengthCase{"List", {"HTTP/1.1 200 OK", "Content-Length: 3, 3"}, std::nullopt},
                    LengthCase{"Signed", {"HTTP/1.1 200 OK", "Content-Length: +3"}, std::nullopt},
                    LengthCase{"Overlong", {"HTTP/1.1 200 OK", "Content-Length: 1234567890123456789012"}, std::nullopt},
                    LengthCase{"WithChunked", {"HTTP/1.1 200 OK", "Content-Length: 5", "Transfer-Encoding: chunked"}, std::nullopt},
                    LengthCase{"Encoded", {"HTTP/1.1 200 OK", "Content-Length: 5", "Content-Encoding: gzip"}, std::nullopt},
                    LengthCase{"NoContent", {"HTTP/1.1 204 No Content", "Content-Length: 5"}, std::nullopt},
                    LengthCase{"None", {"HTTP/2 200 "}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeadCase {
  const char* name;
  std::vector<std::string> lines;
  headStep last;
  std::vector<relay::field> fields;  // for a complete head
};

class HeadLines : public testing::TestWithParam<HeadCase> {};

TEST_P(HeadLines, KeepOnlyWhatHTTPAllows) {
  const Fed f = feed(GetParam().lines);
  EXPECT_EQ(f.last, GetParam().last);
  // A broken head has no fields worth comparing; its rows leave them empty.
  if (f.last == headStep::complete) {
    EXPECT_EQ(f.head.fields, GetParam().fields);
  }
}

// A bad field is dropped and the head goes on, whereas a bad status line or too many bytes break
// the whole head. A folded line shares the fate of the field before it: joined to "x" it gives "x
// y", but after a dropped field it is dropped too, although " y: z" looks like a field. The value
// with a NUL needs its explicit length of 6, since the literal would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Policy, HeadLines,
    testing::Values(
        HeadCase{"TrimmedValues", {"HTTP/1.1 200 OK", "A:  x y \t", ""}, headStep::complete, {{"A", "x y"}}},
        HeadCase{"EmptyValueKept", {"HTTP/1.1 200 OK", "A:", ""}, headStep::complete, {{"A", ""}}},
        HeadCase{"BadNamesDropped", {"HTTP/1.1 200 OK", ": v", "A B: v", "A\x01: v", "NoColon", "Ok: 1", ""},
                 headStep::complete, {{"Ok", "1"}}},
        HeadCase{"ControlBytesDropped", {"HTTP/1.1 200 OK", std::string("A: x\0y", 6), "B: x\ry", "C: \xe4\xb8\xad", ""},
                 headStep::complete, {{"C", "\xe4\xb8\xad"}}},
        HeadCase{"FoldJoinsTheKeptField", {"HTTP/1.1 200 OK", "A: x", "\t y", ""}, headStep::complete, {{"A", "x y"}}},
        HeadCase{"FoldAfterADroppedFieldIsDropped", {"HTTP/1.1 200 OK", "A B: x", " y: z", ""}, headStep::complete, {}},
        HeadCase{"InterimForgotten", {"HTTP/1.1 103 Early Hints", "Link: </a>", "", "HTTP/1.1 200 OK", "B: 1", ""},
                 headStep::complete, {{"B", "1"}}},
        HeadCase{"FieldBeforeStatus", {"A: 1"}, headStep::broken, {}},
        HeadCase{"StatusWithoutReason", {"HTTP/1.1 200", ""}, headStep::complete, {}},
        HeadCase{"StatusTooHigh", {"HTTP/1.1 600 X"}, headStep::broken, {}},
        HeadCase{"StatusNotDigits", {"HTTP/1.1 2x0 X"}, headStep::broken, {}},
        HeadCase{"StatusTooLong", {"HTTP/1.1 2000 X"}, headStep::broken, {}},
        HeadCase{"OverTheLimit", {"HTTP/1.1 200 OK", "A: " + std::string(relay::answerHeadLimit, 'a')}, headStep::broken, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Policy, ProblemAnswersLoseTheirEncodingAndLocation) {
  const Fed f = feed({"HTTP/1.1 302 Found", "Location: https://elsewhere", "Content-Encoding: br",
                      "Connection: X-Private", "X-Private: 1", "Set-Cookie: a=b", "Retry-After: 3", ""});
  ASSERT_EQ(f.last, headStep::complete);
  // Of six fields one is left. X-Private goes because Connection names it, which makes it a field
  // for that one connection only.
  EXPECT_EQ(relay::passedFields(f.head), (std::vector<relay::field>{{"Retry-After", "3"}}));
}

}  // namespace
