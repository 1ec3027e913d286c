#include "handlers/split.hpp"

namespace sorvanel::handlers {
namespace {

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::vector<std::string_view> split_message(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> parts;
  const std::size_t n = text.size();
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + limit;
    if (end >= n) {
      end = n;
    } else {
      while (end > start && is_continuation_byte(text[end])) --end;
      // A window of nothing but continuation bytes is no UTF-8 at all: cut it whole rather
      // than stand still.
      if (end == start) end = start + limit;
      const std::size_t cut = text.substr(start, end - start).find_last_of(" \n");
      if (cut != std::string_view::npos) end = start + cut;
    }
    // Telegram refuses a message of nothing but blanks, which would end the update loop.
    const std::string_view part = text.substr(start, end - start);
    if (part.find_first_not_of(" \n") != std::string_view::npos) parts.push_back(part);
    start = end;
    while (start < n && (text[start] == ' ' || text[start] == '\n')) ++start;
  }
  return parts;
}

}  // namespace sorvanel::handlers
