#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

// Semantic versions (MAJOR.MINOR.PATCH, optional "-pre.release" and "+build"), compared by
// their precedence.
namespace sorvanel::semver {

class SemVerError : public Error {
 public:
  using Error::Error;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between "-" and "+"
  std::string build;                     // after "+", ignored by comparisons

  // Throws SemVerError naming what is wrong.
  static Version parse(std::string_view text);

  // Precedence: numbers first, then a pre-release ranks below the release itself;
  // pre-release identifiers compare numerically when both are numbers, else as text, and a
  // shorter list ranks below a longer one that starts with it.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Whether moving from `current` to `latest` keeps compatibility: both 0.x: the same minor
// version with a higher patch; otherwise the same major version (not 0) with a higher minor,
// or the same minor with a higher patch.
bool is_compatible(const Version& current, const Version& latest);

}  // namespace sorvanel::semver
