#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

// Console questions asked during start-up. The question is shown as given (callers end it
// with ": "), one line is read and returned without surrounding white space. Nothing is
// validated or repeated here: an empty answer is the empty string, and the callers judge the
// answers (ask_needed() and tell_refused() serve those that must have one).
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

// How many times a refused answer is asked for again before the refusal stands.
inline constexpr int max_asks_again = 3;

// The answer, trimmed: the empty string for an empty line (Enter), NoConsoleError when the
// input ended without a line. Other failures as prompt() has them.
std::string ask_needed(const Console& console, std::string_view question);
// As ask_needed, without echo on a terminal (prompt_secret()).
std::string ask_needed_secret(const Console& console, std::string_view question);

// An answer was refused for `reason`. When the input is a terminal, where a person can type it
// again, writes the reason on a line of its own and returns true. Otherwise writes nothing and
// returns false: the next line of a pipe or file was meant for the next question, so the
// refusal stands.
bool tell_refused(const Console& console, std::string_view reason);

}  // namespace sorvanel
