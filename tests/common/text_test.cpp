/*
 * Checks the ASCII case folding used for comparisons and the escaping used before text is
 * displayed. Both are driven by tables: a row holds the input and the expected outcome, and its
 * name becomes the test's name. The inputs are byte strings, so invalid UTF-8 and embedded NULs
 * take part as well.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct FoldRow {
  const char* name;
  std::string a;
  std::string b;
  bool equal;
  friend void PrintTo(const FoldRow& r, std::ostream* os) { *os << r.name; }
};

class Fold : public ::testing::TestWithParam<FoldRow> {};

// Header names and archive paths compare without regard to ASCII case and to nothing else: a
// fold that sets bit 0x20 on every byte would also match '@' with '`', '[' with '{' and the
// Latin-1 capitals with their small letters.
TEST_P(Fold, OnlyAsciiLettersFold) {
  const auto& row = GetParam();
  EXPECT_EQ(common::EqualFold(row.a, row.b), row.equal);
  // The two functions must agree: folding both texts and comparing them gives the same answer as
  // EqualFold.
  EXPECT_EQ(common::FoldCase(row.a) == common::FoldCase(row.b), row.equal);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Fold,
    ::testing::Values(FoldRow{"MixedCaseHeaderName", "Content-Type", "cONTENT-tYPE", true},
                      FoldRow{"EveryLetter", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", true},
                      FoldRow{"AtSignIsNotBacktick", "@", "`", false},
                      FoldRow{"BracketIsNotBrace", "[\\]^", "{|}~", false},
                      FoldRow{"Latin1CapitalIsNotSmall", "\xc4", "\xe4", false},
                      FoldRow{"Utf8BytesStayAsTheyAre", "\xc3\x84", "\xc3\xa4", false},
                      FoldRow{"PrefixIsNotEqual", "Location", "Location:", false},
                      FoldRow{"EmptyTexts", "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FoldCase, KeepsEveryOtherByte) {
  // The explicit length of 17 takes in the NUL and the Z behind it, so a fold that stopped at the
  // NUL would be noticed.
  const std::string_view text("BIN/Codex.EXE\xc3\x84\0Z", 17);
  EXPECT_EQ(common::FoldCase(text), std::string("bin/codex.exe\xc3\x84\0z", 17));
}

struct EscapeRow {
  const char* name;
  std::string text;
  std::string shown;
};

class Escape : public ::testing::TestWithParam<EscapeRow> {};

// What reaches a terminal from a file or the line: nothing that a terminal acts on gets through.
TEST_P(Escape, ShowsControlsAsTheirBytes) { EXPECT_EQ(common::Escaped(GetParam().text), GetParam().shown); }

// Escaping works on whole characters but writes bytes: U+009B, a control, arrives as c2 9b and
// becomes \xc2\x9b, while U+00A0, just past that control range, stays. A backslash in the input is
// not doubled, so the result cannot be turned back reliably. Some literals are split, as in "\x9b"
// "31m", because a hex escape would swallow the digits that follow. The last row holds the code
// points bordering the ranges U+202A to U+202E and U+2066 to U+2069.
INSTANTIATE_TEST_SUITE_P(
    Rows, Escape,
    ::testing::Values(EscapeRow{"PlainTextStays", "gpt-5.6-terra /home/a b\\c", "gpt-5.6-terra /home/a b\\c"},
                      EscapeRow{"ChineseStays", "国内线路 ✓ — 无需处理", "国内线路 ✓ — 无需处理"},
                      EscapeRow{"EscapeSequence", "m\x1b]0;owned\x07\x1b[2J", "m\\x1b]0;owned\\x07\\x1b[2J"},
                      EscapeRow{"LineBreaksAndTab", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
                      EscapeRow{"NulAndDelete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                      EscapeRow{"C1ControlInUtf8", "a\xc2\x9b" "31m", "a\\xc2\\x9b" "31m"},
                      EscapeRow{"LoneC1Byte", "a\x9b" "31m", "a\\x9b" "31m"},
                      EscapeRow{"CutSequenceAtTheEnd", "a\xe4\xb8", "a\\xe4\\xb8"},
                      EscapeRow{"NoBreakSpaceStays", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
                      // U+202E turns what follows around: "gpt-\u202Eretal" reads as "gpt-later".
                      EscapeRow{"RightToLeftOverride", "gpt-\u202Eretal", "gpt-\\xe2\\x80\\xaeretal"},
                      EscapeRow{"EveryEmbeddingAndOverride", "\u202A\u202B\u202C\u202D",
                                "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
                      EscapeRow{"EveryIsolate", "\u2066a\u2067b\u2068c\u2069",
                                "\\xe2\\x81\\xa6a\\xe2\\x81\\xa7b\\xe2\\x81\\xa8c\\xe2\\x81\\xa9"},
                      EscapeRow{"NeighboursOfTheBidiControlsStay", "\u2029\u202F\u2065\u206A",
                                "\u2029\u202F\u2065\u206A"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
