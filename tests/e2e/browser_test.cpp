// A real browser cannot use the relay: headless Chromium, on pages of another loopback origin
// and under a rebound host name, gets only "local_only" refusals, and nothing reaches the line.
#include <algorithm>
#include <set>

#include <openssl/evp.h>

#include "e2e/assistant.h"
#include "support/page_server.h"

namespace e2e {
namespace {

const std::string LocalOnlyBody = R"({"code":"local_only","message":"此连接仅供本机 Codex 使用。"})";

// The attacking page: the model list of the relay, fetched plainly, with credentials, and
// without CORS (an opaque answer); each outcome is written into the page.
constexpr const char* AttackPage = R"(<!doctype html><html><body><pre id="out">pending</pre><script>
const relay = "http://127.0.0.1:17861/v1/models";
async function attempt(name, options) {
  try {
    const r = await fetch(relay, options);
    return name + " status " + r.status + " " + await r.text();
  } catch (e) {
    return name + " refused " + e.name;
  }
}
(async () => {
  const lines = [await attempt("plain", {}),
                 await attempt("credentials", {credentials: "include"}),
                 await attempt("no-cors", {mode: "no-cors", credentials: "include"})];
  document.getElementById("out").textContent = lines.join("\n");
})();
</script></body></html>)";

std::string base64Decode(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// What the browser's own network log says about the requests to the relay's port.
struct RelayTraffic {
  std::vector<std::string> statusLines;  // one per request sent to the relay
  std::vector<std::vector<std::string>> requestHeaders;
  std::string received;  // every byte the browser read from any socket
};

RelayTraffic relayTraffic(const std::string& netLogPath) {
  const auto log = nlohmann::json::parse(support::readFile(netLogPath));
  std::map<int, std::string> names;
  for (const auto& [name, id] : log["constants"]["logEventTypes"].items()) names[id.get<int>()] = name;
  std::set<int> relayRequests;
  RelayTraffic t;
  for (const auto& e : log["events"]) {
    const std::string type = names[e["type"].get<int>()];
    const int source = e["source"]["id"].get<int>();
    const auto& params = e.contains("params") ? e["params"] : nlohmann::json::object();
    if (type == "URL_REQUEST_START_JOB" && params.value("url", "").find(":17861/") != std::string::npos) {
      relayRequests.insert(source);
    } else if (type == "HTTP_TRANSACTION_SEND_REQUEST_HEADERS" && relayRequests.contains(source)) {
      t.requestHeaders.push_back(params["headers"].get<std::vector<std::string>>());
    } else if (type == "HTTP_TRANSACTION_READ_RESPONSE_HEADERS" && relayRequests.contains(source)) {
      t.statusLines.push_back(params["headers"][0].get<std::string>());
    } else if (type == "SOCKET_BYTES_RECEIVED" && params.contains("bytes")) {
      t.received += base64Decode(params["bytes"].get<std::string>());
    }
  }
  return t;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class Browser : public Machine {
 protected:
  // Headless Chromium with a fresh profile; the page's document once its fetches have settled.
  Outcome open(const std::string& url, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--no-first-run",
                                  "--password-store=basic",
                                  "--user-data-dir=" + (home / "chromium"),
                                  "--log-net-log=" + netLog(),
                                  "--net-log-capture-mode=Everything",
                                  "--virtual-time-budget=10000",
                                  "--dump-dom"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    // Chromium's own complaints (no system bus and the like) go to standard error; keep only the
    // document.
    return runProgram("chromium", args, env(), {}, 90s, Output::StdoutOnly);
  }
  std::string netLog() const { return home / "netlog.json"; }
};

// Every request the browser sent to the relay came back 403 with the "local_only" problem,
// and the line saw nothing but the model check of the connect.
void expectRefusedWithoutReachingTheLine(const RelayTraffic& t, size_t requests, const Line& line) {
  EXPECT_EQ(t.statusLines.size(), requests);
  for (const auto& s : t.statusLines) EXPECT_EQ(s, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(occurrences(t.received, LocalOnlyBody), requests) << t.received;
  ASSERT_EQ(line.requests().size(), 1u);
  EXPECT_EQ(line.requests()[0].target, "/v1/models");
}

TEST_F(Browser, APageOfAnotherOriginGetsOnlyRefusals) {
  Line line([](const support::UpstreamRequest&) { return answerStream("must not happen"); });
  support::PageServer page(AttackPage);
  auto assistant = startAssistant();
  Outcome run = open(page.url());
  ASSERT_EQ(run.status, 0) << run.output;
  // Cross-origin reads are blocked by the browser as well; the opaque one shows nothing.
  EXPECT_NE(run.output.find("plain refused TypeError\ncredentials refused TypeError\nno-cors status 0 </pre>"),
            std::string::npos)
      << run.output;
  const RelayTraffic t = relayTraffic(netLog());
  for (const auto& headers : t.requestHeaders) {
    EXPECT_NE(std::find(headers.begin(), headers.end(), "Host: 127.0.0.1:17861"), headers.end());
  }
  expectRefusedWithoutReachingTheLine(t, 3, line);
  quit(*assistant);
}

// DNS rebinding: a name of the attacker's that now points at 127.0.0.1. The page and the relay
// are one origin to the browser, so it would show the answer; the Host gives it away.
TEST_F(Browser, ARequestUnderAReboundHostNameIsRefused) {
  Line line([](const support::UpstreamRequest&) { return answerStream("must not happen"); });
  auto assistant = startAssistant();
  Outcome run = open("http://evil.example:17861/v1/models", {"--host-resolver-rules=MAP evil.example 127.0.0.1"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(LocalOnlyBody), std::string::npos) << run.output;
  // The document and then its icon, both under the rebound name. Plain HTTP on a public name
  // carries no "Origin" and no "Sec-Fetch-Site" here, so only the Host can refuse them.
  const RelayTraffic t = relayTraffic(netLog());
  ASSERT_FALSE(t.requestHeaders.empty());
  for (const auto& headers : t.requestHeaders) {
    EXPECT_NE(std::find(headers.begin(), headers.end(), "Host: evil.example:17861"), headers.end());
    for (const auto& h : headers) {
      EXPECT_FALSE(h.starts_with("Origin:") || h.starts_with("Sec-Fetch-Site:")) << h;
    }
  }
  expectRefusedWithoutReachingTheLine(t, t.requestHeaders.size(), line);
  quit(*assistant);
}

}  // namespace
}  // namespace e2e
