// The program "tolvane": see launcher.hpp. It links the guard alone, never the application.
#include "launcher.hpp"

#include <tolvane/build_settings.hpp>

int main(int argc, char** argv) {
  // The deep-link scheme of the application's configuration (DEEP_LINK_SCHEME).
  return tolvane::shell::gtk::run_launcher(
      {tolvane::settings::APP_IDENTIFIER, {"tolvane"}, {"tolvane_app", "../libexec/tolvane_app"}}, argc, argv);
}
