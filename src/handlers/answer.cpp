#include "handlers/answer.hpp"

#include "handlers/split.hpp"
#include "text.hpp"

namespace sorvanel::handlers {

const std::string_view attached_note = "… (the whole answer is attached)";

AnswerLayout lay_out_answer(std::string_view answer, std::size_t max_messages) {
  AnswerLayout layout;
  const std::vector<std::string_view> parts = split_message(answer);
  if (parts.size() <= max_messages) {
    layout.messages.assign(parts.begin(), parts.end());
    return layout;
  }
  // The first part is cut by the same rule from a window that leaves room for the note.
  const std::vector<std::string_view> shorter =
      split_message(answer, max_message_bytes - attached_note.size() - 1);
  layout.messages.push_back(std::string(shorter.front()) + "\n" + std::string(attached_note));
  layout.attach_whole = true;
  return layout;
}

namespace {

constexpr std::size_t max_subtitle_stem = 200;

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

std::string subtitle_file_name(std::string_view media_file_name, std::string_view fallback) {
  std::string_view name = media_file_name;
  if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  std::string stem;
  for (const char c : text::lossy_utf8(name)) {
    if (!is_control(static_cast<unsigned char>(c))) stem += c;
  }
  const std::size_t first = stem.find_first_not_of(" .");
  stem = first == std::string::npos ? std::string() : stem.substr(first);
  stem.erase(stem.find_last_not_of(" .") + 1);
  if (stem.size() > max_subtitle_stem) {
    stem.resize(max_subtitle_stem);
    stem.resize(text::complete_utf8_prefix(stem).value_or(0));
    stem.erase(stem.find_last_not_of(" .") + 1);
  }
  if (stem.empty()) stem = fallback;
  return stem + ".srt";
}

}  // namespace sorvanel::handlers
