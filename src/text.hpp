#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Small text helpers shared by the console prompt, the data store and the command parser.
namespace sorvanel::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// For text that arrives in pieces: the length of `bytes` without a last character that more
// bytes could still complete; nullopt when anything before it is not well-formed UTF-8.
std::optional<std::size_t> complete_utf8_prefix(std::string_view bytes);

// `bytes` with every ill-formed part replaced by U+FFFD: one replacement for each longest
// start of a sequence that could not be completed, or for a single byte that starts none.
std::string lossy_utf8(std::string_view bytes);

// Number of characters (code points) in valid UTF-8.
std::size_t char_count(std::string_view s);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing White_Space characters. `s` must be valid UTF-8.
std::string_view trim(std::string_view s);

// The pieces of `s` between runs of White_Space, empty pieces dropped. `s` must be valid UTF-8.
std::vector<std::string_view> split_white_space(std::string_view s);

// Strict decimal integers: an optional "+" or "-", then at least one ASCII digit, nothing
// else; the error names what is wrong ("cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type", ...).
struct IntParse {
  std::optional<std::int64_t> value;
  std::string error;
};
IntParse parse_i64(std::string_view s);
IntParse parse_i32(std::string_view s);

// The bytes as lower-case hexadecimal digits, two per byte: how digests are written.
std::string lower_hex(std::span<const unsigned char> bytes);
// Whether `s` is exactly `digits` lower-case hexadecimal digits: a digest as lower_hex writes it.
bool is_lower_hex(std::string_view s, std::size_t digits);

// `s` with the ASCII letters A-Z made lower case; every other byte as it is.
std::string ascii_lower(std::string_view s);

// `s` in double quotes for a log line or an error text, such that the result is valid UTF-8
// on one line and says unambiguously what `s` held: `"` and `\` are escaped with a backslash;
// newline, carriage return, tab and NUL are written \n \r \t \0; the other control
// characters (below U+0020, and U+007F..U+009F) as \u{1b}; each byte of ill-formed UTF-8 as
// \xff.
std::string debug_quoted(std::string_view s);

// The strings as a list for a log line: ["a", "b \"c\""], each written by debug_quoted.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace sorvanel::text
