#include "handlers/split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handlers/answer.hpp"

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
      // Not UTF-8: no character boundary in the window. The cut still moves on.
      {"4096 continuation bytes in a row",
       "a" + rep('\x80', 4200),
       {"a" + rep('\x80', 4095), rep('\x80', 105)}},
      {"nothing but continuation bytes",
       rep('\xBF', 9000),
       {rep('\xBF', 4096), rep('\xBF', 4096), rep('\xBF', 808)}},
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

// A media file's name is whoever sent it's: the subtitle file takes a plain, bounded name of it.
TEST(SubtitleFileName, PlainNamesOfWhateverTheMediaWasCalled) {
  const std::string long_name =
      std::string(190, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.mp4";
  const std::pair<std::string, std::string> cases[] = {
      {"talk.mp4", "talk.srt"},
      {"talk.final.mp4", "talk.final.srt"},
      {"talk", "talk.srt"},
      {"../../etc/passwd", "passwd.srt"},
      {"C:\\Users\\x\\clip.mov", "clip.srt"},
      {"  .hidden.mp4", "hidden.srt"},
      {".mp4", "mp4.srt"},
      {"line\nbreak\x7F.mp4", "linebreak.srt"},
      {"caf\xE9.mp4", "caf\xEF\xBF\xBD.srt"},  // Latin-1, not UTF-8
      {long_name, std::string(190, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9.srt"},
      {"", "message-77-40.srt"},
      {" . .mp4", "message-77-40.srt"},
      {"dir/", "message-77-40.srt"},
  };
  for (const auto& [media, subtitles] : cases) {
    EXPECT_EQ(subtitle_file_name(media, "message-77-40"), subtitles) << media;
  }
}

}  // namespace
}  // namespace sorvanel::handlers
