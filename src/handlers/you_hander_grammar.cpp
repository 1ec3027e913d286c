#include "handlers/you_hander.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "error.hpp"
#include "text.hpp"

namespace sorvanel::handlers::you_hander {
namespace {

// The grammar, with a Unicode word character and Unicode white space spelled out, since
// PCRE2's own \w and \s are narrower:
//   (?P<cmd>\w+)(?: (?P<params>(?:-\w+ "(?:[^"]+)"|-\w+ \w+|\w+)
//                              (?:\s+-\w+ "(?:[^"]+)"|\s+-\w+ \w+)*))?(?: (?P<text>.+))?
#define W "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"
#define S "\\p{White_Space}"
constexpr std::string_view grammar = "(?P<cmd>" W
                                     "+)"
                                     "(?: (?P<params>(?:-" W "+ \"(?:[^\"]+)\"|-" W "+ " W "+|" W
                                     "+)"
                                     "(?:" S "+-" W "+ \"(?:[^\"]+)\"|" S "+-" W "+ " W
                                     "+)*))?"
                                     "(?: (?P<text>.+))?";
#undef W
#undef S

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};

pcre2_code* compile_grammar() {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(
      pcre2_compile_context_create(nullptr));
  // "." stops at a line feed only, whatever PCRE2 was built with.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // Text that is not UTF-8 simply does not match there, instead of failing the match.
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(grammar.data()), grammar.size(),
                    PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error_code, &error_offset, context.get());
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw Error("command grammar does not compile at " + std::to_string(error_offset) + ": " +
                reinterpret_cast<const char*>(message));
  }
  return code;
}

// Compiled once, on first use.
const pcre2_code* grammar_code() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code(compile_grammar());
  return code.get();
}

std::string_view group(const pcre2_code* code, pcre2_match_data* match, std::string_view subject,
                       const char* name) {
  const int number = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
  const PCRE2_SIZE start = ovector[2 * number];
  const PCRE2_SIZE end = ovector[2 * number + 1];
  if (start == PCRE2_UNSET) return {};
  return subject.substr(start, end - start);
}

bool is_quoted_whole(std::string_view s) {
  return s.size() >= 2 && s.front() == '"' && s.back() == '"';
}

// Splits the options at white space and joins the words of a quoted value back into one
// element (inner runs of white space become one space).
std::vector<std::string> split_params(std::string_view params) {
  std::vector<std::string> out;
  std::string buffer;
  bool quote_open = false;
  for (const std::string_view piece : text::split_white_space(params)) {
    if (!quote_open && piece.starts_with('"')) {
      if (is_quoted_whole(piece)) {
        out.emplace_back(piece.substr(1, piece.size() - 2));
      } else {
        buffer = piece.substr(1);
        quote_open = true;
      }
    } else if (quote_open && piece.ends_with('"')) {
      buffer += ' ';
      buffer += piece.substr(0, piece.size() - 1);
      out.push_back(std::move(buffer));
      buffer.clear();
      quote_open = false;
    } else if (quote_open) {
      buffer += ' ';
      buffer += piece;
    } else {
      out.emplace_back(piece);
    }
  }
  return out;  // an unclosed quote's words are dropped
}

}  // namespace

ParsedCommand parse_command(std::string_view input) {
  const std::size_t first = input.find_first_not_of('/');
  // An empty view may have no storage; PCRE2 wants a real pointer even for no text.
  const std::string_view rest =
      first == std::string_view::npos ? std::string_view("", 0) : input.substr(first);
  const pcre2_code* code = grammar_code();
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
      pcre2_match_data_create_from_pattern(code, nullptr));
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(rest.data()), rest.size(), 0, 0,
                             match.get(), nullptr);
  if (rc < 0) return {};

  ParsedCommand parsed;
  parsed.cmd = group(code, match.get(), rest, "cmd");
  parsed.params = split_params(group(code, match.get(), rest, "params"));
  std::string_view text_group = group(code, match.get(), rest, "text");
  if (is_quoted_whole(text_group)) text_group = text_group.substr(1, text_group.size() - 2);
  parsed.text = text_group;
  return parsed;
}

}  // namespace sorvanel::handlers::you_hander
