// The counterpart of running "/usr/bin/open" with one URL. For the URL of the notification
// settings the desktop's own notification settings open; every other URL goes to the desktop's
// opener, xdg-open. Programs run directly (no shell), with the caller's environment, working
// directory and standard streams.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::macos {

inline constexpr const char* OPEN_PROGRAM = "/usr/bin/xdg-open";

// The settings URL's scheme and path; the query that names the application may follow.
inline constexpr std::string_view NOTIFICATION_SETTINGS_URL =
    "x-apple.systempreferences:com.apple.Notifications-Settings.extension";

inline constexpr std::string_view NO_NOTIFICATION_SETTINGS =
    "Für diese Arbeitsumgebung sind keine Mitteilungseinstellungen installiert, die sich öffnen "
    "lassen.";

struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  bool operator==(const Command&) const = default;
};

// The program that opens other URLs: OPEN_PROGRAM unless tests chose another.
std::filesystem::path open_program();
void set_open_program(std::optional<std::filesystem::path> program);

bool is_notification_settings_url(std::string_view url);

// The notification settings of the desktops named in `current_desktops` (XDG_CURRENT_DESKTOP:
// names separated by colons, the most specific first): the first program of theirs that is
// installed in a folder of `path` (PATH), with its arguments. Nothing when none is.
std::optional<Command> notification_settings_command(std::string_view current_desktops, std::string_view path);

// Runs "/usr/bin/open" with `url` and waits until it is done: the notification settings are done
// once their program has started (it is reaped when it ends); xdg-open once it has exited,
// whatever its exit status. Answers NO_NOTIFICATION_SETTINGS when the desktop has none, or the
// system error's text when a program cannot be started or waited for.
std::expected<void, std::string> run_open(std::string_view url);

// Runs the command and waits until it has exited. Answers its exit status (128 + the signal's
// number when a signal ended it), or the system error's text when it cannot be started or
// waited for.
std::expected<int, std::string> run_and_wait(const Command& command);

// Starts the command without waiting for its end; a thread of its own reaps it then. Answers the
// system error's text when it cannot be started.
std::expected<void, std::string> start(const Command& command);

}  // namespace tolvane::macos
