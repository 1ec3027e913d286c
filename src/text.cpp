#include "text.hpp"

#include <limits>

namespace sorvanel::text {
namespace {

// Decodes the character starting at `s[i]` of valid UTF-8 and advances `i` past it.
char32_t decode(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if (b0 < 0xE0) {
    const char32_t c = (char32_t{b0} & 0x1F) << 6 | (char32_t{byte(i + 1)} & 0x3F);
    i += 2;
    return c;
  }
  if (b0 < 0xF0) {
    const char32_t c = (char32_t{b0} & 0x0F) << 12 | (char32_t{byte(i + 1)} & 0x3F) << 6 |
                       (char32_t{byte(i + 2)} & 0x3F);
    i += 3;
    return c;
  }
  const char32_t c = (char32_t{b0} & 0x07) << 18 | (char32_t{byte(i + 1)} & 0x3F) << 12 |
                     (char32_t{byte(i + 2)} & 0x3F) << 6 | (char32_t{byte(i + 3)} & 0x3F);
  i += 4;
  return c;
}

// Length in bytes of the character that ends at `s[end - 1]` (valid UTF-8).
std::size_t last_char_length(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

}  // namespace

namespace {

// The UTF-8 sequence that starts at `i`: its length when it is well-formed; otherwise 0, with
// `bad` set to the length of its longest start that could still have become well-formed (at
// least 1), which is the part that one replacement character stands for.
std::size_t sequence_at(std::string_view bytes, std::size_t i, std::size_t& bad) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char b0 = at(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 == 0xE0) {
    len = 3, lo = 0xA0;  // no overlong forms
  } else if (b0 >= 0xE1 && b0 <= 0xEC) {
    len = 3;
  } else if (b0 == 0xED) {
    len = 3, hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xEE && b0 <= 0xEF) {
    len = 3;
  } else if (b0 == 0xF0) {
    len = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    len = 4;
  } else if (b0 == 0xF4) {
    len = 4, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + 1 >= bytes.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    bad = k;
    if (i + k >= bytes.size() || (at(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<std::size_t> complete_utf8_prefix(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    // Cut off by the end of the bytes, after a lead byte that can start a character.
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (i + bad == bytes.size() && lead >= 0xC2 && lead <= 0xF4) return i;
    return std::nullopt;
  }
  return bytes.size();
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += bad;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t len = last_char_length(s, end);
    std::size_t at = end - len;
    if (!is_white_space(decode(s, at))) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece_start = 0;
  bool in_piece = false;
  while (i < s.size()) {
    const std::size_t at = i;
    const bool space = is_white_space(decode(s, i));
    if (space && in_piece) {
      pieces.push_back(s.substr(piece_start, at - piece_start));
      in_piece = false;
    } else if (!space && !in_piece) {
      piece_start = at;
      in_piece = true;
    }
  }
  if (in_piece) pieces.push_back(s.substr(piece_start));
  return pieces;
}

IntParse parse_i64(std::string_view s) {
  if (s.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
    if (s.size() == 1) return {std::nullopt, "invalid digit found in string"};
  }
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return {std::nullopt, "invalid digit found in string"};
    const int digit = s[i] - '0';
    if (value < (min + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow || (!negative && value == min)) {
    return {std::nullopt, negative ? "number too small to fit in target type"
                                   : "number too large to fit in target type"};
  }
  return {negative ? value : -value, {}};
}

IntParse parse_i32(std::string_view s) {
  IntParse wide = parse_i64(s);
  if (!wide.value) {
    // A 64-bit overflow is also a 32-bit one; keep its direction.
    return wide;
  }
  if (*wide.value > std::numeric_limits<std::int32_t>::max()) {
    return {std::nullopt, "number too large to fit in target type"};
  }
  if (*wide.value < std::numeric_limits<std::int32_t>::min()) {
    return {std::nullopt, "number too small to fit in target type"};
  }
  return wide;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + 2);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_at(s, i, bad);
    if (len == 0) {
      for (const char byte : s.substr(i, bad)) {
        const auto b = static_cast<unsigned char>(byte);
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 0xf];
      }
      i += bad;
      continue;
    }
    std::size_t next = i;
    const char32_t c = decode(s, next);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += '}';
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool is_lower_hex(std::string_view s, std::size_t digits) {
  if (s.size() != digits) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace sorvanel::text
