// Semantic versions after SemVer 2.0.0: parsing with a clear error, printing, and the order the
// update check uses: major, minor, patch, then pre-release, then build metadata.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::semver {

// One dot-separated pre-release identifier: numeric (no leading zero) or alphanumeric.
using Identifier = std::variant<std::uint64_t, std::string>;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<Identifier> pre;     // empty: a release
  std::vector<std::string> build;  // build metadata: ordered after the pre-release

  // compare() is 0 exactly when every field is equal, so == and <=> agree.
  friend bool operator==(const Version&, const Version&) = default;
  friend std::weak_ordering operator<=>(const Version& a, const Version& b);
};

struct ParseError {
  std::string message;
};

// The whole text must be one version ("1.2.3", "1.0.0-rc.1+build.5"); no "v" prefix, no blanks.
std::expected<Version, ParseError> parse(std::string_view text);

std::string to_string(const Version& version);

// <0, 0 or >0. SemVer precedence, then build metadata: none ranks below any, identifiers compare
// like pre-release ones (numeric by value, below alphanumeric), so "0.5.0+2" is newer than "0.5.0".
int compare(const Version& a, const Version& b);

}  // namespace tolvane::semver
