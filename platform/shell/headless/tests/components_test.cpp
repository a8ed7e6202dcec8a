// The shell's components on the headless backend: single-instance guard, deep links, message
// dialogs, update service settings and URL opener.
#include "support.hpp"

#include <tolvane/shell/launch_links.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace tolvane::shell::testing {
namespace {

const Json kSchemes = {{"desktop", {{"schemes", {"tolvane"}}}}};

// An absent list and an empty list both give an empty vector here, which is why the launch test
// checks `has_value()` on its own as well.
std::vector<std::string> hrefs(const std::optional<std::vector<url::Url>>& urls) {
  std::vector<std::string> out;
  if (urls) {
    for (const auto& u : *urls) out.push_back(u.href());
  }
  return out;
}

// ---------------------------------------------------------------- deep links

std::vector<std::string> numbered_links(std::size_t count) {
  // Links that differ only in their path, /n0, /n1 and so on. A run of count + 1 can then be
  // compared with the first count to see which links were kept.
  std::vector<std::string> links;
  for (std::size_t i = 0; i < count; ++i) links.push_back("tolvane://open?path=/n" + std::to_string(i));
  return links;
}

TEST(DeepLink, CurrentURLsAreTheLaunchArgumentsOfTheConfiguredSchemes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // empty: no list at all
  };
  // In "not a URL", "tolvane:" is kept as a link while the bare word "tolvane" is dropped. In the
  // limits cases, a link longer than MAX_LINK_BYTES or containing a line break is dropped, and
  // only the first MAX_LAUNCH_LINKS links are kept.
  const Case cases[] = {
      {"none", {}, {}},
      {"flags and other schemes only", {"--minimized", "https://pages.shell-test.example/", "mailto:a@b.example"}, {}},
      {"two links among others",
       {"--flag", "tolvane://open?path=/settings", "https://x.example/", "TOLVANE://help"},
       {"tolvane://open?path=/settings", "tolvane://help"}},
      {"not a URL", {"tolvane:", "tolvane"}, {"tolvane:"}},
      // The limits of a launch, as for one handed over: the rest are left out (and named).
      {"one link too many", numbered_links(MAX_LAUNCH_LINKS + 1), numbered_links(MAX_LAUNCH_LINKS)},
      {"too long or with a line break",
       {"tolvane://help?x=" + std::string(MAX_LINK_BYTES, 'x'), "tolvane://open?path=/a\nb", "tolvane://help"},
       {"tolvane://help"}},
  };
  // Each case starts its own harness, because launch arguments are handed to the backend when the
  // harness starts.
  for (const auto& c : cases) {
    HarnessOptions options;
    options.backend.launch_args = c.args;
    auto h = start(Builder().plugin(deep_link()), test_setup({{"deep-link", kSchemes}}), options);
    ASSERT_TRUE(h) << c.name;
    // The outer result fails only when the deep-link plugin is absent. The inner optional tells
    // "no links" apart from a list.
    auto current = deep_link_current(h->app());
    ASSERT_TRUE(current) << c.name;
    EXPECT_EQ(current->has_value(), !c.expected.empty()) << c.name;
    EXPECT_EQ(hrefs(*current), c.expected) << c.name;
  }
}

// Without the deep-link plugin, asking for the current links is an error. Settings of the wrong
// shape fail the whole start, with a message naming the "deep-link" section.
TEST(DeepLink, WithoutTheReceiverOrWithBadSettings) {
  auto h = start(Builder());
  ASSERT_TRUE(h);
  EXPECT_FALSE(deep_link_current(h->app()));

  // Three bad shapes: settings that are not an object, a scheme that is not a string, and
  // "desktop" that is not an object.
  for (const Json& bad : {Json("tolvane"), Json{{"desktop", {{"schemes", {1}}}}}, Json{{"desktop", 3}}}) {
    auto started = Harness::start(Builder().plugin(deep_link()), test_setup({{"deep-link", bad}}));
    ASSERT_FALSE(started) << bad.dump();
    EXPECT_NE(started.error().message.find("\"deep-link\""), std::string::npos) << started.error().message;
  }
}

// Collects listener payloads under a mutex. `get` returns a copy taken under the lock, so the test
// never reads the vector while a listener appends to it.
struct Payloads {
  std::mutex mu;
  std::vector<std::string> seen;
  // The tag is prepended to each payload, so the expected list shows which listener saw it and in
  // what order.
  std::function<void(const std::string&)> listener(std::string tag) {
    return [this, tag](const std::string& p) {
      std::lock_guard lock(mu);
      seen.push_back(tag + p);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Every listener receives the same payload: one JSON array of just the matching links, in their
// arrival order. A batch with no matching link sends no event at all, which is why only two
// entries are expected.
TEST(DeepLink, LaterURLsArriveAsOneEventWithAJSONList) {
  Payloads payloads;
  Builder builder;
  builder.plugin(deep_link()).setup([&](App& app) -> Result<void> {
    on_deep_link_open(app, payloads.listener("a:"));
    on_deep_link_open(app, payloads.listener("b:"));
    return {};
  });
  auto h = start(builder, test_setup({{"deep-link", kSchemes}}));
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->deep_link({"tolvane://open?path=/a", "https://x.example/", "tolvane://help"}));
  ASSERT_TRUE(h->deep_link({"https://x.example/"}));  // none of its schemes: no event
  const std::string list = R"(["tolvane://open?path=/a","tolvane://help"])";
  EXPECT_EQ(payloads.get(), (std::vector<std::string>{"a:" + list, "b:" + list}));
}

// ---------------------------------------------------------------- single instance

// Records what a later launch delivers and on which thread.
struct LaunchJournal {
  // Lock for `lines` and for `main_thread`, which the setup step writes while launches may be
  // noted from the guard's thread.
  std::mutex mu;
  std::vector<std::string> lines;
  std::thread::id main_thread;
  void note(std::string line) {
    std::lock_guard lock(mu);
    // Each line records whether it was delivered on the thread that ran the setup step. Before
    // setup has run, `main_thread` is a default id, so every line would read " (other)".
    lines.push_back(std::move(line) + (std::this_thread::get_id() == main_thread ? " (main)" : " (other)"));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
  // The single-instance handler writes "second <argument count> <working directory>", plus "
  // alive" while the app is alive. With `subscribe` false, links have no listener.
  Builder builder(bool subscribe = true) {
    Builder b;
    b.plugin(single_instance([this](App& app, const std::vector<std::string>& args, const std::string& cwd) {
       note("second " + std::to_string(args.size()) + " " + cwd + (app.alive() ? " alive" : ""));
     }))
        .plugin(deep_link())
        .setup([this, subscribe](App& app) -> Result<void> {
          {
            std::lock_guard lock(mu);
            main_thread = std::this_thread::get_id();
          }
          if (subscribe) on_deep_link_open(app, [this](const std::string& p) { note("links " + p); });
          return {};
        });
    return b;
  }
};

// A launch that carries a link is that link's arrival; only a launch without one is a second
// launch for the handler (which brings the application forward).
TEST(SingleInstance, ALaunchReachesTheReceiverOrTheHandlerOnTheMainThread) {
  LaunchJournal journal;
  auto h = start(journal.builder(), test_setup({{"deep-link", kSchemes}}));
  ASSERT_TRUE(h);
  // The identifier the guard registers comes from the test setup.
  EXPECT_EQ(h->backend().single_instance_identifier(), "example.shell.test");

  // The guard hands launches over on a thread of its own, as on GTK.
  ASSERT_TRUE(h->second_launch({"tolvane://open?path=/x"}, "/home"));
  // A launch without links goes to the handler. The one before it carries a link, so it reaches
  // only the link listener. `settle` lets both hand-overs reach the main thread before the journal
  // is read.
  ASSERT_TRUE(h->second_launch({}, "/"));
  h->settle();
  EXPECT_EQ(journal.get(), (std::vector<std::string>{R"(links ["tolvane://open?path=/x"] (main))",
                                                     "second 0 / alive (main)"}));
}

TEST(SingleInstance, ALaunchTakenBeforeTheSetupStepWaitsForIt) {
  // The guard listens from the build on; the setup step subscribes to the links later.
  LaunchJournal journal;
  // Stays empty unless `before_loop` ran. True means the guard accepted the launch before the
  // setup step had subscribed.
  std::optional<bool> taken;
  HarnessOptions options;
  options.before_loop = [&](headless::HeadlessBackend& backend) {
    taken = backend.second_launch({"tolvane://open?path=/early"}, "/");
  };
  auto h = start(journal.builder(), test_setup({{"deep-link", kSchemes}}), options);
  ASSERT_TRUE(h);
  EXPECT_EQ(taken, true);
  h->settle();
  // The early link is delivered once after setup has subscribed, on the main thread. It is neither
  // lost nor sent to the handler.
  EXPECT_EQ(journal.get(), (std::vector<std::string>{R"(links ["tolvane://open?path=/early"] (main))"}));
}

TEST(SingleInstance, AQuittingApplicationRefusesLaunchesAndDeliversWhatItTook) {
  LaunchJournal journal;
  auto h = start(journal.builder(), test_setup({{"deep-link", kSchemes}}));
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->second_launch({"tolvane://open?path=/before"}, "/"));
  // After the exit request, a new launch is refused with an error mentioning "refused". The launch
  // accepted before the request is still delivered.
  ASSERT_TRUE(h->run_event(RunEvent{RunEventKind::ExitRequested, false, 0}));
  // Not acknowledged: the launch tries again and takes over once this process is gone.
  auto refused = h->second_launch({"tolvane://open?path=/after"}, "/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("refused"), std::string::npos);
  h->settle();
  EXPECT_EQ(journal.get(), (std::vector<std::string>{R"(links ["tolvane://open?path=/before"] (main))"}));
}

TEST(SingleInstance, ALaterInstanceHandsOverAndEndsWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process must end inside `Harness::start` with status 0. The codes 98 and 99 flag
  // that `start` returned at all, successfully or not. "threadsafe" re-runs the test binary for
  // the child, because the harness may already have threads running.
  EXPECT_EXIT(
      {
        HarnessOptions options;
        options.backend.first_instance = false;
        auto started = Harness::start(Builder().plugin(single_instance({})), test_setup(), options);
        std::_Exit(started ? 98 : 99);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SingleInstance, AGuardThatCannotBeSetUpFailsTheBuild) {
  HarnessOptions options;
  options.backend.single_instance_error = "no session bus";
  auto started = Harness::start(Builder().plugin(single_instance({})), test_setup(), options);
  ASSERT_FALSE(started);
  // The build error names the plugin's section and carries the backend's own failure text.
  EXPECT_NE(started.error().message.find("\"single-instance\""), std::string::npos);
  EXPECT_NE(started.error().message.find("no session bus"), std::string::npos);
}

// ---------------------------------------------------------------- dialogs

TEST(Dialog, AnsweredExactlyOnceByTheUser) {
  auto h = start(Builder().plugin(dialog()));
  ASSERT_TRUE(h);
  App app = h->app();
  std::mutex mu;
  std::vector<bool> answers;
  auto record = [&](bool a) {
    std::lock_guard lock(mu);
    answers.push_back(a);
  };
  // The dialog is requested from a worker; `settle` lets it reach the backend's pending list.
  app.spawn([app, record] {
    show_message(app, MessageDialog{"Update", "Install now?", MessageKind::Info, std::pair{"Ja", "Nein"}}, record);
  });
  h->settle();
  auto pending = h->dialogs();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].dialog.title, "Update");
  EXPECT_EQ(pending[0].dialog.buttons, (std::pair<std::string, std::string>{"Ja", "Nein"}));
  EXPECT_TRUE(h->answer_dialog(true));
  // Answering again finds nothing pending, so the recorded answers hold a single true.
  EXPECT_FALSE(h->answer_dialog(false));  // nothing pending any more
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(answers, (std::vector<bool>{true}));
  }

  // A dialog still open when the application ends answers false; one asked for afterwards too.
  show_message(app, MessageDialog{"A", "B", MessageKind::Info, std::nullopt}, record);
  h->settle();
  // Destroying the harness ends the application, so the dialog still open is answered false. A
  // dialog requested after that is answered false without ever being shown.
  h.reset();
  show_message(app, MessageDialog{"C", "D", MessageKind::Info, std::nullopt}, record);
  std::lock_guard lock(mu);
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false}));
}

// ---------------------------------------------------------------- updater

TEST(Updater, KeepsItsSettingsAsState) {
  Json settings = {{"endpoints", {"https://pages.shell-test.example/update"}}, {"pubkey", "KEY"}};
  auto h = start(Builder().plugin(updater()), test_setup({{"updater", settings}}));
  ASSERT_TRUE(h);
  // The parsed settings are stored as application state of type `UpdaterSettings`.
  auto state = h->app().state<UpdaterSettings>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->endpoints, (std::vector<std::string>{"https://pages.shell-test.example/update"}));
  EXPECT_EQ(state->pubkey, "KEY");

  // "endpoints" given as a string rather than a list fails the start, with a message naming
  // "updater".
  auto bad = Harness::start(Builder().plugin(updater()), test_setup({{"updater", Json{{"endpoints", "x"}}}}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("\"updater\""), std::string::npos);
}

// ---------------------------------------------------------------- opener

TEST(Opener, OpensThroughTheBackendAndPassesItsFailureOn) {
  auto h = start(Builder().plugin(opener(OpenerOptions{false})));
  ASSERT_TRUE(h);
  App app = h->app();
  std::promise<Result<void>> opened;
  // `open_url` is first called on a worker, and the promise carries its result back. `ready` waits
  // for it.
  app.spawn([&, app] { opened.set_value(open_url(app, "mailto:someone@x.example")); });
  auto f = opened.get_future();
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(h->opened_urls(), (std::vector<std::string>{"mailto:someone@x.example"}));

  // From now on the backend fails every open with this text. The failed URL is not recorded, so
  // the list still holds one entry.
  h->backend().fail_open_url("no handler for this URL");
  auto failed = open_url(app, "https://x.example/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no handler for this URL");
  EXPECT_EQ(h->opened_urls().size(), 1u);
}

TEST(Opener, LinkInterceptionAddsAPageScriptOnlyWhenSwitchedOn) {
  for (bool intercept : {false, true}) {
    auto h = start(Builder().plugin(opener(OpenerOptions{intercept})));
    ASSERT_TRUE(h);
    ASSERT_TRUE(WindowBuilder(h->app(), "main", parse_url(kPage)).initialization_script_for_main_only("own();").build());
    auto scripts = h->window("main")->settings.init_scripts;
    // The window's own script always comes first. Switching interception on adds exactly one more
    // script.
    ASSERT_EQ(scripts.size(), intercept ? 2u : 1u);
    EXPECT_EQ(scripts[0].source, "own();");
  }
}

}  // namespace
}  // namespace tolvane::shell::testing
