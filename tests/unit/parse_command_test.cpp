#include <gtest/gtest.h>

#include "handlers/you_hander.hpp"

namespace sorvanel::handlers::you_hander {

// Readable failure messages.
void PrintTo(const ParsedCommand& c, std::ostream* os) {
  *os << "{cmd=\"" << c.cmd << "\" params=[";
  for (const auto& p : c.params) *os << "\"" << p << "\" ";
  *os << "] text=\"" << c.text << "\"}";
}

namespace {

using Params = std::vector<std::string>;

TEST(ParseCommand, Table) {
  struct Case {
    std::string input;
    ParsedCommand expected;
  };
  const Case cases[] = {
      {"/help", {"help", {}, ""}},
      {"chatAdd 123456789", {"chatAdd", {"123456789"}, ""}},
      {"//ids", {"ids", {}, ""}},
      {"f summarize this text", {"f", {"summarize"}, "this text"}},
      {"f -p summarize this text", {"f", {"-p", "summarize"}, "this text"}},
      {"f -p summarize  -m model hello", {"f", {"-p", "summarize", "-m", "model"}, "hello"}},
      {"f -p \"my pattern\" rest of it", {"f", {"-p", "my pattern"}, "rest of it"}},
      {"f -p \"one\" rest", {"f", {"-p", "one"}, "rest"}},
      {"f -p \"a  b\" x", {"f", {"-p", "a b"}, "x"}},
      {"chatAdd -1001234567890", {"chatAdd", {}, "-1001234567890"}},
      {"whisper\nmore lines\nand more", {"whisper", {}, ""}},
      {"f summarize\nlong text", {"f", {"summarize"}, ""}},
      {"hello \"quoted text\"", {"hello", {}, "quoted text"}},
      {"!!!", {"", {}, ""}},
      {"", {"", {}, ""}},
      {"  help", {"help", {}, ""}},
      {"f -m gpt-4 hello", {"f", {"-m", "gpt"}, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_command(c.input), c.expected) << c.input;
}

// Beyond the ASCII examples: the grammar's word and white-space classes are Unicode ones.
TEST(ParseCommand, UnicodeWordsAndWhiteSpace) {
  const std::pair<std::string, ParsedCommand> cases[] = {
      // Letters with accents, a combining mark, digits of another script, a connector.
      {"/f\xc3\xbcr -m\xcc\x81 \xd9\xa3x_y", {"f\xc3\xbcr", {"-m\xcc\x81", "\xd9\xa3x_y"}, ""}},
      // Options after a no-break space and an ideographic space still count.
      {"f -p a\xc2\xa0-m b\xe3\x80\x80-x y tail", {"f", {"-p", "a", "-m", "b", "-x", "y"}, "tail"}},
      // A quoted value keeps one space at an end that was white space.
      {"f -p \" lead\" t", {"f", {"-p", " lead"}, "t"}},
      {"f -p \"x \" t", {"f", {"-p", "x "}, "t"}},
      // The text runs to the line's end, a carriage return included.
      {"f x some text\r\nnext", {"f", {"x"}, "some text\r"}},
      // Text before the first word character is skipped; "/" only at the start is removed.
      {"... /go now", {"go", {"now"}, ""}},
      // One pair of enclosing quotes goes; a lone quote stays.
      {"say \"\"", {"say", {}, ""}},
      {"say \"", {"say", {}, "\""}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parse_command(input), expected) << input;
}

TEST(ParseCommand, BytesThatAreNotUtf8DoNotBreakIt) {
  EXPECT_EQ(parse_command("/ids \xff\xfe"), (ParsedCommand{"ids", {}, ""}));
  EXPECT_EQ(parse_command("\xff/x y"), (ParsedCommand{"x", {"y"}, ""}));
}

}  // namespace
}  // namespace sorvanel::handlers::you_hander
