// Shared helpers of the navigation tests: URLs built from the configured hosts.
#pragma once

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include "tolvane/build_settings.hpp"
#include "tolvane/navigation.hpp"

namespace nav_test {

namespace settings = tolvane::settings;

inline std::string https(std::string_view host, std::string_view rest = "/") {
  return "https://" + std::string(host) + std::string(rest);
}

inline std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

}  // namespace nav_test

namespace tolvane_navigation {

inline void PrintTo(const DeepLinkAction& action, std::ostream* os) {
  switch (action.kind) {
    case DeepLinkAction::Kind::AuthCallback: *os << "AuthCallback"; break;
    case DeepLinkAction::Kind::Help: *os << "Help"; break;
    case DeepLinkAction::Kind::Open: *os << "Open(\"" << action.path << "\")"; break;
  }
}

inline void PrintTo(NewWindowAction action, std::ostream* os) {
  switch (action) {
    case NewWindowAction::External: *os << "External"; break;
    case NewWindowAction::Tab: *os << "Tab"; break;
    case NewWindowAction::Deny: *os << "Deny"; break;
  }
}

}  // namespace tolvane_navigation
