#include "doctor/proxy.h"

#include <gtest/gtest.h>

namespace {

using doctor::Variables;

TEST(Dotenv, ReadsLinesAsCodexDoes) {
  const Variables v = doctor::dotenv(
      "# comment\n"
      "export A=1\n"
      "B = 'x ${A}'\n"
      "C=\"${A},${OUTER}\"\n"
      "D=${A} # trailing comment\n"
      "no equals sign\n"
      "NO_PROXY=127.0.0.1,localhost,::1,${NO_PROXY}\r\n",
      {{"OUTER", "o"}, {"NO_PROXY", "corp.example"}, {"A", "from outside"}});
  EXPECT_EQ(v, (Variables{{"A", "1"},
                          {"B", "x ${A}"},  // single quotes take the text as it stands
                          {"C", "1,o"},     // the file's own earlier value wins over the outside one
                          {"D", "1"},
                          {"NO_PROXY", "127.0.0.1,localhost,::1,corp.example"}}));
}

TEST(Proxy, LoopbackExemptions) {
  const struct {
    const char* noProxy;
    bool exempt;
  } rows[] = {
      {"127.0.0.1", true},          {"corp.example, 127.0.0.1 ", true}, {"*", true},
      {"127.0.0.0/8", true},        {"0.0.0.0/0", true},                {"127.0.0.1/32", true},
      {"10.0.0.0/8", false},        {"localhost", false},               {"127.0.0.10", false},
      {"127.0.0.0/33", false},      {"", false},                        {"corp.example", false},
  };
  for (const auto& r : rows) EXPECT_EQ(doctor::exemptsLoopback(r.noProxy), r.exempt) << r.noProxy;
}

TEST(Proxy, WhatCatchesTheRelay) {
  using Names = std::vector<std::string>;
  const auto names = [](const Variables& v) {
    Names out;
    for (const auto& c : doctor::catching(v)) out.push_back(c.name + "=" + c.proxy);
    return out;
  };
  // An https proxy does not take an http:// call.
  EXPECT_EQ(names({{"HTTPS_PROXY", "http://p:1"}}), Names{});
  EXPECT_EQ(names({{"HTTP_PROXY", "http://p:1"}, {"all_proxy", "socks5://q:2"}}),
            (Names{"HTTP_PROXY=http://p:1", "all_proxy=socks5://q:2"}));
  EXPECT_EQ(names({{"http_proxy", "http://p:1"}, {"NO_PROXY", "127.0.0.1"}}), Names{});
  // NO_PROXY is read before no_proxy: a loopback entry only in no_proxy does not count.
  EXPECT_EQ(names({{"http_proxy", "http://p:1"}, {"NO_PROXY", "corp"}, {"no_proxy", "127.0.0.1"}}),
            Names{"http_proxy=http://p:1"});
  EXPECT_EQ(names({{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1"}}), Names{});
  EXPECT_EQ(names({{"HTTP_PROXY", "  "}}), Names{});
  // A password in a proxy address is never shown.
  EXPECT_EQ(names({{"HTTP_PROXY", "http://me:secret@p:1/x"}}), Names{"HTTP_PROXY=http://p:1/x"});
}

struct CredentialsRow {
  const char* name;
  std::string proxy;
  std::string shown;
};

class Credentials : public testing::TestWithParam<CredentialsRow> {};

// What the report shows of a proxy: never a password, however it is written.
TEST_P(Credentials, AreNeverShown) {
  const auto& row = GetParam();
  EXPECT_EQ(doctor::withoutCredentials(row.proxy), row.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, Credentials,
    testing::Values(CredentialsRow{"Encoded", "http://alice:Pw1%2Fx%40y@host:3128", "http://host:3128"},
                    CredentialsRow{"UnencodedSlash", "http://alice:Pw1/x@host:3128", "http://host:3128"},
                    CredentialsRow{"UnencodedQuestionMark", "http://alice:Pw?1@host:3128", "http://host:3128"},
                    CredentialsRow{"UnencodedHash", "http://alice:Pw#1@host:3128", "http://host:3128"},
                    CredentialsRow{"UnencodedAt", "http://a@b:c@host", "http://host"},
                    CredentialsRow{"AllOfThemWithoutPort", "http://alice:/?#@x@host", "http://host"},
                    CredentialsRow{"UserOnly", "socks5h://alice@host:1080", "socks5h://host:1080"},
                    CredentialsRow{"IPv6Host", "http://alice:Pw1/x@[::1]:3128", "http://[::1]:3128"},
                    CredentialsRow{"IPv6HostWithoutPort", "http://alice:Pw1@[fe80::1]", "http://[fe80::1]"},
                    CredentialsRow{"NoScheme", "alice:Pw1/x@host:3128", "host:3128"},
                    CredentialsRow{"NoSchemeSchemeLikePassword", "alice:pw://x@host:3128", "host:3128"},
                    CredentialsRow{"PathAfterTheHost", "http://alice:p/w@host:3128/a?b#c", "http://host:3128/a?b#c"},
                    // An "@" after the host may as well end a password: when in doubt, less is shown.
                    CredentialsRow{"AtInAPath", "http://host:8080/a@b", "http://b"},
                    CredentialsRow{"NoCredentials", "http://host:3128", "http://host:3128"},
                    CredentialsRow{"NoCredentialsWithPath", "http://host:3128/x", "http://host:3128/x"},
                    CredentialsRow{"IPv6NoCredentials", "http://[::1]:3128", "http://[::1]:3128"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
