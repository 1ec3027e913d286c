#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How an answer is laid out in Telegram: in messages by the split rule while it takes only a
// few, else as its first part with a note, and the whole answer as a text file beside it.
namespace sorvanel::handlers {

// What ends the first part of an answer that is sent as a file.
extern const std::string_view attached_note;

// The type of the text files answers are sent as.
inline constexpr std::string_view text_file_type = "text/plain";

struct AnswerLayout {
  std::vector<std::string> messages;  // in order; the first may be an edit, the rest replies
  bool attach_whole = false;          // the whole answer follows as a file
};

// The answer's messages by the split rule when there are at most `max_messages` of them.
// Otherwise one message: the first part (cut to leave room), a line feed and attached_note,
// with the whole answer to be attached.
AnswerLayout lay_out_answer(std::string_view answer, std::size_t max_messages);

}  // namespace sorvanel::handlers
