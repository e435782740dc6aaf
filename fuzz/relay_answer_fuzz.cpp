// Arbitrary answers from the line, as curl hands them to the relay: header lines up to the blank
// line, then the body. Whatever the head, the answer the CLI gets must be one well-framed HTTP
// message that a strict parser reads back with exactly the body the relay passed on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "relay/policy.h"

namespace http = boost::beast::http;

namespace {

void roundTrip(const relay::answerHead& head, std::string_view rest, bool http10) {
  std::string body(rest);
  if (head.status == 204 || head.status == 304) body.clear();
  if (const auto length = relay::bodyLength(head)) {
    if (body.size() < *length) return;  // curl ends such a transfer as cut
    body.resize(*length);
  }
  http::response<http::buffer_body> res{static_cast<http::status>(head.status), 11};
  const bool delimited = relay::frameAnswer(res, head, http10);
  res.keep_alive(delimited);
  res.body().data = body.empty() ? nullptr : body.data();
  res.body().size = body.size();
  res.body().more = false;
  std::string wire;
  http::serializer<false, http::buffer_body> sr{res};
  boost::beast::error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      for (const auto b : boost::beast::buffers_range_ref(buffers)) wire.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  if (ec) std::abort();

  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(2 * relay::answerHeadLimit);  // the head the relay passes on, and its own fields
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  const std::size_t used = parser.put(boost::asio::buffer(wire), ec);
  if (!ec && !parser.is_done() && !delimited) parser.put_eof(ec);
  if (ec || !parser.is_done() || used != wire.size() || parser.get().body() != body) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  relay::answerHead head;
  relay::headStep step = relay::headStep::more;
  while (step == relay::headStep::more && !in.empty()) {
    const auto end = in.find('\n');
    const auto line = in.substr(0, end == std::string_view::npos ? in.size() : end + 1);
    in.remove_prefix(line.size());
    step = relay::takeHeader(head, line);
  }
  if (step != relay::headStep::complete || head.status >= 300) return 0;
  roundTrip(head, in, false);
  roundTrip(head, in, true);
  return 0;
}
