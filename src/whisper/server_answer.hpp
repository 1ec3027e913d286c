#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "whisper/recogniser.hpp"

// What a recognition server answers in the verbose_json form that whisper-server and OpenAI's
// audio API share: {"language": "english", "segments": [{"start": 0.0, "end": 2.5, "text":
// " Hello."}, ...], ...}. Everything else in it is ignored.
namespace sorvanel::whisper {

struct ServerAnswer {
  Transcript transcript;  // times in hundredths of a second from the audio's start
  // As the server names it: "english" (whisper-server, OpenAI) or a code ("en"); none when it
  // sent none.
  std::optional<std::string> language;
};

// The largest answer read: a ten-minute window's segments with their words take well under
// a megabyte.
inline constexpr std::size_t max_server_answer = std::size_t{16} << 20;

// Reads the answer. Throws Error saying what is wrong: no JSON object, no "segments" array, a
// segment without a number "start" and "end" (seconds, 0 <= start <= end, at most a day) or a
// string "text", a "language" that is not a string.
ServerAnswer parse_server_answer(std::string_view body);

}  // namespace sorvanel::whisper
