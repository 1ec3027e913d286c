// The address of the oEmbed check, made the way a browser's URL parser makes it.
#include "handlers/message_handler.hpp"

namespace sorvanel::handlers::message_handler {
namespace {

bool is_c0_control_or_space(unsigned char c) {
  return c <= 0x20;
}

void percent_encode(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

}  // namespace

std::string oembed_request_url(std::string_view prefix, std::string_view url) {
  std::string input(prefix);
  input += url;
  std::string_view s = input;
  while (!s.empty() && is_c0_control_or_space(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_c0_control_or_space(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }

  std::string out;
  out.reserve(s.size());
  bool in_query = false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '#') break;  // the fragment stays with the client
    if (c == '?' && !in_query) {
      in_query = true;
      out += ch;
      continue;
    }
    // The encode sets of the WHATWG URL Standard for a special scheme's path and query.
    bool encode = c < 0x21 || c > 0x7E || c == '"' || c == '<' || c == '>';
    if (in_query) {
      encode = encode || c == '\'';
    } else {
      encode = encode || c == '`' || c == '{' || c == '}';
    }
    if (encode) {
      percent_encode(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace sorvanel::handlers::message_handler
