// The program a user or the desktop starts: it hands a launch's deep links to the running
// instance and ends, or, when it is the first instance, replaces itself with the application,
// which inherits the lock it took. A second launch thus ends before GTK and WebKit are loaded.
#pragma once

#include "single_instance.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::shell::gtk {

struct LauncherConfig {
  std::string_view identifier;       // the application's identifier (names the guard's folder)
  std::vector<std::string> schemes;  // the deep-link schemes whose URLs are handed over
  // The application, relative to the launcher's own folder; the first that exists is started.
  std::vector<std::string> programs;
  std::chrono::milliseconds patience = HAND_OVER_PATIENCE;
  GuardPlaces places = guard_places();
};

// main() of a launcher. Every link beyond the limits of a launch is named on standard error, one
// line each, and is neither handed over nor passed to the application. Handed over: 0, or 1 when
// a link was left out. The first instance: it does not return (the application starts with the
// other links) unless it failed. A failure is reported in one line on standard error (status 1).
int run_launcher(const LauncherConfig& config, int argc, char** argv);

}  // namespace tolvane::shell::gtk
