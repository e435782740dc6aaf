#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "relay/problem.h"

// The relay's rules, as plain functions over HTTP heads: who is admitted, which of the CLI's
// fields reach the line, and what of the line's answer head reaches the CLI.
namespace relay {

using field = std::pair<std::string, std::string>;

// Beast's text as the standard library's.
inline std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

struct refusal {
  unsigned status;
  Problem problem;
};

// The request gate: local only (Host is the relay's own `address`, and no Origin or
// Sec-Fetch-Site, which only browsers send), then the local key (`bearer` is "Bearer <key>",
// compared in constant time), then the three routes. Nothing when the request may pass.
std::optional<refusal> gate(const boost::beast::http::request_header<>& req, std::string_view address,
                            std::string_view bearer);

// The CLI's fields that reach the line, in curl's header form: the allowed ones with all their
// values (an empty value in curl's "Name;" form), and an empty Content-Type and Accept when the
// CLI sent none, so that curl adds no defaults of its own.
std::vector<std::string> forwardedFields(const boost::beast::http::fields& req);

// The head of an answer from the line, gathered from the parts curl hands over.
struct answerHead {
  int status = 0;
  std::vector<field> fields;  // the well-formed ones, in arrival order
  std::size_t size = 0;       // bytes of the final answer's head so far
  bool lastKept = false;      // the field before is fields.back(), so a fold may join it
};

// Larger heads are no answer of the service's (a portal or a broken proxy in its place); the
// same figure as the CLI's own header limit, and far below what Beast can serialise.
constexpr std::size_t answerHeadLimit = 32 * 1024;

enum class headStep {
  more,      // the head goes on
  complete,  // the blank end of a final answer's head
  broken,    // a status that is not HTTP's, or a head over the limit: the answer cannot be passed on
};

// Takes one part of the line's answer head as curl hands it over (the status, a field or the
// blank end), its CRLF included. An interim (1xx) answer is forgotten and the next one starts
// over. Fields that HTTP does not allow (an empty or invalid name, a control byte or bare CR in
// the value) are dropped; an obsolete fold joins the field before it with one space.
headStep takeHeader(answerHead& head, std::string_view text);

// The fields the CLI gets, in order: the line's fields minus the hop-by-hop ones (and those
// that "Connection" names), "Set-Cookie", and the framing ("Content-Length",
// "Transfer-Encoding"), which the relay sets itself. A body that curl decodes loses its
// "Content-Encoding"; a problem answer (status 300 or more) also loses "Location".
std::vector<field> passedFields(const answerHead& head);

// The body's length as the CLI may be told it: only when the line declared one length without
// doubt (one valid "Content-Length", or repeats of the same), with no "Transfer-Encoding" and a
// body that reaches the CLI unchanged (no "Content-Encoding"), for a status that carries a body.
std::optional<std::uint64_t> bodyLength(const answerHead& head);

// Adds the passed fields to `to`. The head's limit keeps each within what Beast can hold.
void copyFields(boost::beast::http::fields& to, const answerHead& head);

// The CLI's head for an answer that is passed on: the passed fields and the relay's own framing,
// the line's length when bodyLength gives one, else chunked; for an HTTP/1.0 client, which cannot
// read chunks, neither. False when the CLI can only tell the end of the answer by the close.
bool frameAnswer(boost::beast::http::fields& to, const answerHead& head, bool http10);

// Makes `res` the complete answer carrying `p` with `status`.
void writeProblem(boost::beast::http::response<boost::beast::http::string_body>& res, unsigned status,
                  const Problem& p);

}  // namespace relay
