/*
 * Runs requests through a live relay that sits between a client playing the CLI and a scripted TLS
 * upstream, and checks what each side sees. A test that needs a special answer assigns reply
 * before it sends anything, since the upstream's thread calls it; the steps of a Reply are then
 * played in order, a step's function running before its bytes go out. The test reads the CLI's
 * side from Answer or Client, the forwarded side from upstream.requests(), and the reported
 * problems from notes. Signal and atomics order the two threads where timing matters.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>

#include "relay_fixture.h"

namespace testing_relay {
namespace {

using support::Reply;
using support::ReplyStep;
using support::replyWith;

// Compresses the text in one deflate call, which works because the output buffer is sized up
// front: deflateBound gives the worst case for this stream, and Z_FINISH may then end it without a
// second round.
std::string gzip(std::string_view text) {
  z_stream z{};
  // The window bits are 15 + 16: the largest window, plus 16 to ask zlib for a gzip header and
  // trailer instead of its own format. A Content-Encoding of gzip needs that wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  // zlib's next_in is a pointer to non-const bytes, but deflate only reads through it, so the cast
  // does not let the text change.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Drops the unused tail of the buffer; without this the zero bytes after the gzip trailer would
  // be sent as part of the body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A one-shot signal between the upstream's thread and the test, with a bounded wait.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns true at once if set() came first, because the predicate is checked before sleeping,
  // and false if the limit passes. The flag is never cleared, so later waits also return at once.
  bool wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST_F(RelayTest, ModelsReachTheLineWithTheTokenAndOurUserAgent) {
  const Answer a = get(
      "User-Agent: codex_cli_rs/1.0\r\nAccept: application/json\r\nAccept-Encoding: br\r\nCookie: a=b\r\n"
      "Openai-Beta: responses=v1\r\nX-Codex-Turn-State: one\r\nX-Codex-Turn-State: two\r\n"
      "X-Codex-Turn-Metadata: m\r\nX-Forwarded-For: 10.0.0.1\r\nX-Other: o\r\n");
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"data":[]})");
  const auto reqs = upstream.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/models");
  using V = std::vector<std::string>;
  // The Host names the upstream's own address, not the relay's address that the CLI put in its
  // request.
  EXPECT_EQ(r.values("Host"), V{"127.0.0.1:" + std::to_string(upstream.port())});
  // The CLI authenticated with the local key; upstream must see the token in its place, and as the
  // single value.
  EXPECT_EQ(r.values("Authorization"), V{"Bearer " + token});
  EXPECT_EQ(r.values("User-Agent"), V{"Orvane-Assistant/0.1"});
  EXPECT_EQ(r.values("Accept"), V{"application/json"});
  EXPECT_EQ(r.values("Accept-Encoding"), V{"gzip"});  // the transport's own offer, not the CLI's
  EXPECT_EQ(r.values("Openai-Beta"), V{"responses=v1"});
  // Both values survive, in the order sent. The extra parentheses are needed because the
  // preprocessor would otherwise split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(r.values("X-Codex-Turn-State"), (V{"one", "two"}));
  EXPECT_EQ(r.values("X-Codex-Turn-Metadata"), V{"m"});
  // The first three were sent by the CLI and must be dropped. The other three were not, so their
  // absence shows that the relay adds none by itself to a GET without a body.
  for (const char* dropped : {"Cookie", "X-Forwarded-For", "X-Other", "Content-Type", "Expect", "Forwarded"}) {
    EXPECT_FALSE(r.has(dropped)) << dropped;
  }
}

TEST_F(RelayTest, CompactIsPostedWithItsBodyAndDeclaredLength) {
  const std::string body = R"({"model":"gpt-5","input":"hi"})";
  const Answer a = roundTrip(request("POST", "/v1/responses/compact", host(), bearer(),
                                     "Content-Type: application/json\r\n", body));
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  const auto reqs = upstream.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/responses/compact");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].values("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(reqs[0].values("Content-Type"), std::vector<std::string>{"application/json"});
}

TEST_F(RelayTest, ChunkedRequestBodyStreamsThrough) {
  std::string body(3 * 1024 * 1024 + 17, 'b');
  // Marks every 4093rd byte with a letter that depends on its position, so that lost or swapped
  // pieces change the body: index 0 becomes 'a', index 4093 becomes 'l' (4093 % 26 = 11).
  for (size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('a' + i % 26);
  Client c(port);
  std::string raw = "POST /v1/responses HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: " + bearer() +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The 3,145,745 bytes make 31 chunks of 100,000 and a last one of 45,745, so the final chunk is
  // a short one.
  for (size_t at = 0; at < body.size(); at += 100'000) {
    raw += chunk(std::string_view(body).substr(at, 100'000));
  }
  raw += "0\r\n\r\n";
  ASSERT_TRUE(c.send(raw));
  const Answer a = c.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].body, body);
}

TEST_F(RelayTest, AnswerHeadersLoseHopByHopAndCookiesAndKeepTheRest) {
  reply = [](const support::UpstreamRequest&) {
    // X-Hop is an ordinary name that becomes hop-by-hop only because Connection lists it, so the
    // relay has to read that list and not just a fixed set of names.
    return replyWith(200, "ok", {{"Set-Cookie", "s=1"}, {"Connection", "keep-alive, X-Hop"}, {"X-Hop", "1"},
                                 {"Keep-Alive", "timeout=5"}, {"X-Request-Id", "r1"}, {"Content-Type", "text/plain"}});
  };
  const Answer a = get();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.body, "ok");
  EXPECT_EQ(a.header("X-Request-Id"), "r1");
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  EXPECT_FALSE(a.header("Set-Cookie"));
  EXPECT_FALSE(a.header("X-Hop"));
  EXPECT_FALSE(a.header("Keep-Alive"));
  EXPECT_TRUE(notes.all().empty());
}

TEST_F(RelayTest, GzipAnswerIsDecodedBeforeTheCLI) {
  const std::string text(200'000, 'z');
  reply = [&](const support::UpstreamRequest&) {
    return replyWith(200, gzip(text), {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}});
  };
  const Answer a = get();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.body, text);
  EXPECT_FALSE(a.header("Content-Encoding"));
  const auto length = a.header("Content-Length");
  // A length may be left out, but if present it must count the decoded bytes. Passing on the
  // compressed length would make the CLI stop far short of 200,000.
  EXPECT_TRUE(!length || *length == std::to_string(text.size()));
}

// One row per upstream error answer: what the CLI gets and what is notified.
struct ProblemCase {
  std::string name;
  int upstreamStatus;
  std::string upstreamBody;
  std::vector<std::pair<std::string, std::string>> upstreamHeaders;
  // What the CLI sees, which can differ from upstreamStatus: a 302 from upstream becomes a 502.
  int status;
  std::string code;
};

class ProblemAnswers : public RelayTest, public testing::WithParamInterface<ProblemCase> {};

TEST_P(ProblemAnswers, BecomeTheProblemOnceNotified) {
  const auto& c = GetParam();
  reply = [&](const support::UpstreamRequest&) { return replyWith(c.upstreamStatus, c.upstreamBody, c.upstreamHeaders); };
  Client cli(port);
  ASSERT_TRUE(cli.send(request("GET", "/v1/models", host(), bearer())));
  const Answer a = cli.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, c.status);
  // The relay reads at most 65,537 bytes of an error body, so the expected problem is built from
  // the same prefix. A code that stands after that point has no influence.
  const relay::Problem expected = relay::statusProblem(c.upstreamStatus, c.upstreamBody.substr(0, 65'537));
  // Checks statusProblem against the code written in the table; without this the comparisons below
  // would accept whatever that function returned.
  EXPECT_EQ(expected.Code, c.code);
  EXPECT_EQ(a.body, relay::problemJSON(expected));
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_FALSE(a.header("Location"));
  EXPECT_FALSE(a.header("Set-Cookie"));
  EXPECT_FALSE(a.header("Content-Encoding"));
  EXPECT_EQ(notes.all(), std::vector<relay::Problem>{expected});
  // The notice names the route and the status the CLI got, and when.
  const auto failures = notes.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].route, "/v1/models");
  EXPECT_EQ(failures[0].status, static_cast<unsigned>(c.status));
  EXPECT_LT(std::chrono::system_clock::now() - failures[0].at, std::chrono::minutes(1));
  // The connection stays usable for the next request.
  ASSERT_TRUE(cli.send(request("GET", "/v1/models", host(), bearer())));
  EXPECT_TRUE(cli.read().complete);
}

// In BodyOfExactlyTheReadLimit the JSON around the padding takes 45 bytes, so the whole body is
// 65,537 and still parses to wallet_required. In LongBodyCutAtTheLimit the code comes after 70,000
// bytes of padding, so the prefix is broken JSON and the 403 falls back to access_denied. Row
// names become test names, which must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Relay, ProblemAnswers,
    testing::Values(
        ProblemCase{"RateLimited", 429, "slow down", {{"Set-Cookie", "x=1"}, {"Content-Type", "text/plain"}}, 429, "rate_limited"},
        ProblemCase{"RedirectBecomes502", 302, "", {{"Location", "https://elsewhere.example/"}}, 502, "service_unavailable"},
        ProblemCase{"Wallet403", 403, R"({"error":{"code":"wallet_required"}})", {}, 403, "wallet_required"},
        ProblemCase{"BodyOfExactlyTheReadLimit", 403,
                    R"({"error":{"code":"wallet_required"},"pad":")" + std::string(65'537 - 45, 'p') + "\"}", {}, 403,
                    "wallet_required"},
        ProblemCase{"LongBodyCutAtTheLimit", 403, R"({"pad":")" + std::string(70'000, 'p') + R"(","error":{"code":"wallet_required"}})",
                    {}, 403, "access_denied"},
        ProblemCase{"ServerError", 503, "<html>down</html>", {{"Content-Encoding", "identity"}}, 503,
                    "service_unavailable"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RelayTest, UnreachableLineIsNetworkErrorNotifiedOnce) {
  std::string line;
  {
    // Lives only long enough to hand out a valid address; once the block ends nothing serves it,
    // so connecting there fails.
    support::TlsUpstream gone([](const support::UpstreamRequest&) { return Reply{}; });
    line = gone.line();
  }
  // The relay started for the live upstream goes first, so that the requests below can only meet
  // the one pointed at the dead address.
  server.reset();
  startRelay(line);
  const Answer a = get();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, relay::problemJSON(relay::NetworkProblem));
  EXPECT_EQ(notes.all(), std::vector<relay::Problem>{relay::NetworkProblem});
  ASSERT_EQ(notes.failures().size(), 1u);
  EXPECT_EQ(notes.failures()[0].route, "/v1/models");
  EXPECT_EQ(notes.failures()[0].status, 502u);
}

TEST_F(RelayTest, CLIThatLeftBeforeTheAnswerIsNotNotified) {
  Signal asked, release;
  std::atomic<int> calls{0};
  // One answer function for the whole test: the first answer's step still runs on the line's
  // thread after the CLI has left, so nothing it reaches may be replaced meanwhile.
  reply = [&asked, held = &release, &calls](const support::UpstreamRequest&) {
    // Only the first call gets the held 429. Later ones are answered at once, so the two get()
    // calls below do not wait for release.
    if (calls++ > 0) return replyWith(200, "{}");
    asked.set();
    return Reply{{ReplyStep{"", [held] { held->wait(); }}, ReplyStep{replyWith(429, "x").steps[0].bytes, nullptr}}, false};
  };
  {
    Client c(port);
    ASSERT_TRUE(c.send(request("GET", "/v1/models", host(), bearer())));
    // The request must have reached the upstream before the client goes out of scope and closes;
    // otherwise the relay could notice the departure before forwarding, and no late answer would
    // be tested.
    ASSERT_TRUE(asked.wait());
  }
  // The relay's one thread saw the closed connection before it could finish a later request.
  EXPECT_TRUE(get().complete);
  release.set();
  EXPECT_TRUE(get().complete);  // and whatever the line still sent for the first one is dealt with
  // A 429 that reaches a waiting CLI is notified, as the RateLimited row shows, so an empty list
  // means the departure was what kept it quiet.
  EXPECT_TRUE(notes.all().empty());
}

TEST_F(RelayTest, StreamBrokenMidBodyCutsTheCLIConnection) {
  // The first head promises 1000 bytes and delivers 5. The second already holds a full chunk, so
  // the "abcde" added below reads as the start of a chunk-size line, all hex digits and without
  // its line end; it must not show up in the body.
  for (const std::string& head : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
                                 std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n")}) {
    reply = [&](const support::UpstreamRequest&) { return Reply{{ReplyStep{head + "abcde", nullptr}}, true}; };
    Client c(port);
    ASSERT_TRUE(c.send(request("GET", "/v1/models", host(), bearer())));
    const Answer a = c.read();
    // The status had already gone out when the upstream broke off, so it cannot turn into a 502.
    // Closing the connection is the one way left to tell the CLI that the body is short.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "abcde");  // what arrived before the break, and nothing more
    EXPECT_FALSE(a.complete);
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_TRUE(notes.all().empty());
}

TEST_F(RelayTest, EventsReachTheCLIBeforeTheNextIsSent) {
  constexpr int events = 4;
  Signal seen[events];
  reply = [&](const support::UpstreamRequest&) {
    Reply r{{ReplyStep{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr}}, false};
    for (int i = 0; i < events; ++i) {
      // Event i+1 goes out only once the CLI has event i: a buffering relay stalls here.
      r.steps.push_back(ReplyStep{chunk("data: event-" + std::to_string(i) + "\n\n"), i == 0 ? std::function<void()>() : [&, i] { seen[i - 1].wait(); }});
    }
    // Ends the chunked body; the CLI's last receiveUntil waits for this marker.
    r.steps.push_back(ReplyStep{"0\r\n\r\n", nullptr});
    return r;
  };
  Client c(port);
  ASSERT_TRUE(c.send(request("POST", "/v1/responses", host(), bearer(), "Accept: text/event-stream\r\n", "{}")));
  std::string got;
  for (int i = 0; i < events; ++i) {
    ASSERT_TRUE(c.receiveUntil("event-" + std::to_string(i) + "\n\n", got)) << "event " << i << " never came alone";
    // Lets the upstream's thread send event i+1, which is waiting on this signal. The one for the
    // last event has no waiter.
    seen[i].set();
  }
  EXPECT_TRUE(c.receiveUntil("0\r\n\r\n", got));
}

// A CLI that stops reading holds the upstream back instead of making the relay keep the answer;
// once it reads again, every byte arrives, also those the relay had already read ahead.
TEST_F(RelayTest, SlowCLIHoldsTheUpstreamBackAndStillGetsEveryByte) {
  constexpr std::size_t piece = 4096, pieces = 16384;  // 64 MiB in small TLS records, as streaming servers send
  std::atomic<bool> allWritten{false};
  reply = [&](const support::UpstreamRequest&) {
    Reply r{{ReplyStep{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(piece * pieces) + "\r\n\r\n", nullptr}}, false};
    for (std::size_t i = 0; i < pieces; ++i) r.steps.push_back(ReplyStep{std::string(piece, static_cast<char>('a' + i % 26)), nullptr});
    // An empty step whose function runs only after every piece before it has been written, so the
    // flag turns true once the upstream is rid of the whole answer.
    r.steps.push_back(ReplyStep{"", [&] { allWritten = true; }});
    return r;
  };
  Client c(port);
  ASSERT_TRUE(c.send(request("POST", "/v1/responses", host(), bearer(), {}, "{}")));
  // Gives the relay time to take as much as it will while the client reads nothing; the check
  // after it means little without this pause.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(allWritten) << "the relay took the whole answer while the CLI read nothing";
  const Answer a = c.read(std::chrono::seconds(30));
  ASSERT_TRUE(a.complete);
  ASSERT_EQ(a.body.size(), piece * pieces);
  // Compares piece by piece so that a failure names the place and prints 4 KiB, not 64 MiB.
  for (std::size_t i = 0; i < pieces; ++i) {
    ASSERT_EQ(std::string_view(a.body).substr(i * piece, piece), std::string(piece, static_cast<char>('a' + i % 26))) << "piece " << i;
  }
}

TEST_F(RelayTest, HTTP10ClientGetsAnUnchunkedAnswerEndedByClosing) {
  reply = [](const support::UpstreamRequest&) {
    return Reply{{ReplyStep{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                chunk("data: a\n") + chunk("data: b\n") + "0\r\n\r\n",
                            nullptr}},
                 false};
  };
  Client c(port);
  // HTTP/1.0 has no chunked coding, and the upstream gives no length, so the end of the connection
  // must mark the end of the body even though the client asks for keep-alive.
  ASSERT_TRUE(c.send("POST /v1/responses HTTP/1.0\r\nHost: " + host() + "\r\nAuthorization: " + bearer() +
                     "\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}"));
  const Answer a = c.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.header("Transfer-Encoding"));
  EXPECT_EQ(a.body, "data: a\ndata: b\n");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(RelayTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  const std::string body = R"({"input":"after the go-ahead"})";
  Client c(port);
  ASSERT_TRUE(c.send("POST /v1/responses HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: " + bearer() +
                     "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::string got;
  ASSERT_TRUE(c.receiveUntil("\r\n\r\n", got, std::chrono::seconds(3)));
  // An exact match: nothing else may come with the interim answer, since the body has not been
  // sent yet.
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send(body));
  const Answer a = c.read();
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].body, body);
  // The relay gave the go-ahead itself, so the expectation is settled on the CLI's side and must
  // not be passed on.
  EXPECT_FALSE(upstream.requests()[0].has("Expect"));
}

TEST_F(RelayTest, DeclaredBodyOverTheCapFailsAsTheNetworkProblem) {
  Client c(port);
  // Declares 65 MiB but sends one byte, so the 502 has to come from the declared length alone; a
  // relay that waited for the body would not answer.
  ASSERT_TRUE(c.send("POST /v1/responses HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: " + bearer() +
                     "\r\nContent-Length: " + std::to_string(65 * 1024 * 1024) + "\r\n\r\n{"));
  const Answer a = c.read();
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, relay::problemJSON(relay::NetworkProblem));
  EXPECT_EQ(notes.all(), std::vector<relay::Problem>{relay::NetworkProblem});
}

TEST_F(RelayTest, StreamedBodyOverTheCapFailsAsTheNetworkProblem) {
  // Should the whole body get through, the CLI would see this 200, so the 502 below can only come
  // from the cap.
  reply = [](const support::UpstreamRequest&) { return replyWith(200, "{}"); };
  Client c(port);
  ASSERT_TRUE(c.send("POST /v1/responses HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: " + bearer() +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string piece = chunk(std::string(1024 * 1024, 'x'));
  // Chunked framing announces no total, so the relay can find the excess only by counting as the 1
  // MiB chunks arrive. The closing zero chunk is never sent.
  for (int i = 0; i < 65; ++i) {
    if (!c.send(piece)) break;  // the relay may stop reading once the cap is passed
  }
  const Answer a = c.read();
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, relay::problemJSON(relay::NetworkProblem));
  EXPECT_EQ(notes.all(), std::vector<relay::Problem>{relay::NetworkProblem});
}

}  // namespace
}  // namespace testing_relay

namespace testing_relay {
namespace {

// The CLI sends its next request the moment an answer's last byte arrives, before the relay has
// finished with the exchange; every connection must carry on, request after request, also with
// several busy at once.
TEST_F(RelayTest, KeepAliveConnectionsCarryRequestAfterRequest) {
  // Counted here and checked after the joins, because the clients run on threads of their own.
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      Client c(port);
      for (int i = 0; i < 100; ++i) {
        // Returns to send as soon as read() has the full answer, with no pause, which is the
        // moment under test; 8 clients do this 100 times each on one connection apiece.
        const bool ok = c.send(request("GET", "/v1/models", host(), bearer())) && c.read().status == 200;
        if (!ok) {
          ++failures;
          // A connection that failed once would fail its remaining rounds too, so each client
          // counts at most one failure.
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace testing_relay
