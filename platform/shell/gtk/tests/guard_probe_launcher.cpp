// The launcher as the application has it, starting guard_probe beside it. The test picks the
// identifier (PROBE_ID) and, for cases that must give up, a shorter patience (PROBE_PATIENCE_MS).
#include "launcher.hpp"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* id = std::getenv("PROBE_ID");
  const char* patience = std::getenv("PROBE_PATIENCE_MS");
  tolvane::shell::gtk::LauncherConfig config{id != nullptr ? id : "example.guard.probe", {"tolvane"}, {"guard_probe"}};
  if (patience != nullptr) config.patience = std::chrono::milliseconds(std::stol(patience));
  return tolvane::shell::gtk::run_launcher(config, argc, argv);
}
