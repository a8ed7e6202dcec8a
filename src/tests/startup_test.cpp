// Start-up: what run registers and in which order, the configuration thread and its failure,
// the build failure, the setup step's order and its aborting steps, and the run-time handlers
// for window events, run events and second launches.
#include "app_fixture.hpp"

#include "tolvane-auth/src/lib.hpp"

#include <tolvane/macos/pthread.hpp>
#include <tolvane/navigation.hpp>
#include <tolvane/shell/headless/backend.hpp>

#include <pthread.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace app_test {
namespace {

// Plugin names in registration order.
std::vector<std::string> names(const std::vector<shell::Plugin>& plugins) {
  std::vector<std::string> out;
  for (const auto& p : plugins) out.push_back(p.name);
  return out;
}

TEST(Registration, ComponentsThenPluginsInOrder) {
  // The shell's own components come first, then the app's plugins, in exactly this order.
  const std::vector<std::string> expected = {
      shell::single_instance({}).name, shell::deep_link().name, shell::dialog().name,
      shell::updater().name,           shell::opener({}).name,  "tolvane-keyboard",
      "tolvane-auth",                  "tolvane-files",         "tolvane-push",
  };
  EXPECT_EQ(names(app::components_and_plugins()), expected);
}

TEST(StartUrl, IsTheWebAppsChatPage) {
  // The start URL must be https on the app host with the default port, the chat path and no query.
  const auto parsed = tolvane::url::parse(app::start_url());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->scheme, "https");
  EXPECT_EQ(parsed->host, std::string(settings::APP_HOST));
  EXPECT_EQ(parsed->port, std::nullopt);
  EXPECT_EQ(parsed->pathname(), "/chat");
  EXPECT_EQ(parsed->query, std::nullopt);
}

// ------------------------------------------------------------------ the configuration thread

struct ThreadFacts {
  // Thread name as read from inside the builder.
  std::string name;
  // Stack size of the builder's thread, in bytes.
  std::size_t stack = 0;
  // Shows that the builder did not run on the test's thread.
  std::thread::id id;
};

TEST(ConfigThread, RunsTheBuilderOnItsOwnNamedThreadWithAnEightMebibyteStack) {
  ThreadFacts facts;
  const app::ConfigBuilder build = [&](shell::AssetTable assets) -> std::expected<shell::ShellSetup, std::string> {
    // The buffer has room for the longest thread name Linux allows, 15 characters plus the
    // terminating NUL.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    facts.name = name;
    pthread_attr_t attr;
    // pthread_getattr_np reports the attributes the running thread actually has, so the stack size
    // is the one it was created with; the attribute object is destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &facts.stack);
    pthread_attr_destroy(&attr);
    facts.id = std::this_thread::get_id();
    // The real configuration is built from the table passed in, so the asset lookup below shows
    // the table reached the builder.
    auto setup = tolvane_config::build_shell_setup(std::move(assets));
    if (!setup) return std::unexpected(setup.error().message);
    return std::move(*setup);
  };
  auto setup = app::build_setup_on_thread(build, tolvane_config::make_asset_table());
  ASSERT_TRUE(setup.has_value()) << setup.error().message;
  EXPECT_EQ(setup->package.name, "Tolvane");
  // The builder got the asset table handed in.
  EXPECT_TRUE(shell::lookup_asset(setup->assets, "/index.html").has_value());
  EXPECT_EQ(facts.name, app::CONFIG_THREAD_NAME);
  // 8388608 bytes is 8 × 1024 × 1024, the eight mebibytes the test's name requires.
  EXPECT_EQ(facts.stack, std::size_t{8388608});
  EXPECT_NE(facts.id, std::this_thread::get_id());
}

TEST(ConfigThread, ReportsAnErrorOrAnExceptionAsAnAbnormalEnd) {
  // A returned error and a thrown exception both come back as an error with started set and the
  // same message text.
  auto failed = app::build_setup_on_thread(
      [](shell::AssetTable) -> std::expected<shell::ShellSetup, std::string> { return std::unexpected("kaputt"); }, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().started);
  EXPECT_EQ(failed.error().message, "kaputt");

  auto threw = app::build_setup_on_thread(
      [](shell::AssetTable) -> std::expected<shell::ShellSetup, std::string> { throw std::runtime_error("geworfen"); },
      {});
  ASSERT_FALSE(threw.has_value());
  EXPECT_TRUE(threw.error().started);
  // The exception's what() text becomes the message.
  EXPECT_EQ(threw.error().message, "geworfen");
}

// Default start-up dependencies with the builder and the backend swapped; backend is captured by
// value, so each make_backend call builds a fresh headless backend from the same options.
app::StartupDeps deps_with(app::ConfigBuilder build, headless::HeadlessOptions backend = {}) {
  app::StartupDeps deps = app::default_startup_deps();
  deps.build_setup = std::move(build);
  deps.make_backend = [backend] { return std::make_unique<headless::HeadlessBackend>(backend); };
  return deps;
}

TEST(StartupDeathTest, FailedConfigurationWritesOneLineAndExitsWith101) {
  // The threadsafe style runs the death statement in a freshly started run of the test binary,
  // which matters because build_app starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line break inside the error becomes a space, so the message stays one line; the anchored
  // pattern requires exactly that one line and exit code 101.
  EXPECT_EXIT(app::build_app(deps_with([](shell::AssetTable) -> std::expected<shell::ShellSetup, std::string> {
                return std::unexpected("Muster\nungültig");
              })),
              ::testing::ExitedWithCode(101), "^Start-Konfiguration konnte nicht erstellt werden: Muster ungültig\n$");
  // A thrown exception takes the same path; its text depends on the library, so only a non-empty
  // single line is required.
  EXPECT_EXIT(app::build_app(deps_with([](shell::AssetTable) -> std::expected<shell::ShellSetup, std::string> {
                throw std::bad_alloc();
              })),
              ::testing::ExitedWithCode(101), "^Start-Konfiguration konnte nicht erstellt werden: [^\n]+\n$");
}

TEST(StartupDeathTest, FailedBuildStopsWithTheFatalMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  headless::HeadlessOptions backend;
  // Makes the backend's single-instance setup fail, so configuration succeeds and the build itself
  // fails.
  backend.single_instance_error = "Sperre belegt";
  const auto real = app::default_startup_deps().build_setup;
  // The fatal message carries the backend's error text on the same line after its prefix.
  EXPECT_DEATH(app::build_app(deps_with(real, backend)), "^Tolvane-App konnte nicht starten: [^\n]*Sperre belegt\n");
}

// ------------------------------------------------------------------ the setup step

class Setup : public AppFixture {};

// Wraps the original hooks to record what already exists at each step, then checks the journal
// order, what each wrapper saw and the final state.
TEST_F(Setup, RunsItsStepsInOrder) {
  // A leftover downloads folder with a nested file, to see at which step it is removed.
  const auto downloads = temp_dir / "tolvane-downloads";
  std::filesystem::create_directories(downloads / "sub");
  std::ofstream(downloads / "sub" / "file.bin") << "data";

  std::vector<std::string> seen;
  // A copy of the default hooks, so each wrapper calls the original instead of itself.
  auto base = hooks;
  hooks.build_menu = [&, f = base.build_menu](const shell::App& a) {
    // The plugins were set up while the application was built; step 1 came first; the dock
    // menu is made on the event loop's thread.
    seen.push_back(a.state<tolvane_auth::PendingCallback>() ? "pending callback" : "no pending callback");
    seen.push_back(a.state<app::desktop::NavState>() ? "nav state" : "no nav state");
    // pthread_main_np returns 1 only on the process's main thread.
    seen.push_back(pthread_main_np() == 1 ? "main thread" : "other thread");
    return f(a);
  };
  hooks.build_tray = [&, f = base.build_tray](const shell::App& a) {
    seen.push_back(std::filesystem::exists(downloads) ? "downloads kept" : "downloads gone");
    return f(a);
  };
  hooks.app_window = [&, f = base.app_window](const shell::App& a, std::string label, const tolvane::url::Url& u) {
    seen.push_back(std::filesystem::exists(downloads) ? "downloads kept" : "downloads gone");
    return f(a, std::move(label), u);
  };
  ASSERT_TRUE(start());
  h->settle();

  // The update check is filtered out because it runs in the background and can land anywhere in
  // the journal; the rest is strictly ordered, with the main window opened at the start URL before
  // the ticker starts.
  EXPECT_EQ(journal.without("check_for_update"),
            (std::vector<std::string>{"build_menu", "set_app_menu", "install_dock", "build_tray",
                                      "app_window main " + app::start_url(), "start_ticker"}));
  // The folder still exists when the tray is built and is gone by the time the main window is
  // made, so its removal falls between those two steps.
  EXPECT_EQ(seen, (std::vector<std::string>{"pending callback", "nav state", "main thread", "downloads kept", "downloads gone"}));
  // The start-up update check runs once, quietly, in the background.
  const auto entries = journal.entries();
  // Exactly one quiet check at start-up and no interactive one.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "check_for_update quiet"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "check_for_update interactive"), 0);

  EXPECT_FALSE(std::filesystem::exists(downloads));
  EXPECT_EQ(h->labels(), std::vector<std::string>{"main"});
  // No page has finished loading yet, so nothing is marked loaded and no path is stored.
  EXPECT_FALSE(nav()->loaded);
  EXPECT_EQ(pending_path(), std::nullopt);
  EXPECT_EQ(h->fatal_message(), std::nullopt);
  EXPECT_TRUE(h->running());
}

TEST_F(Setup, WithoutLeftoversStartsTheSame) {
  ASSERT_TRUE(start());
  EXPECT_EQ(h->labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(h->fatal_message(), std::nullopt);
}

TEST_F(Setup, MenuAndDockChoicesReachTheDispatcher) {
  std::function<void(std::string)> dock_action;
  // Captures the callback the app hands to the dock so the test can pick a dock item itself.
  hooks.install_dock = [&](std::function<void(std::string)> on_action) { dock_action = std::move(on_action); };
  ASSERT_TRUE(start());
  ASSERT_TRUE(static_cast<bool>(dock_action));
  finish_load("main", app_url("/chat"));
  // A dock choice goes through the same dispatcher as the menu: after the load, "new_chat" scripts
  // main to /chat.
  run_on_main([&] { dock_action("new_chat"); });
  EXPECT_EQ(bridge_evals("main"), std::vector<std::string>{tolvane_navigation::app_page_script("/chat").value()});

  ASSERT_TRUE(h->close_requested("main").has_value());
  ASSERT_FALSE(h->window("main")->visible);
  // The show_window menu item brings the hidden main window back.
  ASSERT_TRUE(h->menu("show_window").has_value());
  h->settle();
  EXPECT_TRUE(h->window("main")->visible);
  ASSERT_TRUE(h->menu("quit").has_value());
  // The quit item ends the app with exit code 0.
  EXPECT_EQ(h->wait_exit(), 0);
}

struct AbortCase {
  const char* name;
  const char* failing;                    // the step that fails
  std::vector<std::string> ran;           // the journal up to and including it
  // Whether left.txt is gone afterwards.
  bool downloads_removed;
};

void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

class SetupAborts : public AppFixture, public ::testing::WithParamInterface<AbortCase> {};

// Each case replaces one step with a hook that logs itself and fails; start() still returns, and
// the failure ends the app with code 1 and a fatal message.
TEST_P(SetupAborts, LaterStepsDoNotRun) {
  const AbortCase& c = GetParam();
  const auto downloads = temp_dir / "tolvane-downloads";
  std::filesystem::create_directories(downloads);
  std::ofstream(downloads / "left.txt") << "x";

  const std::string failing = c.failing;
  if (failing == "build_menu") {
    hooks.build_menu = [this](const shell::App&) -> shell::Result<app::shell::Menu> {
      journal.add("build_menu");
      return shell::fail("Menü kaputt");
    };
  } else if (failing == "set_app_menu") {
    hooks.set_app_menu = [this](const shell::App&, app::shell::Menu) -> shell::Result<void> {
      journal.add("set_app_menu");
      return shell::fail("Menü kaputt");
    };
  } else if (failing == "build_tray") {
    hooks.build_tray = [this](const shell::App&) -> shell::Result<void> {
      journal.add("build_tray");
      return shell::fail("Tray kaputt");
    };
  } else {
    hooks.app_window = [this](const shell::App&, std::string label, const tolvane::url::Url&) -> shell::Result<shell::Window> {
      journal.add("app_window " + label);
      return shell::fail("Fenster kaputt");
    };
  }
  ASSERT_TRUE(start());
  EXPECT_EQ(h->wait_exit(), 1);
  ASSERT_TRUE(h->fatal_message().has_value());
  // Every failing hook's text contains "kaputt", so this shows the fatal message carries the
  // step's error.
  EXPECT_NE(h->fatal_message()->find("kaputt"), std::string::npos) << *h->fatal_message();
  // The journal stops at the failing step: nothing after it runs.
  EXPECT_EQ(journal.without("check_for_update"), c.ran);
  // No window exists, even when the failure was in making the main window.
  EXPECT_TRUE(h->labels().empty());
  // Leftovers are removed only in the app_window case, matching the order above, where removal
  // falls after the tray and before the main window.
  EXPECT_EQ(std::filesystem::exists(downloads / "left.txt"), !c.downloads_removed);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetupAborts,
    ::testing::Values(AbortCase{"menu", "build_menu", {"build_menu"}, false},
                      AbortCase{"install", "set_app_menu", {"build_menu", "set_app_menu"}, false},
                      AbortCase{"tray", "build_tray", {"build_menu", "set_app_menu", "install_dock", "build_tray"}, false},
                      AbortCase{"window",
                                "app_window",
                                {"build_menu", "set_app_menu", "install_dock", "build_tray", "app_window main"},
                                true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ------------------------------------------------------------------ run-time handlers

class Handlers : public AppFixture {};

// Closing main is refused and only hides it, closing a tab is allowed and removes it, and
// destroying any window, main included, is journaled once.
TEST_F(Handlers, ClosingMainHidesItWhileTabsReallyClose) {
  ASSERT_TRUE(start());
  open_window("tab-1");
  auto closed = h->close_requested("main");
  ASSERT_TRUE(closed.has_value());
  // false means the close was prevented.
  EXPECT_FALSE(*closed);
  ASSERT_TRUE(h->window("main").has_value());
  EXPECT_FALSE(h->window("main")->visible);

  closed = h->close_requested("tab-1");
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(*closed);
  h->settle();
  EXPECT_EQ(h->labels(), std::vector<std::string>{"main"});

  // Every destroyed window is reported, the main window too.
  ASSERT_TRUE(h->destroyed("main").has_value());
  h->settle();
  const auto entries = journal.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "window_destroyed tab-1"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "window_destroyed main"), 1);
  // Destroying main does not end the app.
  EXPECT_TRUE(h->running());
}

TEST_F(Handlers, ReopenFocusesTheActiveWindowOtherRunEventsDoNot) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(h->close_requested("main").has_value());
  // A Ready run event leaves the hidden main hidden.
  ASSERT_TRUE(h->run_event({.kind = shell::RunEventKind::Ready, .has_visible_windows = false, .exit_code = {}}));
  h->settle();
  EXPECT_FALSE(h->window("main")->visible);
  // The reopen event's visible-windows flag is not consulted.
  ASSERT_TRUE(h->run_event({.kind = shell::RunEventKind::Reopen, .has_visible_windows = true, .exit_code = {}}));
  h->settle();
  const auto main = h->window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  const std::vector<std::string> raise = {"unminimize", "show", "set_focus"};
  // The last three ops of main form a raise, as in the other raise checks.
  EXPECT_TRUE(std::equal(raise.rbegin(), raise.rend(), main->ops.rbegin()));
}

TEST_F(Handlers, SecondLaunchOnlyFocuses) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(h->close_requested("main").has_value());
  // Arguments that look like a flag, a path and an open link are ignored: no script, stored path,
  // opened URL or new window follows, only the focus.
  ASSERT_TRUE(h->second_launch({"--settings", "/settings", "open?path=/x"}, "/home").has_value());
  h->settle();
  const auto main = h->window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_TRUE(main->evals.empty());
  EXPECT_EQ(pending_path(), std::nullopt);
  EXPECT_TRUE(h->opened_urls().empty());
  EXPECT_EQ(h->labels(), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace app_test
