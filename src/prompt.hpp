#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

// Console questions asked during start-up. The question is shown as given (callers end it
// with ": "), one line is read and returned without surrounding white space. Nothing is
// validated or repeated: an empty answer is the empty string.
namespace sorvanel {

// Where the questions go and where the answers come from.
struct Console {
  int input_fd;       // read byte by byte, so that each question consumes exactly one line
  std::FILE* output;  // the stream the log also writes to, so nothing interleaves
};

// Standard input and standard output.
Console standard_console();

// Throws IoError when the question cannot be written, the answer cannot be read or is not
// UTF-8 (kind InvalidData). End of input before any byte gives the empty string.
std::string prompt(std::string_view question);
std::string prompt(const Console& console, std::string_view question);

// As prompt(), but nothing when the input ended without an answer: no line feed came and
// nothing but white space before the end. So a closed input (Ctrl-D, /dev/null, a service)
// is told apart from an empty answer (Enter).
std::optional<std::string> prompt_line(const Console& console, std::string_view question);

// As prompt(), but when the input is a terminal the typed answer is not echoed; a line break
// is written after it instead.
std::string prompt_secret(std::string_view question);
std::string prompt_secret(const Console& console, std::string_view question);

// Questions that need an answer: those of the first sign-in, which cannot go on without one.

// The input ended while such a question waited (a service, /dev/null, a closed pipe): nobody
// is there to answer, and no empty answer is made up in their place.
class NoConsoleError : public Error {
 public:
  NoConsoleError();
};

// The answer, trimmed: the empty string for an empty line (Enter), NoConsoleError when the
// input ended without a line. Other failures as prompt() has them.
std::string ask_needed(const Console& console, std::string_view question);
// As ask_needed, without echo on a terminal (prompt_secret()).
std::string ask_needed_secret(const Console& console, std::string_view question);

}  // namespace sorvanel
