#include "common/json.h"

#include <gtest/gtest.h>

namespace {

struct Choice {
  std::string Endpoint;
  std::string Model = "gpt-5.6-terra";
  static constexpr auto Fields() {
    return std::tuple{common::Member("endpoint", &Choice::Endpoint), common::Member("model", &Choice::Model)};
  }
};

struct Record {
  std::string Name;
  bool Flag = false;
  common::Bytes Data;
  common::Bytes Missing;
  static constexpr auto Fields() {
    using common::Member;
    return std::tuple{Member("Name", &Record::Name), Member("Flag", &Record::Flag), Member("Data", &Record::Data),
                      Member("Missing", &Record::Missing)};
  }
};

TEST(Marshal, CompactInDeclarationOrderWithoutNewline) {
  EXPECT_EQ(common::Marshal(Choice{"https://x/v1", "m"}), R"({"endpoint":"https://x/v1","model":"m"})");
}

TEST(Marshal, BytesAsPaddedBase64AndAbsentAsNull) {
  const Record r{"n", true, std::string("\x00\xff\x10", 3), std::nullopt};
  EXPECT_EQ(common::Marshal(r), R"({"Name":"n","Flag":true,"Data":"AP8Q","Missing":null})");
  EXPECT_EQ(common::Marshal(Record{"", false, std::string(), std::nullopt}),
            R"({"Name":"","Flag":false,"Data":"","Missing":null})");
}

TEST(Marshal, StringEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"连接助手", "\"连接助手\""},  // non-ASCII stays UTF-8
      {"\xff", R"("\ufffd")"},         // invalid UTF-8 cannot pass through
  };
  for (const auto& c : cases) {
    Choice v{c.in, ""};
    EXPECT_EQ(common::Marshal(v), "{\"endpoint\":" + c.out + ",\"model\":\"\"}") << c.in;
  }
}

TEST(Unmarshal, NamesMatchWithoutCaseAndUnknownMembersAreIgnored) {
  Choice c;
  ASSERT_TRUE(common::Unmarshal(R"({"MoDeL":"gpt-x","other":[1,{"a":2}]})", c));
  EXPECT_EQ(c.Model, "gpt-x");
  EXPECT_EQ(c.Endpoint, "");
}

TEST(Unmarshal, EmptyObjectKeepsDefaults) {
  Choice c;
  ASSERT_TRUE(common::Unmarshal("{}", c));
  EXPECT_EQ(c.Model, "gpt-5.6-terra");
}

TEST(Unmarshal, ExactNamePreferredOverFoldedOne) {
  struct Two {
    std::string Lower, Upper;
    static constexpr auto Fields() {
      return std::tuple{common::Member("key", &Two::Lower), common::Member("KEY", &Two::Upper)};
    }
  } t;
  ASSERT_TRUE(common::Unmarshal(R"({"KEY":"u","key":"l"})", t));
  EXPECT_EQ(t.Lower, "l");
  EXPECT_EQ(t.Upper, "u");
}

TEST(Unmarshal, RoundTripsMarshal) {
  const Record r{"<名>", true, std::string("\0bin\xff", 5), std::nullopt};
  Record back{"x", false, std::string("y"), std::string("z")};
  ASSERT_TRUE(common::Unmarshal(common::Marshal(r), back));
  EXPECT_EQ(back.Name, r.Name);
  EXPECT_EQ(back.Flag, r.Flag);
  EXPECT_EQ(back.Data, r.Data);
  EXPECT_EQ(back.Missing, std::nullopt);
}

TEST(Unmarshal, Failures) {
  const char* cases[] = {
      R"({"Name":1})",            // wrong type
      R"({"Flag":"true"})",       // wrong type
      R"({"Data":"not base64!"})",
      R"({"Data":"AP8"})",        // missing padding
      R"({"Data":7})",
      R"({"Name":"a"} x)",        // trailing text
      R"({"Name":"a"}{})",
      R"({"Name":)",
      "",
      "[]",
      R"("text")",
  };
  for (const char* text : cases) {
    Record r;
    EXPECT_FALSE(common::Unmarshal(text, r)) << text;
  }
}

TEST(Unmarshal, WhiteSpaceAroundTheValueIsFine) {
  Choice c;
  EXPECT_TRUE(common::Unmarshal(" \n{\"model\" : \"m\"}\n", c));
  EXPECT_EQ(c.Model, "m");
}

}  // namespace
