/*
 * Opens URLs by running an external program. For the notification settings URL, it searches PATH
 * for the current desktop's own settings program and starts it without waiting. Any other URL is
 * passed to the open program, which set_open_program can override, and is waited for, with its
 * exit status ignored. Programs are launched with posix_spawn and the process environment. They
 * are reaped with waitpid, either in the caller or on a detached thread.
 */
#include <tolvane/macos/open.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <ranges>
#include <system_error>
#include <thread>

extern char** environ;

namespace tolvane::macos {

namespace {

std::mutex program_mutex;
std::optional<std::filesystem::path> program_override;  // guarded by program_mutex

// Where execvp looks when PATH is not set.
constexpr std::string_view DEFAULT_PATH = "/bin:/usr/bin";

// Each desktop's own notification settings, in the order they are tried.
struct DesktopSettings {
  std::string_view desktop;  // as XDG_CURRENT_DESKTOP names it
  std::string_view program;
  std::optional<std::string_view> argument;
};
// For KDE, systemsettings is tried before systemsettings5, because entries are tried in table
// order within one desktop name.
constexpr DesktopSettings DESKTOP_SETTINGS[] = {
    {"GNOME", "gnome-control-center", "notifications"},
    {"KDE", "systemsettings", "kcm_notifications"},
    {"KDE", "systemsettings5", "kcm_notifications"},  // Plasma 5 before the rename
    {"XFCE", "xfce4-notifyd-config", std::nullopt},
    {"X-Cinnamon", "cinnamon-settings", "notifications"},
    {"MATE", "mate-notification-properties", std::nullopt},
    {"LXQt", "lxqt-config-notificationd", std::nullopt},
};

// Compares ASCII letters without regard to case; std::ranges::equal already returns false when the
// lengths differ.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The executable `name` in the first folder of `path` that holds one. Relative folders are
// skipped: what runs must not depend on the working directory.
std::optional<std::filesystem::path> installed(std::string_view name, std::string_view path) {
  // An empty element, as in "a::b", gives an empty folder name, which is skipped like any other
  // relative folder.
  for (const auto part : std::views::split(path, ':')) {
    const std::string_view folder(part.begin(), part.end());
    if (!folder.starts_with('/')) continue;
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    std::error_code error;
    // A file that exists but fails the X_OK check with access does not stop the search; later
    // folders are still tried.
    if (std::filesystem::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::expected<pid_t, std::string> spawn(const Command& command) {
  std::string program = command.program.string();
  // The copies supply the writable char* that argv needs, and they outlive the posix_spawn call.
  std::vector<std::string> arguments = command.arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn takes the program path as given, with no PATH search, and returns the error number
  // instead of setting errno.
  if (int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    return std::unexpected(std::system_category().message(rc));
  }
  return pid;
}

std::expected<int, std::string> wait_for(pid_t pid) {
  int status = 0;
  // The wait is retried after a signal interrupts it. Any other failure, such as ECHILD when the
  // child was already reaped, becomes an error text.
  while (waitpid(pid, &status, 0) != pid) {
    if (errno != EINTR) return std::unexpected(std::system_category().message(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Example: a child killed by SIGKILL (9) gives 137, the value shells report.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

std::filesystem::path open_program() {
  std::lock_guard lock(program_mutex);
  return program_override.value_or(std::filesystem::path(OPEN_PROGRAM));
}

void set_open_program(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(program_mutex);
  program_override = std::move(program);
}

bool is_notification_settings_url(std::string_view url) {
  if (!url.starts_with(NOTIFICATION_SETTINGS_URL)) return false;
  const std::string_view rest = url.substr(NOTIFICATION_SETTINGS_URL.size());
  // Example: the URL followed by "?x" matches, but followed by "x" or "/x" it does not, so a
  // longer URL that merely begins the same way is rejected.
  return rest.empty() || rest.starts_with('?');
}

std::optional<Command> notification_settings_command(std::string_view current_desktops, std::string_view path) {
  // Desktops are tried in the order XDG_CURRENT_DESKTOP lists them, and the first installed
  // program wins. With "ubuntu:GNOME", ubuntu matches nothing, and GNOME gives
  // gnome-control-center with the argument notifications if PATH holds it.
  for (const auto part : std::views::split(current_desktops, ':')) {
    const std::string_view desktop(part.begin(), part.end());
    for (const DesktopSettings& settings : DESKTOP_SETTINGS) {
      if (!same_name(desktop, settings.desktop)) continue;
      if (auto program = installed(settings.program, path)) {
        Command command{std::move(*program), {}};
        if (settings.argument) command.arguments.emplace_back(*settings.argument);
        return command;
      }
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> run_open(std::string_view url) {
  if (is_notification_settings_url(url)) {
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    const char* path = std::getenv("PATH");
    // When XDG_CURRENT_DESKTOP is unset, the single empty element matches no desktop, so the
    // result is the NO_NOTIFICATION_SETTINGS error.
    const auto command = notification_settings_command(desktops ? desktops : "", path ? path : DEFAULT_PATH);
    if (!command) return std::unexpected(std::string(NO_NOTIFICATION_SETTINGS));
    // A settings window stays open as long as the user likes: its start is all there is to wait for.
    return start(*command);
  }
  const auto ran = run_and_wait({open_program(), {std::string(url)}});
  if (!ran) return std::unexpected(ran.error());
  // Only a failure to spawn or to wait counts as an error.
  return {};  // any exit status
}

std::expected<int, std::string> run_and_wait(const Command& command) {
  const auto pid = spawn(command);
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::expected<void, std::string> start(const Command& command) {
  const auto pid = spawn(command);
  if (!pid) return std::unexpected(pid.error());
  try {
    // The detached thread reaps the child when it exits and discards the wait result.
    std::thread([pid = *pid] { (void)wait_for(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program still runs; it stays a zombie once it ends.
  }
  return {};
}

}  // namespace tolvane::macos
