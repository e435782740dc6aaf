/*
 * Fetches a URL over one reused curl handle and lets the caller pull the body instead of having it
 * pushed. `get` starts the transfer and drives it until the final headers arrive, repeating this
 * for each permitted redirect. The `response` it returns continues the same transfer from `Read`,
 * with `onWrite` filling `pending` and `Read` emptying it. Because both share the client's single
 * `transfer`, a response must be gone before the next `get`, and the client must outlive it.
 * `download` streams such a body to disk while hashing it.
 */
#include "installer/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "common/curl.h"
#include "common/file.h"
#include "common/text.h"

namespace installer {

using common::Context;
using common::Fail;
using common::Result;

// The state of the client's one easy handle and of the request it is making.
struct transfer {
  common::CurlMulti multi;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;

  bool headersDone = false;  // the final (non-1xx) answer's headers have arrived
  bool deliver = false;      // that answer is a 200 whose body the caller reads
  bool paused = false;       // curl holds data back until the caller has drained `pending`
  std::string location;
  std::string pending;  // body bytes received but not yet read
  // Bytes of `pending` already handed out; the unread part starts here.
  std::size_t used = 0;
};

namespace {

// Past this much unread body the transfer pauses, so memory stays bounded however fast the
// network is.
constexpr std::size_t PendingLimit = 1 << 20;

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line opens each answer's headers, so a Location from an earlier one, such as a 1xx,
  // is dropped.
  if (line.starts_with("HTTP/")) {
    t.location.clear();
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // A 1xx answer ends with a blank line too, but the real answer is still to come.
    if (status >= 200) {
      t.headersDone = true;
      t.deliver = status == 200;
    }
  } else if (line.size() > 9 && common::EqualFold(line.substr(0, 9), "location:")) {
    std::string_view value = line.substr(9);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    t.location = first == std::string_view::npos ? "" : std::string(value.substr(first, last - first + 1));
  }
  return size * count;
}

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t n = size * count;
  if (!t.deliver) return n;  // the body of a redirect or of a refused answer
  // The test comes before the append, so `pending` can pass the limit by one piece. Pausing
  // consumes nothing: curl delivers the same piece again after the resume.
  if (t.pending.size() - t.used >= PendingLimit) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.pending.append(data, n);
  return n;
}

void start(transfer& t, const std::string& url) {
  // The flags must be cleared before `Start`, or the previous answer's `headersDone` would end the
  // next wait at once.
  t.headersDone = t.deliver = t.paused = false;
  t.location.clear();
  t.pending.clear();
  t.used = 0;
  curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
  t.multi.Start(t.easy);
}

std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string hex(const unsigned char* data, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High four bits first: 0xaf gives "af".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace

client::client() {
  common::CurlGlobal();
  t_ = std::make_unique<transfer>();
  t_->easy = curl_easy_init();
  // A failed creation is not reported here; `get` tests the same two handles and fails.
  if (!t_->multi || !t_->easy) return;
  CURL* e = t_->easy;
  common::CurlTransport(e);
  // curl adds "Accept: */*" on its own; the requests carry no header of ours but User-Agent.
  t_->headers = curl_slist_append(nullptr, "Accept:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t_->headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(common::UserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t_.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t_.get());
}

client::~client() {
  // The transfer is stopped before its handle is freed, and the header list goes last because curl
  // uses it without copying.
  t_->multi.Stop();
  if (t_->easy) curl_easy_cleanup(t_->easy);
  curl_slist_free_all(t_->headers);
}

response::response(Context::Ptr ctx, client& c) : ctx_(std::move(ctx)), client_(&c) {
  // Removed in the destructor, which returns only once no wake-up can reach the handle.
  waker_ = c.t_->multi.WakeOn(*ctx_);
}

// The registration moves along with its id. The null client makes the source's destructor do
// nothing, so the waker is removed once.
response::response(response&& other) noexcept
    : ctx_(std::move(other.ctx_)), client_(std::exchange(other.client_, nullptr)), waker_(other.waker_) {}

response::~response() {
  if (!client_) return;
  ctx_->RemoveOnDone(waker_);
  client_->t_->multi.Stop();
}

// Blocks until there is at least one byte, the body ends or the transfer fails. Zero means the
// end, so callers pass a buffer that is not empty.
Result<std::size_t> response::Read(std::span<char> buffer) {
  transfer& t = *client_->t_;
  while (t.used == t.pending.size()) {
    t.pending.clear();
    t.used = 0;
    if (t.paused) {
      // Cleared before the resume because `onWrite` may run inside that call and set it again.
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand over the held-back data at once
      continue;
    }
    if (t.multi.Finished()) {
      // Reached only with `pending` drained, so bytes that arrived before an error are still
      // delivered first.
      if (t.multi.Outcome() != CURLE_OK) return Fail(curl_easy_strerror(t.multi.Outcome()));
      return 0;
    }
    if (auto r = t.multi.Drive(*ctx_, [&] { return t.used < t.pending.size() || t.paused; }); !r) {
      return std::unexpected(r.error());
    }
  }
  const std::size_t n = std::min(buffer.size(), t.pending.size() - t.used);
  std::copy_n(t.pending.data() + t.used, n, buffer.data());
  t.used += n;
  return n;
}

Result<response> get(const Context::Ptr& ctx, client& c, std::string url) {
  transfer& t = *c.t_;
  if (!t.multi || !t.easy) return Fail("the HTTP client could not be created");
  // Made before the first request so that a cancel can already wake the wait for headers; every
  // early return below destroys it and so stops the transfer.
  response body(ctx, c);
  std::vector<std::string> via;
  for (;;) {
    via.push_back(url);
    start(t, url);
    if (auto r = t.multi.Drive(*ctx, [&] { return t.headersDone; }); !r) return std::unexpected(r.error());
    // `Drive` can also return because the transfer finished without usable headers, for example
    // after a failed connection.
    if (!t.headersDone) return Fail(curl_easy_strerror(t.multi.Outcome()));
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // A redirect without a Location falls through and fails as a status other than 200.
    if (isRedirect(status) && !t.location.empty()) {
      auto next = resolve(url, t.location);
      t.multi.Stop();
      if (!next || !redirectAllowed(*next, via)) return Fail("redirect refused");
      url = std::move(*next);
      continue;
    }
    if (status != 200) return Fail("HTTP status " + std::to_string(status));
    return Result<response>(std::move(body));
  }
}

Result<> download(const Context::Ptr& ctx, client& c, const std::string& destination,
                  const std::function<void(std::int64_t)>& progress, const asset& a) {
  auto body = get(ctx, c, a.URL);
  if (!body) return Fail("下载安装包失败，请检查网络后重试。");
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("保存安装包失败。");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = sha && EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) == 1;
  std::optional<downloadProgress> counter;
  if (progress) counter = downloadProgress{0, progress};
  contextReader in(ctx, *body);
  std::vector<char> buffer(CopyBuffer);
  // With a size of 100 the loop reads at most 101 bytes: a correct body ends at 100, while a
  // longer one reaches 101 and fails the length check.
  const std::int64_t limit = a.Size + 1;  // one byte more shows a body that is too long
  std::int64_t copied = 0;
  while (ok && copied < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), limit - copied));
    auto n = in.Read({buffer.data(), want});
    if (!n) ok = false;
    if (!ok || *n == 0) break;
    // The same bytes go to the file and the hash, so the digest covers what was written without
    // reading the file back.
    ok = common::WriteAll(fd, std::string_view(buffer.data(), *n)) && EVP_DigestUpdate(sha.get(), buffer.data(), *n) == 1;
    if (ok && counter) counter->Write(*n);
    copied += static_cast<std::int64_t>(*n);
  }
  ok = ::close(fd) == 0 && ok;

  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // Length and digest must both match, and an earlier read, write or close error gives the same
  // failure.
  ok = ok && copied == a.Size && EVP_DigestFinal_ex(sha.get(), hash, &length) == 1 &&
       "sha256:" + hex(hash, length) == a.Digest;
  if (!ok) return Fail("安装包校验失败，请重新下载安装。");
  return {};
}

}  // namespace installer
