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

// The type of the SubRip subtitle files.
inline constexpr std::string_view subtitle_file_type = "application/x-subrip";

// The subtitle file's name for a media file named `media_file_name`, which comes from whoever
// sent the media (any bytes): its last path component without its extension, with ill-formed
// UTF-8 replaced, control characters dropped, blanks and dots trimmed from both ends and at
// most 200 bytes kept, then ".srt", so that players find it beside "name.mp4". `fallback`
// (a name of the program's own) stands in when nothing of the name is left.
std::string subtitle_file_name(std::string_view media_file_name, std::string_view fallback);

}  // namespace sorvanel::handlers
