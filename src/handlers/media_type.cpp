// Media types and the file extensions that the media cache names its files with.
#include "handlers/media.hpp"

namespace sorvanel::handlers {
namespace {

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// name=value, the value a token or a quoted string.
bool is_parameter(std::string_view p) {
  const std::size_t eq = p.find('=');
  if (eq == std::string_view::npos || !is_token(p.substr(0, eq))) return false;
  const std::string_view value = p.substr(eq + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\') {
        ++i;  // an escaped character, whatever it is
        if (i + 1 >= value.size()) return false;
      } else if (value[i] == '"') {
        return false;
      }
    }
    return true;
  }
  return is_token(value);
}

// The subtype of "type/subtype[+suffix][; name=value]...", lower-cased, or nothing when the
// text is not a media type.
std::optional<std::string> mime_subtype(std::string_view mime) {
  const std::size_t semicolon = mime.find(';');
  const std::string_view essence = trim_blanks(mime.substr(0, semicolon));
  if (semicolon != std::string_view::npos) {
    std::string_view rest = mime.substr(semicolon + 1);
    while (true) {
      const std::size_t next = rest.find(';');
      if (!is_parameter(trim_blanks(rest.substr(0, next)))) return std::nullopt;
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash))) return std::nullopt;
  const std::string_view full_subtype = essence.substr(slash + 1);
  const std::size_t plus = full_subtype.find('+');
  const std::string_view subtype = full_subtype.substr(0, plus);
  if (!is_token(subtype)) return std::nullopt;
  if (plus != std::string_view::npos && !is_token(full_subtype.substr(plus + 1))) {
    return std::nullopt;
  }
  std::string out(subtype);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string get_mime_extension(const std::optional<std::string>& mime_type) {
  if (!mime_type) return {};
  const std::optional<std::string> subtype = mime_subtype(*mime_type);
  return subtype ? "." + *subtype : std::string();
}

std::string get_file_extension(const Media& media) {
  switch (media.kind) {
    case MediaKind::photo:
      return ".jpg";
    case MediaKind::document:
    case MediaKind::sticker:
      return media.document ? get_mime_extension(media.document->mime_type) : std::string();
    case MediaKind::contact:
      return ".vcf";
    case MediaKind::other:
      break;
  }
  return {};
}

}  // namespace sorvanel::handlers
