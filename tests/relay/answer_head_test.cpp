// Heads from the line that HTTP or Beast cannot carry as they are: each ends in a well-framed
// answer to the CLI or a 502, the keep-alive connection stays in step, and the relay goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "relay_fixture.h"

namespace testing_relay {
namespace {

struct HostileHead {
  const char* name;
  std::string bytes;  // the line's whole answer, after which it closes its connection
  int status;         // what the CLI gets
  std::function<void(const Answer&)> check;
};

// Serves as a value after "X-Big: " and as a field name before ": v". As a value it makes a line
// of 7 + 65,534 = 65,541 bytes before its CRLF, while the framing around it stays correct, so the
// size of that one field is what the Huge cases try.
const std::string huge(65'534, 'a');

void networkError(const Answer& a) { EXPECT_NE(a.body.find("\"network_error\""), std::string::npos) << a.body; }

// `fields` brings the CRLF of each of its lines; the last CRLF added here is the blank line that
// ends the head. A bare "200" gives "HTTP/1.1 200" with nothing after the code, which
// StatusWithoutReason needs.
std::string head(std::string_view status, std::string_view fields) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields) + "\r\n";
}

const HostileHead heads[] = {
    {"HugeValue", head("200 OK", "X-Big: " + huge + "\r\nContent-Length: 2\r\n") + "ok", 502, networkError},
    {"HugeName", head("200 OK", huge + ": v\r\nContent-Length: 2\r\n") + "ok", 502, networkError},
    {"HugeValueOnARateLimit", head("429 Too Many Requests", "X-Big: " + huge + "\r\nContent-Length: 2\r\n") + "{}",
     502, networkError},
    {"HugeValueOnAStream",
     head("200 OK", "Content-Type: text/event-stream\r\nX-Big: " + huge + "\r\nTransfer-Encoding: chunked\r\n") +
         chunk("data: 1\n\n") + "0\r\n\r\n",
     502, networkError},
    {"VeryManyHeaders",
     [] {
       // Each field is tiny, 8 bytes plus the digits of its number, and all 5,000 come to 58,890
       // bytes. That is less than the one field of the Huge cases, so the number of fields is what
       // counts here.
       std::string fields;
       for (int i = 0; i < 5'000; ++i) fields += "X-N" + std::to_string(i) + ": v\r\n";
       return head("200 OK", fields + "Content-Length: 2\r\n") + "ok";
     }(),
     502, networkError},
    {"ForbiddenBytesAreDropped",
     head("200 OK", "X-Cr: a\rb\r\nX-Ctl: a\x01" "b\r\nX Space: v\r\nX-Del: a\x7f\r\nGood: yes\r\nContent-Length: 2\r\n") + "ok", 200,
     [](const Answer& a) {
       EXPECT_EQ(a.body, "ok");
       // Good comes after the four bad fields, so its arrival shows that they are dropped singly
       // and the rest of the head is still read.
       EXPECT_EQ(a.header("Good"), "yes");
       for (const char* gone : {"X-Cr", "X-Ctl", "X Space", "X-Del"}) EXPECT_FALSE(a.header(gone)) << gone;
     }},
    {"ObsoleteFoldingJoinsTheFieldAndInjectsNothing",
     head("200 OK", "X-Fold: a\r\n Injected: yes\r\nContent-Length: 2\r\n") + "ok", 200,
     [](const Answer& a) {
       EXPECT_EQ(a.body, "ok");
       EXPECT_FALSE(a.header("Injected"));
       // Passes when the folded field is dropped; when it is kept, its value must be the two lines
       // joined by one space.
       EXPECT_EQ(a.header("X-Fold").value_or("a Injected: yes"), "a Injected: yes");
     }},
    {"LengthWithAChunkedBody",
     head("200 OK", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + chunk("twenty bytes of body") + "0\r\n\r\n",
     200,
     [](const Answer& a) {
       // The chunked framing decides. Going by the length of 5 would end the body at "twent" and
       // leave 15 bytes over.
       EXPECT_EQ(a.body, "twenty bytes of body");
       EXPECT_NE(a.header("Content-Length"), "5");
     }},
    {"ConflictingLengths", head("200 OK", "Content-Length: 2\r\nContent-Length: 7\r\n") + "okokok!", 200,
     [](const Answer& a) { EXPECT_NE(a.header("Content-Length"), "7"); }},
    {"RepeatedLength", head("200 OK", "Content-Length: 2\r\nContent-Length: 2\r\n") + "ok", 200,
     [](const Answer& a) {
       EXPECT_EQ(a.body, "ok");
       EXPECT_EQ(a.header("Content-Length"), "2");
     }},
    {"StatusWithoutReason", head("200", "Content-Length: 2\r\n") + "ok", 200,
     [](const Answer& a) { EXPECT_EQ(a.body, "ok"); }},
    {"InterimAnswersFirst",
     "HTTP/1.1 100 Continue\r\n\r\n" + head("103 Early Hints", "Link: </x>\r\n") + head("200 OK", "Content-Length: 2\r\n") +
         "ok",
     200,
     [](const Answer& a) {
       EXPECT_EQ(a.body, "ok");
       EXPECT_FALSE(a.header("Link"));
     }},
    {"StatusOutsideHTTP", head("999 Odd", "Content-Length: 2\r\n") + "ok", 502, networkError},
};

class AnswerHeads : public RelayTest, public testing::WithParamInterface<HostileHead> {};

TEST_P(AnswerHeads, EndWellFramedOrAsTheNetworkProblem) {
  std::atomic<int> served{0};
  reply = [&](const support::UpstreamRequest&) {
    // Only the first request gets the hostile bytes. A relay that asked again after a bad head
    // would get this plain 200 and fail the cases that expect a 502.
    if (served++ > 0) return support::replyWith(200, R"({"data":[]})");
    return support::Reply{{support::ReplyStep{GetParam().bytes, nullptr}}, true};
  };
  Client c(port);
  ASSERT_TRUE(c.send(request("GET", "/v1/models", host(), bearer())));
  const Answer first = c.read();
  ASSERT_TRUE(first.complete);
  EXPECT_EQ(first.status, GetParam().status);
  GetParam().check(first);
  EXPECT_EQ(notes.all().size(), GetParam().status == 502 ? 1u : 0u);
  // The same connection is still in step with the relay, and the relay serves everyone.
  ASSERT_TRUE(c.send(request("GET", "/v1/models", host(), bearer())));
  // Bytes left over from the first answer would be read here as the start of the second.
  const Answer second = c.read();
  EXPECT_TRUE(second.complete);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(get().status, 200);
}

INSTANTIATE_TEST_SUITE_P(Relay, AnswerHeads, testing::ValuesIn(heads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_relay
