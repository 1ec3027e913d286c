#include "whisper/transcript_guards.hpp"

#include <array>
#include <string_view>

namespace sorvanel::whisper {
namespace {

// A tag holds a few words, not a paragraph: a longer bracket is text.
constexpr std::size_t max_tag_bytes = 80;

// The music signs Whisper writes around lyrics or alone (UTF-8 of U+2669 to U+266C).
constexpr std::array<std::string_view, 4> music_signs = {"\u2669", "\u266A", "\u266B", "\u266C"};

// Where the tag that opens at `from` with `open` ends (one past its closing bracket), or npos.
std::size_t tag_end(std::string_view text, std::size_t from, char open, char close) {
  const std::size_t end = text.find_first_of(std::string{open, close}, from + 1);
  if (end == std::string_view::npos || text[end] != close || end - from - 1 > max_tag_bytes) {
    return std::string_view::npos;
  }
  return end + 1;
}

// `text` without its tags in `open`/`close` brackets, blanks around them made one.
std::string without_tags(std::string_view text, char open, char close) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text[at] == open ? tag_end(text, at, open, close) : std::string::npos;
    if (end == std::string::npos) {
      out += text[at++];
      continue;
    }
    // One blank stands where the tag and the blanks around it stood.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    at = end;
    while (at < text.size() && text[at] == ' ') ++at;
    if (!out.empty() && at < text.size()) out += ' ';
  }
  return out;
}

std::string without_music_signs(std::string text) {
  for (std::string_view sign : music_signs) {
    for (std::size_t at = text.find(sign); at != std::string::npos; at = text.find(sign, at)) {
      text.erase(at, sign.size());
    }
  }
  return text;
}

// A letter or digit of any script: ASCII ones, and every byte of a multi-byte character (the
// music signs are gone by then).
bool has_words(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) {
      return true;
    }
  }
  return false;
}

// The words of a segment as repeats are compared: lower case, punctuation and blanks between
// words made one blank.
std::string words_of(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool word =
        u >= 0x80 || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
    if (!word) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += static_cast<char>(u >= 'A' && u <= 'Z' ? u | 0x20 : u);
  }
  return out;
}

}  // namespace

Transcript guard_transcript(Transcript transcript) {
  Transcript spoken;
  for (TranscriptSegment& segment : transcript) {
    std::string text = without_tags(segment.text, '[', ']');
    const std::string bare = without_music_signs(without_tags(text, '(', ')'));
    if (!has_words(bare)) continue;
    segment.text = std::move(text);
    spoken.push_back(std::move(segment));
  }

  Transcript out;
  std::size_t run_start = 0;
  for (std::size_t i = 0; i <= spoken.size(); ++i) {
    if (i < spoken.size() && i > run_start &&
        words_of(spoken[i].text) == words_of(spoken[run_start].text)) {
      continue;
    }
    // spoken[run_start, i) is one run of the same words.
    if (run_start < i) {
      const std::size_t length = i - run_start;
      if (length >= 3) {
        TranscriptSegment one = std::move(spoken[run_start]);
        one.end = spoken[i - 1].end;
        out.push_back(std::move(one));
      } else {
        for (std::size_t j = run_start; j < i; ++j) out.push_back(std::move(spoken[j]));
      }
    }
    run_start = i;
  }
  return out;
}

}  // namespace sorvanel::whisper
