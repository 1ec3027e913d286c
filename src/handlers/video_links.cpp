// The video links of a message's text: the video service's addresses, each to its first blank.
#include <algorithm>
#include <cctype>

#include "handlers/message_handler.hpp"

namespace sorvanel::handlers::message_handler {
namespace {

constexpr std::string_view blanks = " \t\n\r\f\v";
// What ends a sentence or closes a bracket around a link; no video address ends with one.
constexpr std::string_view closing = ".,;:!?)]}>\"'";

// The service's web domain, any of its hosts (www., m., music.), and its short-link domain.
// Host names are compared as written: the domain in capitals is no link.
bool is_video_host(std::string_view host) {
  return host == "youtu.be" || host == "youtube.com" ||
         (host.size() > 12 && host.ends_with(".youtube.com"));
}

// Where "http://" or "https://" (in any case) begins in `word`, or npos.
std::size_t scheme_at(std::string_view word) {
  for (std::size_t i = 0; i + 7 <= word.size(); ++i) {
    std::string_view rest = word.substr(i);
    auto starts = [&](std::string_view scheme) {
      return rest.size() >= scheme.size() &&
             std::equal(scheme.begin(), scheme.end(), rest.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
             });
    };
    if (starts("http://") || starts("https://")) return i;
  }
  return std::string_view::npos;
}

// The video link in one word of a text, or nothing: an address with its scheme anywhere in
// the word, or one written without it (the host first, then a path).
std::optional<std::string_view> link_in(std::string_view word) {
  const std::size_t scheme = scheme_at(word);
  std::string_view link = word;
  if (scheme != std::string_view::npos) {
    link.remove_prefix(scheme);
  } else {
    const std::size_t start = word.find_first_not_of("([{<\"'");
    if (start == std::string_view::npos) return std::nullopt;
    link.remove_prefix(start);
  }
  while (!link.empty() && closing.find(link.back()) != std::string_view::npos) {
    link.remove_suffix(1);
  }
  const std::string_view address =
      scheme == std::string_view::npos ? link : link.substr(link.find("://") + 3);
  const std::size_t host_end = std::min(address.find_first_of("/?#:"), address.size());
  if (!is_video_host(address.substr(0, host_end))) return std::nullopt;
  // Without a scheme only an address with a path is a link: "youtube.com is slow" names the
  // site.
  if (scheme == std::string_view::npos &&
      (host_end == address.size() || address[host_end] != '/')) {
    return std::nullopt;
  }
  return link;
}

}  // namespace

std::vector<std::string> video_links(std::string_view text) {
  std::vector<std::string> links;
  std::size_t at = text.find_first_not_of(blanks);
  while (at != std::string_view::npos && links.size() < max_video_links) {
    const std::size_t end = std::min(text.find_first_of(blanks, at), text.size());
    const std::optional<std::string_view> link = link_in(text.substr(at, end - at));
    if (link && std::find(links.begin(), links.end(), *link) == links.end()) {
      links.emplace_back(*link);
    }
    at = text.find_first_not_of(blanks, end);
  }
  return links;
}

}  // namespace sorvanel::handlers::message_handler
