#include "updater/semver.hpp"

#include <algorithm>

namespace sorvanel::semver {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

[[noreturn]] void bad(std::string_view text, const std::string& why) {
  throw SemVerError("\"" + std::string(text) + "\" is not a semantic version: " + why);
}

std::uint64_t number(std::string_view text, std::string_view part, const char* name) {
  if (!all_digits(part)) bad(text, std::string(name) + " version is not a number");
  if (part.size() > 1 && part.front() == '0') {
    bad(text, std::string(name) + " version has a leading zero");
  }
  std::uint64_t n = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) bad(text, std::string(name) + " version is too large");
    n = n * 10 + digit;
  }
  return n;
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Version Version::parse(std::string_view text) {
  std::string_view rest = text;
  Version v;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : split_dots(build)) {
      if (!valid_identifier_chars(id)) bad(text, "malformed build metadata");
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(dash + 1))) {
      if (!valid_identifier_chars(id)) bad(text, "malformed pre-release");
      if (all_digits(id) && id.size() > 1 && id.front() == '0') {
        bad(text, "pre-release number has a leading zero");
      }
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto parts = split_dots(rest);
  if (parts.size() != 3) bad(text, "expected MAJOR.MINOR.PATCH");
  v.major = number(text, parts[0], "major");
  v.minor = number(text, parts[1], "minor");
  v.patch = number(text, parts[2], "patch");
  return v;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  if (pre_release.empty() != other.pre_release.empty()) {
    // A release ranks above its own pre-releases.
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t n = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifiers(pre_release[i], other.pre_release[i]); c != 0) return c;
  }
  return pre_release.size() <=> other.pre_release.size();
}

bool is_compatible(const Version& current, const Version& latest) {
  if (current.major == 0 && latest.major == 0) {
    return current.minor == latest.minor && latest.patch > current.patch;
  }
  return latest.major == current.major && latest.major != 0 &&
         (latest.minor > current.minor ||
          (latest.minor == current.minor && latest.patch > current.patch));
}

}  // namespace sorvanel::semver
