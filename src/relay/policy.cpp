/*
 * Decides what may cross the relay in each direction. For a request, gate returns a refusal or
 * nothing, and forwardedFields turns the permitted fields into header lines in the form curl
 * takes. For an answer, takeHeader gets the header lines one at a time and builds an answerHead
 * across calls until it reports the head complete or broken. frameAnswer works from such a head:
 * it copies the fields that passedFields lets through and uses bodyLength to choose how the end of
 * the body is marked.
 */
#include "relay/policy.h"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>

#include "common/text.h"

namespace relay {
namespace {

namespace http = boost::beast::http;

// Copied from the CLI's request, with all their values; every other field stays behind.
constexpr std::array<std::string_view, 6> forwarded = {"Content-Type", "Content-Encoding",   "Accept",
                                                       "Openai-Beta",  "X-Codex-Turn-State", "X-Codex-Turn-Metadata"};

// These fields describe a single connection, so they are not carried over from the upstream
// connection to the CLI's.
constexpr std::array<std::string_view, 9> hopByHop = {"Connection", "Proxy-Connection",    "Keep-Alive",
                                                      "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                                      "Trailer",    "Transfer-Encoding",   "Upgrade"};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// RFC 9110's token characters.
bool isToken(std::string_view name) {
  constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || marks.find(c) != marks.npos;
  });
}

// Visible characters, spaces, tabs and bytes from 0x80 on; never CR, LF, NUL or another control.
bool isFieldValue(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    // Where char is signed, bytes from 0x80 on are negative and would fail the comparison with
    // 0x20 without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

// Reads the three digits after the first space: "HTTP/1.1 200 OK" and "HTTP/2 200" both give 200.
// A fourth digit, as in "HTTP/1.1 2000", fails because only a space or the end may follow, and
// values outside 100 to 599 are refused.
std::optional<int> statusOf(std::string_view text) {
  const auto sp = text.find(' ');
  if (sp == std::string_view::npos || text.size() < sp + 4) return std::nullopt;
  const auto digits = text.substr(sp + 1, 3);
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (text.size() > sp + 4 && text[sp + 4] != ' ') return std::nullopt;
  const int status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

bool named(const field& f, std::string_view name) { return common::EqualFold(f.first, name); }

bool hasField(const answerHead& head, std::string_view name) {
  return std::ranges::any_of(head.fields, [&](const field& f) { return named(f, name); });
}

// curl decodes every encoded body (and fails on an encoding it does not know).
bool decoded(const answerHead& head) {
  // Any non-empty value counts, "identity" included; the declared length is then not used either.
  return std::ranges::any_of(head.fields, [](const field& f) { return named(f, "Content-Encoding") && !f.second.empty(); });
}

// Whether a "Connection" field of the head names `name`, as one more hop-by-hop field.
bool nominated(const answerHead& head, std::string_view name) {
  for (const auto& [n, v] : head.fields) {
    if (!common::EqualFold(n, "Connection")) continue;
    std::string_view rest = v;
    // For "close, X-Trace" the pieces are "close" and " X-Trace", each trimmed before it is
    // compared. The last piece has no comma, which empties `rest` and ends the loop.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (common::EqualFold(common::Trim(rest.substr(0, comma)), name)) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace

// The checks run in a fixed order, and the first to fail picks the status: 403 for where the
// request comes from, 401 for its credentials, 404 for its route. A caller without the right
// bearer therefore learns nothing about which routes exist.
std::optional<refusal> gate(const http::request_header<>& req, std::string_view address, std::string_view bearer) {
  const auto first = [&](auto name) -> std::string_view {
    const auto it = req.find(name);
    return it == req.end() ? std::string_view() : view(it->value());
  };
  // Browsers add Origin or Sec-Fetch-Site to many of their requests, so a value in either one is
  // refused. An absent field reads as empty, which passes for these two but does not match a
  // non-empty `address`.
  if (first(http::field::host) != address || !first(http::field::origin).empty() || !first("Sec-Fetch-Site").empty()) {
    return refusal{403, LocalOnlyProblem};
  }
  const std::string_view auth = first(http::field::authorization);
  // The sizes must be compared first, since CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where the bytes differ. `bearer` is matched against
  // the entire field value, scheme included.
  if (auth.size() != bearer.size() || CRYPTO_memcmp(auth.data(), bearer.data(), auth.size()) != 0) {
    return refusal{401, LocalAuthProblem};
  }
  const std::string_view target = view(req.target());
  const std::string_view method = view(req.method_string());
  // The target is matched whole, so "/v1/models?x=1" is not a known route.
  const bool routed = (method == "GET" && target == "/v1/models") || (method == "POST" && target == "/v1/responses") ||
                      (method == "POST" && target == "/v1/responses/compact");
  if (!routed || !first(http::field::upgrade).empty()) return refusal{404, UnsupportedRouteProblem};
  return std::nullopt;
}

std::vector<std::string> forwardedFields(const http::fields& req) {
  std::vector<std::string> out;
  for (const auto name : forwarded) {
    bool present = false;
    for (const auto& f : req) {
      if (!common::EqualFold(view(f.name_string()), name)) continue;
      present = true;
      // In curl's header lists "Name;" sends a field with an empty value, whereas "Name:" would
      // remove it.
      out.push_back(std::string(name) + (f.value().empty() ? ";" : ": " + std::string(view(f.value()))));
    }
    // Without a value after the colon, curl leaves out the default it would otherwise add for
    // these two fields, so the upstream does not see one the CLI never sent.
    if (!present && (name == "Content-Type" || name == "Accept")) out.push_back(std::string(name) + ":");
  }
  return out;
}

// Takes one line per call, and `head` carries the state between calls. Line ends are cut off
// before parsing but still count towards the size limit.
headStep takeHeader(answerHead& head, std::string_view text) {
  const std::size_t size = text.size();
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.starts_with("HTTP/")) {
    const auto status = statusOf(text);
    if (!status) return headStep::broken;
    // A status line starts the head afresh, dropping the fields and size of any head before it.
    head = answerHead{*status, {}, size};
    return headStep::more;
  }
  if (head.status == 0) return headStep::broken;  // a field before any status
  head.size += size;
  if (head.size > answerHeadLimit) return headStep::broken;

  if (text.empty()) {
    // The blank line after a 1xx status clears the head, so status is 0 again and another status
    // line has to come before any field.
    if (head.status >= 200) return headStep::complete;
    head = answerHead{};  // an interim answer: the final one follows
    return headStep::more;
  }
  if (isSpace(text.front())) {
    // An obsolete folded text continues the field before it, if that one was kept.
    if (head.lastKept) {
      // "X-A: one" followed by "  two" becomes "one two". If the joined value holds a forbidden
      // character the field is removed whole, and further folded lines are ignored with it.
      auto& value = head.fields.back().second;
      const auto more = common::Trim(text);
      if (!more.empty()) value.append(" ").append(more);
      if (!isFieldValue(value)) {
        head.fields.pop_back();
        head.lastKept = false;
      }
    }
    return headStep::more;
  }
  const auto colon = text.find(':');
  // Cleared before the checks, so a folded line after a skipped field is not appended to an
  // earlier, unrelated one.
  head.lastKept = false;
  if (colon == std::string_view::npos) return headStep::more;
  const auto name = text.substr(0, colon);
  const auto value = common::Trim(text.substr(colon + 1));
  // A malformed field is skipped without failing the answer; "Name : x" is one, as a space is no
  // token character.
  if (!isToken(name) || !isFieldValue(value)) return headStep::more;
  head.fields.emplace_back(std::string(name), std::string(value));
  head.lastKept = true;
  return headStep::more;
}

std::vector<field> passedFields(const answerHead& head) {
  const bool problem = head.status >= 300;
  // Once curl has decoded the body, the encoding named in the head no longer describes the bytes
  // passed on.
  const bool encodingGone = problem || decoded(head);
  const auto dropped = [&](const field& f) {
    return std::ranges::any_of(hopByHop, [&](std::string_view h) { return named(f, h); }) || named(f, "Set-Cookie") ||
           named(f, "Content-Length") || (encodingGone && named(f, "Content-Encoding")) ||
           (problem && named(f, "Location")) || nominated(head, f.first);
  };
  std::vector<field> out;
  for (const auto& f : head.fields) {
    if (!dropped(f)) out.push_back(f);
  }
  return out;
}

std::optional<std::uint64_t> bodyLength(const answerHead& head) {
  // With decoding, Content-Length counts the encoded bytes, not those the CLI gets. A 204 or 304
  // has no body to measure.
  if (head.status == 204 || head.status == 304 || hasField(head, "Transfer-Encoding") || decoded(head)) {
    return std::nullopt;
  }
  std::optional<std::string_view> declared;
  for (const auto& f : head.fields) {
    if (!named(f, "Content-Length")) continue;
    const std::string_view v = f.second;
    // At most 18 digits keeps the sum below 10^18, which fits in 64 bits without overflow.
    const bool digits = !v.empty() && v.size() <= 18 && std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; });
    // Repeated lengths must agree as text: "42" twice is accepted, but "42" and "042" give no
    // length.
    if (!digits || (declared && *declared != v)) return std::nullopt;
    declared = v;
  }
  if (!declared) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *declared) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

void copyFields(boost::beast::http::fields& to, const answerHead& head) {
  for (const auto& [n, v] : passedFields(head)) {
    // insert keeps fields of the same name side by side, where set would leave only the last
    // value.
    to.insert(boost::beast::string_view(n.data(), n.size()), boost::beast::string_view(v.data(), v.size()));
  }
}

// Returns false when only closing the connection can mark the end of the body: the length is
// unknown and HTTP/1.0 has no chunked coding.
bool frameAnswer(boost::beast::http::fields& to, const answerHead& head, bool http10) {
  copyFields(to, head);
  if (const auto length = bodyLength(head)) {
    to.set(http::field::content_length, std::to_string(*length));
    return true;
  }
  if (head.status == 204 || head.status == 304) return true;
  if (http10) return false;
  to.set(http::field::transfer_encoding, "chunked");
  return true;
}

void writeProblem(http::response<http::string_body>& res, unsigned status, const Problem& p) {
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.result(status);
  res.body() = problemJSON(p);
  // Comes after the body is set, because it derives Content-Length from it.
  res.prepare_payload();
}

}  // namespace relay
