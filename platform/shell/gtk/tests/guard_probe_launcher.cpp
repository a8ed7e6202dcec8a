// The launcher as the application has it, starting guard_probe beside it. The test picks the
// identifier (PROBE_ID), the places (guard_probe_places.hpp) and, for cases that must give up, a
// shorter patience (PROBE_PATIENCE_MS).
#include "guard_probe_places.hpp"
#include "launcher.hpp"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* id = std::getenv("PROBE_ID");
  const char* patience = std::getenv("PROBE_PATIENCE_MS");
  tolvane::shell::gtk::LauncherConfig config{id != nullptr ? id : "example.guard.probe", {"tolvane"}, {"guard_probe"}};
  config.places = probe_places();
  if (patience != nullptr) config.patience = std::chrono::milliseconds(std::stol(patience));
  return tolvane::shell::gtk::run_launcher(config, argc, argv);
}
