#include "handlers/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::handlers {
namespace {

std::string rep(char c, std::size_t n) {
  return std::string(n, c);
}

TEST(SplitMessage, CutsAtTheLastBlankOfEachWindow) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"short", "hello world", {"hello world"}},
      {"exactly 4096 bytes",
       rep('a', 2000) + " " + rep('b', 2095),
       {rep('a', 2000) + " " + rep('b', 2095)}},
      {"4097 bytes", rep('a', 4000) + " " + rep('b', 96), {rep('a', 4000), rep('b', 96)}},
      {"no blank at all", rep('x', 5000), {rep('x', 4096), rep('x', 904)}},
      {"character across the mark",
       rep('x', 4095) + e_acute + rep('y', 100),
       {rep('x', 4095), e_acute + rep('y', 100)}},
      {"last blank wins; blanks after the cut skipped",
       rep('a', 4094) + "\n" + "  \n " + rep('b', 10),
       {rep('a', 4094) + "\n", rep('b', 10)}},
      {"only blanks", "\n \n", {}},
      {"blank-only first window", " " + rep('x', 5000), {rep('x', 4096), rep('x', 904)}},
      // No character starts in the window: the cut never advanced, and the loop never ended.
      {"continuation bytes only", rep('\x80', 5000), {rep('\x80', 4096), rep('\x80', 904)}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> parts = split_message(c.text);
    EXPECT_EQ(std::vector<std::string>(parts.begin(), parts.end()), c.parts) << c.name;
  }
}

TEST(SplitMessage, LongTextOfWordsAndLines) {
  std::string text;
  for (int i = 0; text.size() < 10'000; ++i) text += (i % 9 == 8) ? "line\n" : "word ";
  const std::vector<std::string_view> parts = split_message(text);
  ASSERT_EQ(parts.size(), 3u);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].size(), max_message_bytes);
    EXPECT_NE(parts[i].front(), ' ');
    EXPECT_NE(parts[i].front(), '\n');
    if (i + 1 < parts.size()) {
      EXPECT_NE(parts[i].back(), ' ');  // the cut took the blank
    }
    kept += parts[i].size();
  }
  EXPECT_GT(kept, text.size() - 10);  // only the blanks at the cuts are gone
}

}  // namespace
}  // namespace sorvanel::handlers
