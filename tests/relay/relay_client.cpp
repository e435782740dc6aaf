/*
 * Turns a connection's bytes into one parsed answer per read. Bytes past an answer's end stay in
 * pending_ for the next read, as a kept-alive connection needs.
 */
#include "relay/relay_client.h"

#include <cstdint>
#include <limits>

#include <boost/beast/http.hpp>

namespace testing_relay {

Answer Client::read(std::chrono::milliseconds wait) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(true);
  Answer a;
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    if (pending_.empty()) {
      pending_ = receive(wait);
      if (pending_.empty()) {
        // The end of the stream completes a body without a stated length, but is an error for one
        // cut short. The parser must have seen input before put_eof.
        if (parser.got_some()) parser.put_eof(ec);
        break;
      }
    }
    const size_t used = parser.put(boost::asio::buffer(pending_), ec);
    pending_.erase(0, used);
    if (ec == http::error::need_more) {
      ec = {};
      // Nothing was consumed, so the same bytes alone would get no further: more are joined to
      // them first.
      if (used == 0) {
        const std::string more = receive(wait);
        if (more.empty()) break;
        pending_ += more;
      }
      continue;
    }
    if (ec) break;
  }
  if (parser.is_header_done()) {
    a.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    a.body = parser.get().body();
  }
  a.complete = parser.is_done() && !ec;
  return a;
}

std::optional<std::string> Answer::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, boost::beast::string_view(name.data(), name.size()))) return v;
  }
  return std::nullopt;
}

}  // namespace testing_relay
