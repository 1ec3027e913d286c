#include "handlers/answer.hpp"

#include "handlers/split.hpp"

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

}  // namespace sorvanel::handlers
