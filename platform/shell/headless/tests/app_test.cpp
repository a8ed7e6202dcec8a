// The application core on the headless backend: building, the setup hook, main-thread
// dispatch, managed state, windows from any thread, and the events the backend reports.
#include "support.hpp"

#include <tolvane/shell/headless/backend.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolvane::shell::testing {
namespace {

// ---------------------------------------------------------------- building

struct Journal {
  // The mutex is needed because handlers add lines on the main thread while the test reads from
  // its own thread.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The plugin records its name and the dump of its settings, then returns the given outcome;
// journal is captured by reference and must outlive the build.
Plugin recording_plugin(Journal& journal, std::string name, Result<void> outcome = {}) {
  return PluginBuilder(name)
      .setup([&journal, name, outcome](App&, const Json& settings) -> Result<void> {
        journal.add(name + " " + settings.dump());
        return outcome;
      })
      .build();
}

// A plugin without settings sees null, a plugin without a setup step records nothing, and settings
// for a name that is not a plugin ("unused") are ignored.
TEST(Build, PluginsSetUpInRegistrationOrderWithTheirSettingsBeforeTheSetupHook) {
  Journal journal;
  Builder builder;
  builder.plugin(recording_plugin(journal, "first"))
      .plugin(PluginBuilder("no-setup").build())
      .plugin(recording_plugin(journal, "second"))
      .plugin(recording_plugin(journal, "third"))
      .setup([&](App&) -> Result<void> {
        journal.add("setup hook");
        return {};
      });
  auto h = start(builder, test_setup({{"second", Json{{"x", 1}}}, {"unused", true}}));
  ASSERT_TRUE(h);
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"first null", "second {\"x\":1}", "third null", "setup hook"}));
}

// Setup stops at the failing plugin: "later" and the setup hook never run, and the error carries
// both the quoted name and the cause.
TEST(Build, AFailingPluginSetupFailsTheBuildNamingThePlugin) {
  Journal journal;
  Builder builder;
  builder.plugin(recording_plugin(journal, "first"))
      .plugin(recording_plugin(journal, "broken", fail("no disk")))
      .plugin(recording_plugin(journal, "later"))
      .setup([&](App&) -> Result<void> {
        journal.add("setup hook");
        return {};
      });
  auto started = Harness::start(builder, test_setup());
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("\"broken\""), std::string::npos) << started.error().message;
  EXPECT_NE(started.error().message.find("no disk"), std::string::npos) << started.error().message;
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"first null", "broken null"}));
}

TEST(Build, RefusesPluginListsThatCannotBeAddressed) {
  struct Case {
    const char* name;
    std::vector<std::string> plugins;
    const char* error_part;
  };
  // Each case must fail to start, with an error containing error_part.
  const Case cases[] = {
      {"duplicate", {"a", "b", "a"}, "registered twice"},
      {"reserved", {"window"}, "window component"},
      {"unnamed", {""}, "no name"},
  };
  for (const auto& c : cases) {
    Builder builder;
    for (const auto& name : c.plugins) builder.plugin(PluginBuilder(name).build());
    auto started = Harness::start(builder, test_setup());
    ASSERT_FALSE(started) << c.name;
    EXPECT_NE(started.error().message.find(c.error_part), std::string::npos) << c.name << ": " << started.error().message;
  }
}

// settle is needed because the Ready event reaches the run handler on the loop thread after start
// returns.
TEST(SetupHook, RunsOnceOnTheMainThreadBeforeTheReadyEvent) {
  std::atomic<int> runs{0};
  std::atomic<bool> on_main{false};
  Journal journal;
  Builder builder;
  builder.setup([&](App& app) -> Result<void> {
    ++runs;
    on_main = app.is_main_thread();
    journal.add("setup");
    return {};
  });
  HarnessOptions options;
  options.run_handler = [&](App&, const RunEvent& e) {
    if (e.kind == RunEventKind::Ready) journal.add("ready");
  };
  auto h = start(builder, test_setup(), options);
  ASSERT_TRUE(h);
  h->settle();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(on_main.load());
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"setup", "ready"}));
}

// Start itself succeeds; the failure shows as exit code 1 and a fatal message, and Ready is never
// delivered.
TEST(SetupHook, AFailureIsAFatalStopNamingTheError) {
  std::atomic<bool> ready{false};
  Builder builder;
  builder.setup([](App&) -> Result<void> { return fail("menu could not be built"); });
  HarnessOptions options;
  options.run_handler = [&](App&, const RunEvent& e) {
    if (e.kind == RunEventKind::Ready) ready = true;
  };
  auto h = start(builder, test_setup(), options);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->wait_exit(), 1);
  auto message = h->fatal_message();
  ASSERT_TRUE(message);
  EXPECT_NE(message->find("setup step failed"), std::string::npos) << *message;
  EXPECT_NE(message->find("menu could not be built"), std::string::npos) << *message;
  EXPECT_FALSE(ready.load());
}

// ---------------------------------------------------------------- dispatch

TEST(Dispatch, RunsAtOnceOnTheMainThread) {
  auto h = start(Builder());
  ASSERT_TRUE(h);
  bool ran_inside = false;
  ASSERT_TRUE(h->on_main([&] {
    bool ran = false;
    EXPECT_TRUE(h->app().run_on_main_thread([&] { ran = true; }));
    ran_inside = ran;  // already ran when the call returned
  }));
  EXPECT_TRUE(ran_inside);
}

// From a spawned worker the closure is posted and runs on the main thread. After stop the post is
// refused and the closure never runs.
TEST(Dispatch, PostsFromOtherThreadsAndFailsOnceTheLoopHasEnded) {
  auto h = start(Builder());
  ASSERT_TRUE(h);
  App app = h->app();
  std::promise<bool> ran_on_main;
  std::promise<bool> posted;
  ASSERT_TRUE(app.spawn([&, app] {
    posted.set_value(app.run_on_main_thread([&, app] { ran_on_main.set_value(app.is_main_thread()); }).has_value());
  }));
  auto p = posted.get_future();
  auto r = ran_on_main.get_future();
  ASSERT_TRUE(ready(p));
  EXPECT_TRUE(p.get());
  ASSERT_TRUE(ready(r));
  EXPECT_TRUE(r.get());

  h->stop();
  bool ran_late = false;
  EXPECT_FALSE(app.run_on_main_thread([&] { ran_late = true; }));
  EXPECT_FALSE(ran_late);
}

// ---------------------------------------------------------------- managed state

struct Counter {
  int value = 0;
};

// Eight threads race to manage a Counter; exactly one succeeds. A later manage fails and the
// stored pointer stays the same, and an unmanaged type gives nullptr.
TEST(ManagedState, OneValuePerTypeAndAbsenceIsAnAnswer) {
  auto h = start(Builder());
  ASSERT_TRUE(h);
  App app = h->app();
  EXPECT_EQ(app.state<Counter>(), nullptr);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([app, i, &winners] {
      if (app.manage(std::make_shared<Counter>(Counter{i}))) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  auto counter = app.state<Counter>();
  ASSERT_NE(counter, nullptr);
  EXPECT_FALSE(app.manage(std::make_shared<Counter>()));
  EXPECT_EQ(app.state<Counter>(), counter);
  EXPECT_EQ(app.state<std::string>(), nullptr);
}

// ---------------------------------------------------------------- windows

TEST(Windows, BuiltFromAWorkerWithTheirSettings) {
  auto h = start(Builder());
  ASSERT_TRUE(h);
  App app = h->app();
  std::promise<Result<Window>> built;
  app.spawn([&, app] {
    built.set_value(WindowBuilder(app, "main", parse_url(kPage))
                        .title("Tolvane")
                        .user_agent("agent")
                        .inner_size(1280, 860)
                        .min_inner_size(900, 600)
                        .center()
                        .title_bar_style(TitleBarStyle::Overlay)
                        .hidden_title(true)
                        .tabbing_identifier("group")
                        .initialization_script_for_main_only("1;")
                        .build());
  });
  auto f = built.get_future();
  ASSERT_TRUE(ready(f));
  auto window = f.get();
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_EQ(window->label(), "main");

  auto state = h->window("main");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->title, "Tolvane");
  EXPECT_EQ(state->url, parse_url(kPage));
  EXPECT_TRUE(state->visible);
  const auto& s = state->settings;
  EXPECT_EQ(s.user_agent, "agent");
  EXPECT_EQ(s.inner_size, (Size{1280, 860}));
  EXPECT_EQ(s.min_inner_size, (Size{900, 600}));
  EXPECT_TRUE(s.center);
  EXPECT_EQ(s.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(s.hidden_title);
  EXPECT_EQ(s.tabbing_identifier, "group");
  ASSERT_EQ(s.init_scripts.size(), 1u);
  EXPECT_EQ(s.init_scripts[0].source, "1;");
  EXPECT_TRUE(s.init_scripts[0].main_frame_only);
}

TEST(Windows, ALabelInUseOrMalformedIsRefused) {
  auto h = start(Builder());
  ASSERT_TRUE(h);
  ASSERT_TRUE(open_window(h->app(), "main"));
  auto again = open_window(h->app(), "main");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("already exists"), std::string::npos);
  // An empty label, a label with a space and one with a quote are refused, so only "main" remains.
  for (const char* label : {"", "two words", "ta\"b"}) {
    EXPECT_FALSE(open_window(h->app(), label)) << label;
  }
  EXPECT_EQ(h->labels(), (std::vector<std::string>{"main"}));
}

TEST(Windows, OperationsFromManyWorkersReachTheWindow) {
  auto h = start(Builder());
  ASSERT_TRUE(h);
  App app = h->app();
  ASSERT_TRUE(open_window(app, "main"));
  ASSERT_TRUE(open_window(app, "tab-1"));
  std::atomic<int> failures{0};
  // Odd i uses "main" and even i uses "tab-1", so each gets 32 evals; settle waits for all workers
  // to finish.
  for (int i = 0; i < 64; ++i) {
    app.spawn([app, i, &failures] {
      auto w = app.get_webview_window(i % 2 ? "main" : "tab-1");
      if (!w) {
        ++failures;
        return;
      }
      if (!w->set_title("t" + std::to_string(i)) || !w->eval("x" + std::to_string(i)) || !w->is_visible()) ++failures;
    });
  }
  h->settle();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(h->evals("main").size() + h->evals("tab-1").size(), 64u);

  auto main = app.get_webview_window("main");
  auto tab = app.get_webview_window("tab-1");
  ASSERT_TRUE(main && tab);
  EXPECT_TRUE(main->hide());
  EXPECT_EQ(main->is_visible(), false);
  EXPECT_TRUE(main->show());
  EXPECT_TRUE(main->minimize());
  EXPECT_EQ(main->is_minimized(), true);
  EXPECT_TRUE(main->unminimize());
  EXPECT_TRUE(main->set_focus());
  EXPECT_EQ(main->is_focused(), true);
  EXPECT_TRUE(tab->set_focus());  // focus moves: one window at a time
  EXPECT_EQ(main->is_focused(), false);
  EXPECT_EQ(tab->is_focused(), true);
  // As on the desktop, focusing a hidden window shows it, unless the form keeps it hidden.
  EXPECT_TRUE(main->hide());
  EXPECT_TRUE(main->set_focus(HiddenWindow::KeepHidden));
  EXPECT_EQ(main->is_visible(), false);
  EXPECT_EQ(main->is_focused(), false);
  EXPECT_EQ(tab->is_focused(), true);
  EXPECT_TRUE(main->minimize());
  EXPECT_TRUE(main->set_focus());
  EXPECT_EQ(main->is_visible(), true);
  EXPECT_EQ(main->is_minimized(), false);
  EXPECT_EQ(main->is_focused(), true);
  EXPECT_TRUE(main->set_title("Neu"));
  EXPECT_EQ(main->title(), "Neu");
  EXPECT_EQ(main->url(), parse_url(kPage));
  auto ops = h->window("main")->ops;
  // Only the last ten operations are checked, because opening the window records earlier ones.
  ASSERT_GE(ops.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(ops.end() - 10, ops.end()),
            (std::vector<std::string>{"hide", "show", "minimize", "unminimize", "set_focus", "hide",
                                      "set_focus_keep_hidden", "minimize", "set_focus", "set_title"}));
  EXPECT_EQ(app.webview_windows().size(), 2u);
}

// The Window handle outlives its window; every call through it then fails.
TEST(Windows, OperationsOnAGoneWindowFail) {
  auto h = start(Builder());
  ASSERT_TRUE(h);
  auto w = open_window(h->app(), "tab-1");
  ASSERT_TRUE(w);
  ASSERT_TRUE(h->destroyed("tab-1"));
  EXPECT_FALSE(h->app().get_webview_window("tab-1"));
  EXPECT_FALSE(w->is_focused());
  EXPECT_FALSE(w->show());
  EXPECT_FALSE(w->eval("1"));
}

// Callers waiting for the main thread get an answer when the loop ends under them.
TEST(Windows, WaitingCallersAreReleasedWhenTheLoopEnds) {
  auto h = start(Builder());
  ASSERT_TRUE(h);
  App app = h->app();
  ASSERT_TRUE(open_window(app, "main"));
  auto main = app.get_webview_window("main");
  ASSERT_TRUE(main);
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> callers;
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::async(std::launch::async, [&, w = *main] {
      while (!stop.load()) (void)w.is_visible();
    }));
  }
  // The pause lets the callers get into their loop before the loop is stopped under them.
  std::this_thread::sleep_for(20ms);
  h->stop();
  stop = true;
  for (auto& c : callers) EXPECT_EQ(c.wait_for(kLimit), std::future_status::ready);
  auto after = main->is_visible();
  ASSERT_FALSE(after);
  // A call after stop fails with the harness's kEnded text.
  EXPECT_EQ(after.error().message, "the event loop has ended");
}

// ---------------------------------------------------------------- events

TEST(Events, WindowEventsReachEveryHandlerInOrderAndAPreventedCloseKeepsTheWindow) {
  Journal journal;
  Builder builder;
  auto kind_name = [](WindowEventKind k) {
    switch (k) {
      case WindowEventKind::CloseRequested:
        return "close";
      case WindowEventKind::Destroyed:
        return "destroyed";
      default:
        return "other";
    }
  };
  builder
      .on_window_event([&](const Window& w, const WindowEvent& e) {
        // Focus events are skipped because opening the windows produces them and they would
        // disturb the expected order.
        if (e.kind() == WindowEventKind::Focused || e.kind() == WindowEventKind::Unfocused) return;
        journal.add(std::string("1 ") + w.label() + " " + kind_name(e.kind()));
        if (e.kind() == WindowEventKind::CloseRequested && w.label() == "main") e.prevent_close();
      })
      .on_window_event([&](const Window& w, const WindowEvent& e) {
        if (e.kind() == WindowEventKind::Focused || e.kind() == WindowEventKind::Unfocused) return;
        journal.add(std::string("2 ") + w.label() + " " + kind_name(e.kind()) +
                    (e.close_prevented() ? " prevented" : ""));
      });
  auto h = start(builder);
  ASSERT_TRUE(h);
  ASSERT_TRUE(open_window(h->app(), "main"));
  ASSERT_TRUE(open_window(h->app(), "tab-1"));

  // The first handler prevents closing main, and the second still runs and sees the flag. tab-1
  // closes, and its Destroyed event reaches both handlers.
  EXPECT_EQ(h->close_requested("main"), false);
  EXPECT_TRUE(h->window("main"));
  EXPECT_EQ(h->close_requested("tab-1"), true);
  EXPECT_FALSE(h->window("tab-1"));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"1 main close", "2 main close prevented", "1 tab-1 close",
                                                     "2 tab-1 close", "1 tab-1 destroyed", "2 tab-1 destroyed"}));

  // Window::close goes the same way as the close button.
  auto main = h->app().get_webview_window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->close());
  h->settle();
  // The same handler prevents this close, so main stays.
  EXPECT_TRUE(h->window("main"));
}

TEST(Events, MenuAndRunEventsReachTheirHandlers) {
  Journal journal;
  Builder builder;
  builder.setup([&](App& app) -> Result<void> {
    app.on_menu_event([&](App&, const MenuEvent& e) { journal.add("a " + e.id); });
    app.on_menu_event([&](App&, const MenuEvent& e) { journal.add("b " + e.id); });
    return {};
  });
  HarnessOptions options;
  options.run_handler = [&](App&, const RunEvent& e) {
    if (e.kind == RunEventKind::Reopen) journal.add(std::string("reopen ") + (e.has_visible_windows ? "1" : "0"));
  };
  auto h = start(builder, test_setup(), options);
  ASSERT_TRUE(h);
  // Menu handlers run in registration order, and the Reopen event reaches the run handler with its
  // visible-windows flag.
  ASSERT_TRUE(h->menu("quit"));
  ASSERT_TRUE(h->run_event(RunEvent{RunEventKind::Reopen, true, std::nullopt}));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"a quit", "b quit", "reopen 1"}));
}

// A handler's failure stays inside the shell: later handlers still run, the loop goes on.
TEST(Events, AThrowingHandlerDoesNotStopTheOthers) {
  Journal journal;
  Builder builder;
  builder.on_window_event([](const Window&, const WindowEvent&) { throw std::runtime_error("window handler"); })
      .on_window_event([&](const Window& w, const WindowEvent& e) {
        if (e.kind() == WindowEventKind::CloseRequested) journal.add("close " + w.label());
      })
      .setup([&](App& app) -> Result<void> {
        app.on_menu_event([](App&, const MenuEvent&) { throw std::runtime_error("menu handler"); });
        app.on_menu_event([&](App&, const MenuEvent& e) { journal.add("menu " + e.id); });
        return {};
      });
  auto h = start(builder);
  ASSERT_TRUE(h);
  ASSERT_TRUE(open_window(h->app(), "main"));
  ASSERT_TRUE(h->menu("help"));
  EXPECT_EQ(h->close_requested("main"), true);
  // The loop survives both throws, and only the lines from the second handlers are recorded.
  EXPECT_TRUE(h->running());
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"menu help", "close main"}));
}

// ---------------------------------------------------------------- exit, restart, temp dir

TEST(Lifecycle, ExitAndRestartFromAWorker) {
  {
    auto h = start(Builder());
    ASSERT_TRUE(h);
    App app = h->app();
    app.spawn([app] { app.exit(3); });
    EXPECT_EQ(h->wait_exit(), 3);
    EXPECT_FALSE(h->backend().restart_requested());
  }
  {
    auto h = start(Builder());
    ASSERT_TRUE(h);
    App app = h->app();
    app.spawn([app] { app.restart(); });
    EXPECT_EQ(h->wait_exit(), 0);
    EXPECT_TRUE(h->backend().restart_requested());
  }
}

TEST(Lifecycle, TempDirComesFromTheBackend) {
  // The temp_dir set in the backend options is what the app reports.
  HarnessOptions options;
  options.backend.temp_dir = "/tmp/shell-test-temp";
  auto h = start(Builder(), test_setup(), options);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->app().temp_dir(), std::filesystem::path("/tmp/shell-test-temp"));
}

TEST(Lifecycle, RunEndsTheProcessWithTheLoopsExitCode) {
  // The threadsafe style is used because the child process starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Builder builder;
        builder.setup([](App& app) -> Result<void> {
          // run never returns: the process exits with the loop's code 7, so _Exit(99) is reached
          // only if run returns.
          app.exit(7);
          return {};
        });
        auto built = builder.build(test_setup(), make_default_backend());
        if (built) built->run([](App&, const RunEvent&) {});
        std::_Exit(99);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(Lifecycle, TheDefaultBackendOfThisLibraryIsHeadless) {
  auto backend = make_default_backend();
  EXPECT_NE(dynamic_cast<headless::HeadlessBackend*>(backend.get()), nullptr);
}

}  // namespace
}  // namespace tolvane::shell::testing
