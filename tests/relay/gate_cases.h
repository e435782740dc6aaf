/*
 * Holds a table of raw HTTP requests paired with the status and problem code the relay must
 * answer, and the helpers that build them. The rows are written before the relay's port is known,
 * so they carry placeholders; a test takes rows from gateCases(), passes each raw text through
 * fill() with the running relay's host and port, and only then sends it.
 */
#pragma once

// The gate's cases: a request as the CLI (or anything else on the machine) sends it, and what it
// gets back.

#include <string>
#include <string_view>
#include <vector>

#include "relay_fixture.h"

namespace testing_relay {

// One row: the request (with {host}, {port} and {key} filled in), and what the CLI gets back.
struct GateCase {
  // Also serves as the name of the generated test, so it must be unique and made of letters and
  // digits.
  std::string name;
  std::string raw;
  int status;
  std::string code;  // empty: admitted and forwarded
};

// Works on its own copy of the request, so a row can be filled again for another port. With port
// 8080, "Host: localhost:{port}" becomes "Host: localhost:8080".
inline std::string fill(std::string raw, const std::string& host, unsigned short port) {
  auto replace = [&](std::string_view from, const std::string& to) {
    // Searches from the start after each replacement until none is left; a value that contained
    // its own placeholder would loop forever.
    for (size_t at; (at = raw.find(from)) != std::string::npos;) raw.replace(at, from.size(), to);
  };
  replace("{host}", host);
  replace("{port}", std::to_string(port));
  replace("{key}", localKey);
  return raw;
}

inline std::string flipLast(std::string s) {
  // The result always differs from the input in one byte and keeps its length: "abC" gives "abD",
  // "abX" gives "abC". The string must not be empty.
  s.back() = s.back() == 'C' ? 'D' : 'C';
  return s;
}

inline std::vector<GateCase> gateCases() {
  const std::string ok = "Authorization: Bearer {key}\r\n";
  auto get = [](std::string target, std::string headers) {
    // Adds the blank line that ends the header block, so each header passed in must bring its own
    // line end.
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
  };
  // OneByteChanged uses localKey directly, since flipping the last byte of "{key}" would break the
  // placeholder instead of the key. NonLocalAndWrongKeyIsLocalFirst fixes the order of two checks:
  // a request that fails both gets the 403, not the 401.
  return {
      {"Admitted", get("/v1/models", "Host: {host}\r\n" + ok), 200, ""},
      {"EmptyOriginCountsAsAbsent", get("/v1/models", "Host: {host}\r\nOrigin:\r\n" + ok), 200, ""},
      {"LocalhostWithSamePort", get("/v1/models", "Host: localhost:{port}\r\n" + ok), 403, "local_only"},
      {"NoHost", get("/v1/models", ok), 403, "local_only"},
      {"Origin", get("/v1/models", "Host: {host}\r\nOrigin: http://evil.example\r\n" + ok), 403, "local_only"},
      {"SecFetchSite", get("/v1/models", "Host: {host}\r\nSec-Fetch-Site: cross-site\r\n" + ok), 403, "local_only"},
      {"NonLocalAndWrongKeyIsLocalFirst", get("/v1/models", "Host: localhost:{port}\r\nAuthorization: Bearer x\r\n"), 403,
       "local_only"},
      {"NoKey", get("/v1/models", "Host: {host}\r\n"), 401, "local_auth_required"},
      {"LowerCaseScheme", get("/v1/models", "Host: {host}\r\nAuthorization: bearer {key}\r\n"), 401, "local_auth_required"},
      {"OneByteChanged", get("/v1/models", "Host: {host}\r\nAuthorization: " + flipLast("Bearer " + localKey) + "\r\n"),
       401, "local_auth_required"},
      {"KeyWithExtraByte", get("/v1/models", "Host: {host}\r\nAuthorization: Bearer {key}x\r\n"), 401,
       "local_auth_required"},
      {"RightKeySecondAfterWrongFirst",
       get("/v1/models", "Host: {host}\r\nAuthorization: Bearer wrong\r\nAuthorization: Bearer {key}\r\n"), 401,
       "local_auth_required"},
      {"PostModels", "POST /v1/models HTTP/1.1\r\nHost: {host}\r\n" + ok + "Content-Length: 0\r\n\r\n", 404,
       "unsupported_route"},
      {"GetResponses", get("/v1/responses", "Host: {host}\r\n" + ok), 404, "unsupported_route"},
      {"HeadModels", "HEAD /v1/models HTTP/1.1\r\nHost: {host}\r\n" + ok + "\r\n", 404, "unsupported_route"},
      {"TrailingSlash", get("/v1/models/", "Host: {host}\r\n" + ok), 404, "unsupported_route"},
      {"EmptyQuery", get("/v1/models?", "Host: {host}\r\n" + ok), 404, "unsupported_route"},
      {"Query", get("/v1/models?limit=1", "Host: {host}\r\n" + ok), 404, "unsupported_route"},
      {"PercentEscape", get("/v1/%6dodels", "Host: {host}\r\n" + ok), 404, "unsupported_route"},
      {"EscapedSlash", get("/v1%2Fmodels", "Host: {host}\r\n" + ok), 404, "unsupported_route"},
      {"LowerCaseMethod", get("/v1/models", "Host: {host}\r\n" + ok).replace(0, 3, "get"), 404, "unsupported_route"},
      {"AbsoluteForm", get("http://{host}/v1/models", "Host: {host}\r\n" + ok), 404, "unsupported_route"},
      {"Upgrade", get("/v1/models", "Host: {host}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + ok), 404,
       "unsupported_route"},
  };
}

}  // namespace testing_relay
