#include "text.hpp"

#include <gtest/gtest.h>

namespace sorvanel::text {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"a\x80", false},             // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// Output read in pieces may end inside a character; only what is complete is shown.
TEST(Utf8, CompletePrefixHoldsBackAnUnfinishedLastCharacter) {
  struct Case {
    std::string bytes;
    std::optional<std::size_t> complete;
  };
  const Case cases[] = {
      {"", 0},
      {"Key: ", 5},
      {"Key: \xc3\xa9", 7},        // é complete
      {"Key: \xc3", 5},            // é cut after its lead byte
      {"\xe2\x82", 0},             // € cut after two of three bytes
      {"a\xf0\x9f\x98", 1},        // 😀 cut after three of four
      {"a\xff", std::nullopt},     // never a lead byte
      {"a\x80", std::nullopt},     // stray continuation byte
      {"\xc3(", std::nullopt},     // the next byte cannot continue it
      {"\xed\xa0", std::nullopt},  // would be a surrogate
      {"\xff\xc3", std::nullopt},  // ill-formed before the cut
  };
  for (const auto& c : cases) EXPECT_EQ(complete_utf8_prefix(c.bytes), c.complete) << c.bytes;
}

TEST(WhiteSpace, TrimRemovesEveryUnicodeWhiteSpaceAtTheEndsOnly) {
  // Tab, LF, VT, FF, CR, space, NEL, NBSP, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F,
  // U+205F, U+3000.
  const std::string all_space =
      "\t\n\v\f\r \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9"
      "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80";
  EXPECT_EQ(trim(all_space + "a b" + all_space), "a b");
  EXPECT_EQ(trim(all_space), "");
  // Zero-width space (U+200B) and U+180E are not White_Space.
  EXPECT_EQ(trim("\xe2\x80\x8bx\xe1\xa0\x8e"), "\xe2\x80\x8bx\xe1\xa0\x8e");
}

TEST(WhiteSpace, SplitDropsEmptyPieces) {
  EXPECT_EQ(split_white_space("  a\t\tb\xe3\x80\x80"
                              "c  "),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space(" \n ").empty());
}

TEST(Integers, StrictDecimalParsing) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> i64;
    std::optional<std::int64_t> i32;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"+42", 42, 42},
      {"-1001234567890", -1001234567890, std::nullopt},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", -2147483648LL, -2147483648LL},
      {"2147483648", 2147483648LL, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_i64(c.text).value, c.i64) << c.text;
    EXPECT_EQ(parse_i32(c.text).value, c.i32) << c.text;
  }
  EXPECT_EQ(parse_i64("").error, "cannot parse integer from empty string");
  EXPECT_EQ(parse_i64("1a").error, "invalid digit found in string");
  EXPECT_EQ(parse_i32("-3000000000").error, "number too small to fit in target type");
}

TEST(LossyUtf8, ReplacesEachIllFormedPartOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain\nlines\r\n", "plain\nlines\r\n"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      // A cut sequence is one replacement, however many of its bytes are there.
      {"\xE2\x82", fffd},
      {"\xF0\x9F\x98"
       "x",
       fffd + "x"},
      // Bytes that can start nothing, overlong forms and surrogates: one per byte.
      {"\x80\x80", fffd + fffd},
      {"\xC0\xAF", fffd + fffd},
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << in;
}

TEST(DebugQuoted, EscapesWhatCouldHideOrSteerALogLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {R"(say "hi" \n)", R"("say \"hi\" \\n")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0inside", 10), R"("nul\0inside")"},
      // The other C0 controls, DEL and the C1 controls (an escape sequence, CSI) by number.
      {"\x01\x1b[31m\x7f\xc2\x80\xc2\x9b", R"("\u{1}\u{1b}[31m\u{7f}\u{80}\u{9b}")"},
      // Printable characters beyond ASCII stay as they are.
      {"\xc2\xa0\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"\xc2\xa0\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Ill-formed UTF-8 byte by byte: a stray byte, a cut sequence, an overlong form, a
      // surrogate; a real U+FFFD stays distinct from them.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [in, out] : cases) {
    const std::string quoted = debug_quoted(in);
    EXPECT_EQ(quoted, out) << in;
    EXPECT_TRUE(is_valid_utf8(quoted)) << quoted;
  }
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"-p", "a \"b\" \\", std::string("x\ny\x01", 4)}),
            R"(["-p", "a \"b\" \\", "x\ny\u{1}"])");
}

}  // namespace
}  // namespace sorvanel::text
