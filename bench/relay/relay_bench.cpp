// The benchmark's client: drives one target (the upstream directly, the relay or nginx) and
// prints one line of figures. Every stream is checked: each SSE stream must deliver exactly its
// own events 0..199 in order and then the generator's report of the request body it received
// (length and hash), each big answer exactly 100,000,000 bytes.
// Usage: relay_bench MODE BASE [--conc N] [--count N] [--upload BYTES] [--h2] [--ca FILE] [--key KEY]
//   MODE models | sse | big; with --upload each SSE request carries a body of BYTES that is still
//   being sent while the events come back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "body_hash.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode, base, ca, key;
  int conc = 1, count = 200;
  std::size_t upload = 0;
  bool h2 = false;
};

// The upload body: a pattern that a shifted or dropped piece would change.
char uploadByte(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4093) % 26); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A handle for `path`; `reuse` (if given) is reset and keeps its connection.
CURL* handle(const Options& o, curl_slist** headers, const std::string& path, const std::string& stream,
             CURL* reuse = nullptr) {
  CURL* c = reuse != nullptr ? reuse : curl_easy_init();
  if (reuse != nullptr) curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, (o.base + path).c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, o.h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (!o.ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  *headers = nullptr;
  if (!o.key.empty()) *headers = curl_slist_append(*headers, ("Authorization: Bearer " + o.key).c_str());
  if (!stream.empty()) *headers = curl_slist_append(*headers, ("X-Codex-Turn-State: " + stream).c_str());
  *headers = curl_slist_append(*headers, "Content-Type: application/json");
  // The body goes at once, as the CLI sends it: curl would otherwise wait for "100 Continue"
  // before a large upload, and a final answer that comes first makes it give up the body.
  *headers = curl_slist_append(*headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, *headers);
  if (path != "/models") curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
  return c;
}

size_t discard(char*, size_t s, size_t n, void* total) {
  *static_cast<size_t*>(total) += s * n;
  return s * n;
}

struct SseStream {
  std::string stream, pending, report;  // report: the last event expected
  std::size_t sent = 0, total = 0;  // upload bytes handed to curl, of all
  int next = 0;
  bool bad = false;
  Clock::time_point start, last;
  std::vector<double> gaps;
  double first = -1;
};

size_t onEvents(char* p, size_t s, size_t n, void* self) {
  auto& st = *static_cast<SseStream*>(self);
  const auto now = Clock::now();
  st.pending.append(p, s * n);
  for (size_t end; (end = st.pending.find("\n\n")) != std::string::npos;) {
    const std::string event = st.pending.substr(0, end);
    st.pending.erase(0, end + 2);
    std::string expected = "data: ";
    expected.append(st.stream).append(":").append(st.next < 200 ? std::to_string(st.next) : st.report);
    if (event != expected) st.bad = true;
    if (st.next == 0) {
      st.first = ms(now - st.start);
    } else {
      st.gaps.push_back(ms(now - st.last));
    }
    st.last = now;
    ++st.next;
  }
  return s * n;
}

int models(const Options& o) {
  std::vector<double> lat;
  std::mutex mu;
  std::atomic<int> failures{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < o.conc; ++t) {
    ts.emplace_back([&] {
      curl_slist* h;
      CURL* c = handle(o, &h, "/models", "");
      size_t total = 0;
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
      std::vector<double> mine;
      for (int i = 0; i < o.count / o.conc; ++i) {
        const auto s = Clock::now();
        long status = 0;
        if (curl_easy_perform(c) != CURLE_OK) ++failures;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) ++failures;
        mine.push_back(ms(Clock::now() - s));
      }
      curl_easy_cleanup(c);
      curl_slist_free_all(h);
      std::lock_guard lock(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) t.join();
  const double secs = ms(Clock::now() - t0) / 1000;
  std::printf("p50_ms=%.3f p99_ms=%.3f rps=%.1f failures=%d\n", pct(lat, 0.5), pct(lat, 0.99),
              static_cast<double>(lat.size()) / secs, failures.load());
  return 0;
}

size_t uploadPiece(char* buf, size_t s, size_t n, void* self) {
  auto& st = *static_cast<SseStream*>(self);
  size_t i = 0;
  for (; i < s * n && st.sent < st.total; ++i) buf[i] = uploadByte(st.sent++);
  return i;
}

int sse(const Options& o) {
  std::uint64_t uploadHash = fnvBasis;
  for (std::size_t i = 0; i < o.upload; ++i) {
    const char b = uploadByte(i);
    uploadHash = fnv(uploadHash, &b, 1);
  }
  // One connection per client thread, warmed by a first stream that is not counted, so every
  // contender is measured on reused connections.
  std::vector<SseStream> streams(static_cast<size_t>(o.conc * (o.count + 1)));
  std::vector<std::thread> ts;
  for (int t = 0; t < o.conc; ++t) {
    ts.emplace_back([&, t] {
      curl_slist* h = nullptr;
      CURL* c = nullptr;
      for (int r = 0; r <= o.count; ++r) {
        auto& st = streams[static_cast<size_t>(r * o.conc + t)];
        st.stream = std::to_string(t * 100000 + r);
        curl_slist_free_all(h);
        CURL* next = handle(o, &h, "/responses", st.stream, c);
        c = next;
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onEvents);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
        if (o.upload > 0) {
          curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);  // the body comes from the read function
          curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.upload));
          curl_easy_setopt(c, CURLOPT_READFUNCTION, &uploadPiece);
          curl_easy_setopt(c, CURLOPT_READDATA, &st);
          st.total = o.upload;
          st.report = "body=" + std::to_string(o.upload) + ":" + std::to_string(uploadHash);
        } else {
          st.report = "body=2:" + std::to_string(fnv(fnvBasis, "{}", 2));
        }
        st.start = Clock::now();
        if (curl_easy_perform(c) != CURLE_OK) st.bad = true;
      }
      curl_easy_cleanup(c);
      curl_slist_free_all(h);
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> first, last, gaps;
  int bad = 0;
  for (size_t i = static_cast<size_t>(o.conc); i < streams.size(); ++i) {
    const auto& st = streams[i];
    bad += st.bad || st.next != 201 || !st.pending.empty();
    first.push_back(st.first);
    last.push_back(ms(st.last - st.start));
    gaps.insert(gaps.end(), st.gaps.begin(), st.gaps.end());
  }
  std::printf("first_p50_ms=%.3f last_p50_ms=%.3f gap_p50_ms=%.4f gap_p99_ms=%.4f bad_streams=%d\n", pct(first, 0.5),
              pct(last, 0.5), pct(gaps, 0.5), pct(gaps, 0.99), bad);
  return 0;
}

int big(const Options& o) {
  curl_slist* h;
  CURL* c = handle(o, &h, "/responses/compact", "");
  size_t total = 0;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &total);
  const auto s = Clock::now();
  const CURLcode rc = curl_easy_perform(c);
  const double secs = ms(Clock::now() - s) / 1000;
  std::printf("mb_per_s=%.1f bytes=%zu ok=%d\n", static_cast<double>(total) / 1e6 / secs, total,
              rc == CURLE_OK && total == 100'000'000);
  curl_easy_cleanup(c);
  curl_slist_free_all(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Options o;
  o.mode = argv[1];
  o.base = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--h2") o.h2 = true;
    else if (a == "--conc" && i + 1 < argc) o.conc = std::stoi(argv[++i]);
    else if (a == "--count" && i + 1 < argc) o.count = std::stoi(argv[++i]);
    else if (a == "--upload" && i + 1 < argc) o.upload = std::stoul(argv[++i]);
    else if (a == "--ca" && i + 1 < argc) o.ca = argv[++i];
    else if (a == "--key" && i + 1 < argc) o.key = argv[++i];
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (o.mode == "models") return models(o);
  if (o.mode == "sse") return sse(o);
  return big(o);
}
