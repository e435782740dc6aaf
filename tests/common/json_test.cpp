/*
 * Checks how records become JSON text and are read back. Each struct lists its members once in a
 * static Fields(), and that list serves both Marshal and Unmarshal. Marshal tests compare exact
 * text, while Unmarshal tests start from a record with known values and see which ones change. The
 * depth tests call Parse directly, with documents built by the small helpers, to pin down the
 * nesting limit on both sides.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include "common/json_document.h"

namespace {

// Fields() pairs a JSON name with a member pointer, and its order is the order of the output. The
// default for Model lets a test tell an absent member from an empty one.
struct Choice {
  std::string Endpoint;
  std::string Model = "gpt-5.6-terra";
  static constexpr auto Fields() {
    return std::tuple{common::Member("endpoint", &Choice::Endpoint), common::Member("model", &Choice::Model)};
  }
};

// A Bytes member can be absent as well as empty: std::nullopt is written as null, an empty string
// as "".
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
  // The length 3 is given because the data starts with a NUL, which would end a plain literal. The
  // bytes 00 ff 10 split into the six-bit values 0, 15, 60 and 16, which base64 spells A, P, 8 and
  // Q.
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
  // "KEY" comes first in the text while "key" is declared first. Taking the first match without
  // regard to case would put "u" into Lower and leave Upper empty.
  ASSERT_TRUE(common::Unmarshal(R"({"KEY":"u","key":"l"})", t));
  EXPECT_EQ(t.Lower, "l");
  EXPECT_EQ(t.Upper, "u");
}

TEST(Unmarshal, RoundTripsMarshal) {
  const Record r{"<名>", true, std::string("\0bin\xff", 5), std::nullopt};
  // Each member starts with a value different from the one expected, so a member that Unmarshal
  // skipped would show. Missing must go from "z" to absent, which checks that null clears a value.
  Record back{"x", false, std::string("y"), std::string("z")};
  ASSERT_TRUE(common::Unmarshal(common::Marshal(r), back));
  EXPECT_EQ(back.Name, r.Name);
  EXPECT_EQ(back.Flag, r.Flag);
  EXPECT_EQ(back.Data, r.Data);
  EXPECT_EQ(back.Missing, std::nullopt);
}

TEST(Unmarshal, Failures) {
  // "AP8" encodes the two bytes 00 ff and would need a closing "=" to be accepted.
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

// `levels` arrays inside each other around `inner`.
std::string nestedArrays(int levels, std::string_view inner = "") {
  // nestedArrays(2, "1.5") gives [[1.5]]; without inner, the innermost array is empty.
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) + std::string(static_cast<size_t>(levels), ']');
}

// nestedObjects(2) gives {"a":{"a":1}}.
std::string nestedObjects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"a":)";
  return text + "1" + std::string(static_cast<size_t>(levels), '}');
}

// [1.5],[1.5],... : many lists side by side, each one level deep.
std::string manySiblings(int count) {
  std::string list = "[1.5]";
  for (int i = 1; i < count; ++i) list += ",[1.5]";
  return list;
}

struct DepthRow {
  const char* name;
  std::string text;
  bool parsed;
  friend void PrintTo(const DepthRow& r, std::ostream* os) { *os << r.name; }
};

class JsonDepth : public ::testing::TestWithParam<DepthRow> {};

// Past the limit a document is refused as malformed, and one 200,000 levels deep is refused
// without exhausting the stack or building anything.
TEST_P(JsonDepth, DocumentsNestedPastTheLimitAreMalformed) {
  const auto& row = GetParam();
  // Parse reports malformed text through a discarded value. It is a template, so the plain and the
  // order-keeping JSON types are both tried.
  EXPECT_EQ(!common::json::Parse(row.text).is_discarded(), row.parsed);
  EXPECT_EQ(!common::json::Parse<nlohmann::ordered_json>(row.text).is_discarded(), row.parsed);
}

// MaxDepth itself is still accepted and one level more is not. The last two rows guard against
// counting brackets blindly: brackets in a string are text, and 20,000 sibling lists inside one
// array reach only depth 2, since closing a list gives its level back.
INSTANTIATE_TEST_SUITE_P(
    Rows, JsonDepth,
    ::testing::Values(
        DepthRow{"ArraysAtTheLimit", nestedArrays(common::json::MaxDepth, "1.5"), true},
        DepthRow{"ArraysPastTheLimit", nestedArrays(common::json::MaxDepth + 1, "1.5"), false},
        DepthRow{"ObjectsAtTheLimit", nestedObjects(common::json::MaxDepth), true},
        DepthRow{"ObjectsPastTheLimit", nestedObjects(common::json::MaxDepth + 1), false},
        DepthRow{"TwoHundredThousandLevels", nestedArrays(200'000), false},
        DepthRow{"UnclosedTwoHundredThousandLevels", std::string(200'000, '['), false},
        DepthRow{"BracketsInsideAStringDoNotNest", R"({"a":")" + std::string(100'000, '[') + R"("})", true},
        DepthRow{"ManySiblingsAreShallow", "[" + manySiblings(20'000) + "]", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unmarshal, ARecordNestedPastTheLimitIsMalformed) {
  Record r;
  // "Extra" is not a member of Record and would otherwise be ignored, but its depth still makes
  // the whole document fail.
  EXPECT_FALSE(common::Unmarshal(R"({"Name":"a","Extra":)" + nestedArrays(200'000) + "}", r));
}

TEST(Unmarshal, WhiteSpaceAroundTheValueIsFine) {
  Choice c;
  EXPECT_TRUE(common::Unmarshal(" \n{\"model\" : \"m\"}\n", c));
  EXPECT_EQ(c.Model, "m");
}

}  // namespace
