// Runs the application's own start-up (make_builder with the real configuration) on the headless
// shell, with the setup step's callees wrapped so that tests see what was called, in order.
#pragma once

#include "desktop.hpp"
#include "lib.hpp"
#include "startup.hpp"

#include <tolvane/build_settings.hpp>
#include <tolvane/config.hpp>
#include <tolvane/shell/headless/harness.hpp>
#include <tolvane/url.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app_test {

namespace shell = tolvane::shell;
namespace headless = tolvane::shell::headless;
namespace settings = tolvane::settings;
namespace app = tolvane_app_lib;
using Answer = shell::Responder::Answer;

inline std::string https(std::string_view host, std::string_view rest = "/") {
  return "https://" + std::string(host) + std::string(rest);
}
inline std::string app_url(std::string_view rest = "/chat") { return https(settings::APP_HOST, rest); }
inline tolvane::url::Url url(std::string_view text) { return tolvane::url::parse(text).value(); }

// Calls in the order they happened, from any thread.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> without(std::string_view prefix) const {
    auto all = entries();
    std::erase_if(all, [&](const std::string& e) { return e.starts_with(prefix); });
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// The real callees, except that no ticker thread runs on its own clock: tests drive its ticks.
inline app::SetupHooks test_setup_hooks() {
  auto hooks = app::default_setup_hooks();
  hooks.start_ticker = [](const shell::App&) {};
  return hooks;
}

// The callees, each writing its name (and what it was given) into the journal first.
inline app::SetupHooks journaled(Journal& j, app::SetupHooks base = test_setup_hooks()) {
  return app::SetupHooks{
      .check_for_update =
          [&j, f = base.check_for_update](const shell::App& a, bool interactive) {
            j.add(interactive ? "check_for_update interactive" : "check_for_update quiet");
            f(a, interactive);
          },
      .build_menu =
          [&j, f = base.build_menu](const shell::App& a) {
            j.add("build_menu");
            return f(a);
          },
      .set_app_menu =
          [&j, f = base.set_app_menu](const shell::App& a, app::shell::Menu m) {
            j.add("set_app_menu");
            return f(a, m);
          },
      .install_dock =
          [&j, f = base.install_dock](std::function<void(std::string)> cb) {
            j.add("install_dock");
            f(std::move(cb));
          },
      .build_tray =
          [&j, f = base.build_tray](const shell::App& a) {
            j.add("build_tray");
            return f(a);
          },
      .app_window =
          [&j, f = base.app_window](const shell::App& a, std::string label, const tolvane::url::Url& u) {
            j.add("app_window " + label + " " + u.href());
            return f(a, std::move(label), u);
          },
      .start_ticker =
          [&j, f = base.start_ticker](const shell::App& a) {
            j.add("start_ticker");
            f(a);
          },
      .window_destroyed =
          [&j, f = base.window_destroyed](const shell::App& a, std::string_view label) {
            j.add("window_destroyed " + std::string(label));
            f(a, label);
          },
  };
}

inline constexpr std::string_view CHROME_INSET_PREFIX =
    "document.documentElement&&document.documentElement.style.setProperty('--mac-chrome-top',";

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-app-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    temp_dir = pattern;
  }
  void TearDown() override {
    h.reset();
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir, ignored);
  }

  // Starts the application; returns false when the harness could not start it at all.
  bool start(headless::HeadlessOptions backend = {}) {
    backend.temp_dir = temp_dir;
    auto setup = tolvane_config::build_shell_setup(tolvane_config::make_asset_table());
    if (!setup) return false;
    headless::HarnessOptions options;
    options.backend = std::move(backend);
    options.run_handler = app::handle_run_event;
    auto started = headless::Harness::start(app::make_builder(hooks), std::move(*setup), std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return false;
    }
    h = std::move(*started);
    return true;
  }

  shell::App a() const { return h->app(); }
  std::shared_ptr<app::desktop::NavState> nav() const { return a().state<app::desktop::NavState>(); }
  std::optional<std::string> pending_path() const {
    auto state = nav();
    std::lock_guard lock(state->mutex);
    return state->pending_path;
  }
  std::vector<std::string> ops(std::string_view label) const {
    auto w = h->window(label);
    return w ? w->ops : std::vector<std::string>{};
  }
  // Scripts handed to the window's page other than the chrome inset, which every finished load on
  // the web app's host sends too.
  std::vector<std::string> bridge_evals(std::string_view label) const {
    auto all = h->evals(label);
    std::erase_if(all, [](const std::string& e) { return e.starts_with(CHROME_INSET_PREFIX); });
    return all;
  }
  // Creates a further window with the application's settings.
  void open_window(const std::string& label) {
    ASSERT_TRUE(app::app_window(a(), label, url(app_url())).has_value()) << label;
  }
  void finish_load(std::string_view label, std::string_view page) {
    ASSERT_TRUE(h->page_load(label, shell::PageLoadKind::Finished, url(page)).has_value());
    h->settle();
  }
  void run_on_main(std::function<void()> task) {
    ASSERT_TRUE(h->on_main(std::move(task)).has_value());
    h->settle();
  }

  std::filesystem::path temp_dir;
  Journal journal;
  app::SetupHooks hooks = journaled(journal);
  std::unique_ptr<headless::Harness> h;
};

}  // namespace app_test
