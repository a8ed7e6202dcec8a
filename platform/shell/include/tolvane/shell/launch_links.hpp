// What one launch carries into the application: its deep links, the arguments that begin with
// "<scheme>:" for one of the application's schemes (compared without case). A first launch and one
// handed to the running instance take the same links within the same limits, far above any real
// link (a sign-in callback with its tokens stays under a few KiB); a link beyond them is refused
// by name, never dropped silently.
//
// Header-only and standard library only: the launcher and the guard use it without the shell.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::shell {

inline constexpr std::size_t MAX_LAUNCH_LINKS = 16;
inline constexpr std::size_t MAX_LINK_BYTES = 64 * 1024;

enum class LinkRefusal { TooMany, TooLong, ControlCharacter };

struct RefusedLink {
  std::size_t number = 0;  // among the launch's links, from 1
  LinkRefusal why = LinkRefusal::TooMany;
  std::string link;
};

struct LaunchLinks {
  std::size_t total = 0;  // links in the launch, taken or not
  std::vector<std::string> taken;
  std::vector<RefusedLink> refused;
};

inline bool has_control_char(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

inline bool is_launch_link(std::string_view arg, const std::vector<std::string>& schemes) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::any_of(schemes, [&](const std::string& scheme) {
    if (scheme.empty() || arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
    return std::ranges::equal(arg.substr(0, scheme.size()), scheme, {}, lower, lower);
  });
}

// Whether one link may travel: not too long, no control characters (the hand-over is line-based,
// and the URL parser would quietly remove tabs and line breaks).
inline std::optional<LinkRefusal> link_fault(std::string_view link) {
  if (link.size() > MAX_LINK_BYTES) return LinkRefusal::TooLong;
  if (has_control_char(link)) return LinkRefusal::ControlCharacter;
  return std::nullopt;
}

inline LaunchLinks launch_links(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  LaunchLinks out;
  for (const auto& arg : args) {
    if (!is_launch_link(arg, schemes)) continue;
    ++out.total;
    auto fault = link_fault(arg);
    if (!fault && out.taken.size() == MAX_LAUNCH_LINKS) fault = LinkRefusal::TooMany;
    if (fault) {
      out.refused.push_back(RefusedLink{out.total, *fault, arg});
    } else {
      out.taken.push_back(arg);
    }
  }
  return out;
}

// One line (without its end) that names a refused link: its number, why, and the link itself,
// shortened and with control characters escaped.
inline std::string refusal_line(const RefusedLink& refused, std::size_t total) {
  std::string line = "link " + std::to_string(refused.number) + " of " + std::to_string(total) + " not opened: ";
  switch (refused.why) {
    case LinkRefusal::TooMany:
      line += "a launch carries at most " + std::to_string(MAX_LAUNCH_LINKS) + " links";
      break;
    case LinkRefusal::TooLong:
      line += "longer than " + std::to_string(MAX_LINK_BYTES) + " bytes (" + std::to_string(refused.link.size()) +
              ")";
      break;
    case LinkRefusal::ControlCharacter:
      line += "it holds a control character";
      break;
  }
  line += ": ";
  constexpr std::size_t shown = 160;
  std::size_t end = std::min(refused.link.size(), shown);
  // Not inside a UTF-8 sequence.
  while (end < refused.link.size() && end > 0 && (static_cast<unsigned char>(refused.link[end]) & 0xC0) == 0x80)
    --end;
  constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(refused.link[i]);
    if (c < 0x20 || c == 0x7f) {
      line += "\\x";
      line += hex[c >> 4];
      line += hex[c & 0xf];
    } else {
      line += static_cast<char>(c);
    }
  }
  if (end < refused.link.size()) line += "…";
  return line;
}

}  // namespace tolvane::shell
