// Where the guard's test programs look for the guard: the process's own places, except that the
// test stands in for the user's runtime folder (PROBE_USER_RUNTIME) and home ($HOME), which a
// test must not touch.
#pragma once

#include "single_instance.hpp"

#include <cstdlib>

inline tolvane::shell::gtk::GuardPlaces probe_places() {
  auto places = tolvane::shell::gtk::guard_places();
  if (const char* runtime = std::getenv("PROBE_USER_RUNTIME")) places.user_runtime = runtime;
  if (const char* home = std::getenv("HOME")) places.home = home;
  return places;
}
