// Window routing and deep links: which window commands address, raising it, in-app navigation
// held back until the first page load, and the routing of "tolvane" links.
#include "app_fixture.hpp"

#include <tolvane/navigation.hpp>

namespace app_test {
namespace {

namespace nav = tolvane_navigation;

// Expected script for a path, built with the same navigation helper the app uses; value() throws
// if that helper refuses the path, so it is only called with paths that are accepted.
std::string bridge(std::string_view path) { return tolvane_navigation::app_page_script(path).value(); }
// Puts the path into the query exactly as given, without encoding, so a test can pass an already
// percent-encoded path and check that the app decodes it.
std::string open_link(std::string_view path) { return "tolvane://open?path=" + std::string(path); }

// The three window operations that make up one raise, in the order a window's recorded ops are
// expected to end with.
const std::vector<std::string> RAISE = {"unminimize", "show", "set_focus"};

// True when ops ends with tail: reverse iterators compare from the back, and the size check keeps
// std::equal from stepping before ops.begin(); an empty tail always matches.
bool ends_with(const std::vector<std::string>& ops, const std::vector<std::string>& tail) {
  return ops.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), ops.rbegin());
}

// ------------------------------------------------------------------ active_window

struct ActiveCase {
  const char* name;
  std::vector<std::string> windows;  // "main" may be absent
  // Labels hidden after every window is open and focus has been cleared.
  std::vector<std::string> hidden;
  // Label focused last; nullopt leaves no window focused.
  std::optional<std::string> focused;
  // Label active_window must return, or nullopt when it must return none.
  std::optional<std::string> expected;
};

// Lets googletest print a case by its name instead of its raw bytes.
void PrintTo(const ActiveCase& c, std::ostream* os) { *os << c.name; }

class ActiveWindow : public AppFixture, public ::testing::WithParamInterface<ActiveCase> {};

// Builds the case's window set on top of the main window that start() opens, then asks
// active_window; settle lets the focus, hide and destroy events land before the query.
TEST_P(ActiveWindow, Chooses) {
  const ActiveCase& c = GetParam();
  ASSERT_TRUE(start());
  for (const auto& label : c.windows) {
    if (label != "main") open_window(label);
  }
  // A case without "main" in its list destroys the window that start() created.
  if (std::find(c.windows.begin(), c.windows.end(), "main") == c.windows.end()) {
    ASSERT_TRUE(h->destroyed("main").has_value());
  }
  // Clearing focus first means the only focused window is the one the case names, whatever opening
  // the windows did.
  ASSERT_TRUE(h->focus(std::nullopt).has_value());
  for (const auto& label : c.hidden) ASSERT_TRUE(a().get_webview_window(label)->hide().has_value());
  if (c.focused) {
    ASSERT_TRUE(h->focus(*c.focused).has_value());
  }
  h->settle();

  const auto chosen = app::desktop::active_window(a());
  // The returned window is turned into an optional label, so the none case and the some case
  // compare with one EXPECT_EQ.
  EXPECT_EQ(chosen ? std::optional<std::string>(chosen->label()) : std::nullopt, c.expected);
}

// Together the cases fix the priority: a focused window wins, then a visible main, then another
// visible window, then main even when hidden, and otherwise nothing; a visible window listed
// before main still loses to a visible main.
INSTANTIATE_TEST_SUITE_P(
    Order, ActiveWindow,
    ::testing::Values(
        ActiveCase{"FocusedTabOverVisibleMain", {"main", "tab-1"}, {}, "tab-1", "tab-1"},
        // "aux" comes before "main" in the window list.
        ActiveCase{"VisibleMainOverOtherVisible", {"aux", "main", "tab-1"}, {}, std::nullopt, "main"},
        ActiveCase{"FocusedOverVisibleMain", {"aux", "main"}, {}, "aux", "aux"},
        ActiveCase{"VisibleTabOverHiddenMain", {"main", "tab-1"}, {"main"}, std::nullopt, "tab-1"},
        ActiveCase{"AllHiddenGivesMain", {"main", "tab-1", "tab-2"}, {"main", "tab-1", "tab-2"}, std::nullopt, "main"},
        ActiveCase{"AllHiddenWithoutMainGivesNone", {"tab-1"}, {"tab-1"}, std::nullopt, std::nullopt},
        ActiveCase{"NoWindowGivesNone", {}, {}, std::nullopt, std::nullopt}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// ------------------------------------------------------------------ focus, navigate, page_loaded

class Routing : public AppFixture {
 protected:
  // Every routing test starts from a running app with only the main window; an ASSERT failure here
  // skips the test body.
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(start());
  }
  void navigate(std::string path) {
    // The path is copied into the lambda, so it stays alive while run_on_main runs the call on the
    // main thread.
    run_on_main([this, path] { app::desktop::navigate(a(), path); });
  }
  void deep_link(std::string link) {
    // One deep-link event with a single link, then settle so its handling and any window ops it
    // posts are done before the checks.
    ASSERT_TRUE(h->deep_link({std::move(link)}).has_value());
    h->settle();
  }
};

TEST_F(Routing, FocusShowsTheHiddenMainWindow) {
  // A close request on main hides it instead of closing it, which gives focus a hidden window to
  // show.
  ASSERT_TRUE(h->close_requested("main").has_value());
  ASSERT_FALSE(h->window("main")->visible);
  app::desktop::focus(a());
  h->settle();
  const auto main = h->window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  // The raise must be the last thing done to main, not merely somewhere in its ops.
  EXPECT_TRUE(ends_with(main->ops, RAISE));
}

// Before any page load, navigation only stores the path: the second call replaces the first, and
// nothing is scripted or raised.
TEST_F(Routing, NavigationWaitsForTheFirstLoadAndKeepsOnlyTheLatestPath) {
  navigate("/a");
  navigate("/b");
  EXPECT_EQ(pending_path(), "/b");
  EXPECT_TRUE(bridge_evals("main").empty());
  EXPECT_TRUE(ops("main").empty());

  // longest is 512 characters, the largest path that is accepted; too_long is 513 and is refused.
  const std::string longest = "/" + std::string(511, 'x');
  const std::string too_long = "/" + std::string(512, 'x');
  // Refused: no leading slash, a leading double slash, a backslash, a control character, an empty
  // path and an over-long one; each leaves the stored "/b" in place rather than clearing it.
  for (const std::string& refused : {std::string("chat"), std::string("//evil.example/x"), std::string("/a\\b"),
                                     std::string("/a\x01"), std::string(""), too_long}) {
    navigate(refused);
    EXPECT_EQ(pending_path(), "/b") << refused;
  }
  navigate(longest);
  EXPECT_EQ(pending_path(), longest);
  // Storing "/b" again after longest shows that an accepted stored path is replaced too, so only
  // "/b" is replayed.
  navigate("/b");

  // The first finished load on the web app's host marks navigation loaded, clears the stored path,
  // runs its script once and then raises main.
  finish_load("main", app_url("/chat"));
  EXPECT_TRUE(nav()->loaded);
  EXPECT_EQ(pending_path(), std::nullopt);
  EXPECT_EQ(bridge_evals("main"), std::vector<std::string>{bridge("/b")});
  EXPECT_TRUE(ends_with(ops("main"), RAISE));

  // Later loads replay nothing; later navigation acts at once.
  finish_load("main", app_url("/chat"));
  // Once loaded, navigation scripts the window at once instead of storing the path.
  navigate(longest);
  EXPECT_EQ(bridge_evals("main"), (std::vector<std::string>{bridge("/b"), bridge(longest)}));
  // The length limit still holds after the load: the count stays at the two scripts above.
  navigate(too_long);
  EXPECT_EQ(bridge_evals("main").size(), 2u);
}

// The stored path goes to whichever window is active when the first load finishes, here the
// focused tab whose load it was, while main gets nothing.
TEST_F(Routing, ATabsLoadCountsAsTheFirstLoadAndReplaysInTheActiveWindow) {
  navigate("/settings");
  open_window("tab-1");
  ASSERT_TRUE(h->focus("tab-1").has_value());
  finish_load("tab-1", app_url("/chat"));
  EXPECT_TRUE(nav()->loaded);
  EXPECT_EQ(bridge_evals("tab-1"), std::vector<std::string>{bridge("/settings")});
  EXPECT_TRUE(bridge_evals("main").empty());
}

// A page of another host in the window never gets the path as a script: the window loads the web
// app at that path instead (an invite token in a deep link must not reach that page or its server).
TEST_F(Routing, APageOfAnotherHostGetsNoScriptButTheWebAppLoadsThePath) {
  // Marks the app loaded so the deep links below act at once instead of being stored.
  finish_load("main", app_url("/chat"));
  // Pages that are not the web app: two other hosts, the app host over plain http, and the app
  // host on a non-default port.
  for (const std::string& page : {https(settings::SANDBOX_HOST, "/p"), https(settings::API_HOST, "/p"),
                                  std::string("http://") + std::string(settings::APP_HOST) + "/chat",
                                  std::string("https://") + std::string(settings::APP_HOST) + ":8443/chat"}) {
    finish_load("main", page);
    deep_link(open_link("/invite/abc"));
    EXPECT_TRUE(bridge_evals("main").empty()) << page;
    // Instead of a script, the window's URL is set to the web app at the link's path; the next
    // pass then puts another page in the window again.
    EXPECT_EQ(h->window("main")->url.href(), app_url("/invite/abc")) << page;
  }
  // Each of those deep links still raised main.
  EXPECT_TRUE(ends_with(ops("main"), RAISE));
  // Back on the web app's page, the script runs there.
  navigate("/settings");
  // This is the only script recorded, so none of the four deep links above evaluated anything in
  // main.
  EXPECT_EQ(bridge_evals("main"), std::vector<std::string>{bridge("/settings")});
}

// After the first load and with main destroyed, navigation has no window to address: it opens none
// and, being past the first load, stores nothing either.
TEST_F(Routing, LoadedWithoutAnyWindowNavigationDoesNothing) {
  finish_load("main", app_url("/chat"));
  ASSERT_TRUE(h->destroyed("main").has_value());
  navigate("/settings");
  EXPECT_TRUE(h->labels().empty());
  EXPECT_EQ(pending_path(), std::nullopt);
}

// ------------------------------------------------------------------ deep links

TEST_F(Routing, TwoOpenLinksBeforeTheFirstLoadShowOnlyTheLater) {
  // Both links arrive in one event and are handled in order, so the second replaces the first as
  // the stored path.
  ASSERT_TRUE(h->deep_link({open_link("/a"), open_link("/b")}).has_value());
  h->settle();
  EXPECT_EQ(pending_path(), "/b");
  EXPECT_TRUE(bridge_evals("main").empty());
  // A queued link still raises the active window.
  EXPECT_TRUE(ends_with(ops("main"), RAISE));

  finish_load("main", app_url("/chat"));
  // Only the later path is replayed, once.
  EXPECT_EQ(bridge_evals("main"), std::vector<std::string>{bridge("/b")});
}

TEST_F(Routing, OpenLinkAfterTheFirstLoadNavigatesAndRaisesTwice) {
  // Loaded first, so the link acts at once.
  finish_load("main", app_url("/chat"));
  const auto before = ops("main");
  // The path arrives percent-encoded; the script gets it decoded, with "?" and "=" restored.
  deep_link(open_link("/support%3Fneu%3D1"));
  EXPECT_EQ(bridge_evals("main"), std::vector<std::string>{bridge("/support?neu=1")});
  const auto after = ops("main");
  // The six new ops are two full raises back to back; the ASSERT stops the test before the slice
  // below could start past the end.
  ASSERT_EQ(after.size(), before.size() + 6);
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()),
            (std::vector<std::string>{"unminimize", "show", "set_focus", "unminimize", "show", "set_focus"}));
}

TEST_F(Routing, HelpLinkOpensTheDocumentationAndRaisesNothing) {
  // The help link opens the documentation URL through the opener and touches no window, not even
  // to raise one.
  deep_link("tolvane://help");
  EXPECT_EQ(h->opened_urls(), std::vector<std::string>{std::string(settings::DOCS_URL)});
  EXPECT_TRUE(ops("main").empty());
}

TEST_F(Routing, RefusedLinksDoNothing) {
  // A path starting with "//", a host other than open, and open without a path are each refused:
  // nothing is stored, raised or opened.
  for (const std::string& link : {std::string("tolvane://open?path=//evil.example"),
                                  std::string("tolvane://elsewhere?path=/a"), std::string("tolvane://open")}) {
    deep_link(link);
  }
  EXPECT_EQ(pending_path(), std::nullopt);
  EXPECT_TRUE(ops("main").empty());
  EXPECT_TRUE(h->opened_urls().empty());
}

// The payload must be a JSON array of strings that all parse as URLs; any other shape, a bad or
// non-string element, or truncated JSON drops the whole event, so even a valid first link produces
// no script.
TEST_F(Routing, NewUrlEventsAreHandledWholeOrNotAtAll) {
  finish_load("main", app_url("/chat"));
  struct Case {
    std::string payload;
    std::vector<std::string> evals;
  };
  // Only the first case is a well-formed array, and both its links are scripted in order; an empty
  // array yields nothing.
  const Case cases[] = {
      {R"(["tolvane://open?path=/a","tolvane://open?path=/b"])", {bridge("/a"), bridge("/b")}},
      {R"({"url":"tolvane://open?path=/a"})", {}},
      {R"("tolvane://open?path=/a")", {}},
      {"tolvane://open?path=/a", {}},
      {R"(["tolvane://open?path=/a","not a url"])", {}},
      {R"(["tolvane://open?path=/a",7])", {}},
      {R"(["tolvane://open?path=/a")", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    // Only scripts added by this payload are compared, since earlier cases leave theirs in the
    // record.
    const auto before = bridge_evals("main");
    run_on_main([&] { app::handle_open_urls(a(), c.payload); });
    const auto after = bridge_evals("main");
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end()),
              c.evals)
        << c.payload;
  }
}

TEST_F(Routing, LaunchLinkIsKeptUntilTheFirstLoad) {
  // Drops the app that SetUp started so a new one can be started with launch arguments.
  h.reset();
  headless::HeadlessOptions backend;
  // The link is given as a launch argument, the way a link that starts the app arrives.
  backend.launch_args = {open_link("/settings")};
  ASSERT_TRUE(start(backend));
  // Handled before the main window existed: stored, and nothing was raised.
  EXPECT_EQ(pending_path(), "/settings");
  EXPECT_TRUE(bridge_evals("main").empty());
  EXPECT_TRUE(ops("main").empty());

  // Neither a load that only started nor one on another host replays it.
  ASSERT_TRUE(h->page_load("main", shell::PageLoadKind::Started, url(app_url("/chat"))).has_value());
  finish_load("main", https(settings::API_HOST, "/chat"));
  // Still stored, so neither of those two events consumed it.
  EXPECT_EQ(pending_path(), "/settings");

  finish_load("main", app_url("/chat"));
  EXPECT_EQ(bridge_evals("main"), std::vector<std::string>{bridge("/settings")});
  // Replayed on the real first load, followed by the raise that did not happen at launch.
  EXPECT_TRUE(ends_with(ops("main"), RAISE));
}

// Menu ids go through the same navigation and opener calls that the links use.
TEST_F(Routing, MenuIdsRouteThroughTheSameOperations) {
  finish_load("main", app_url("/chat"));
  struct Case {
    std::string id;
    std::vector<std::string> evals;
    std::vector<std::string> opened;
  };
  std::string docs(settings::DOCS_URL);
  // Drops one trailing slash so the expected API docs URL has exactly one slash before "api";
  // "help" still expects DOCS_URL unchanged.
  if (docs.ends_with('/')) docs.pop_back();
  // Ids are matched exactly: "Settings" with a capital and the empty id do nothing.
  const Case cases[] = {
      {"new_chat", {bridge("/chat")}, {}},
      {"settings", {bridge("/settings")}, {}},
      {"tickets", {bridge("/support")}, {}},
      {"new_ticket", {bridge("/support?neu=1")}, {}},
      {"changelog", {bridge("/changelog")}, {}},
      {"help", {}, {std::string(settings::DOCS_URL)}},
      {"api_docs", {}, {docs + "/api"}},
      {"Settings", {}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    const auto evals_before = bridge_evals("main");
    const auto opened_before = h->opened_urls();
    // Each case compares only what its own menu event added to the scripts and the opened URLs.
    ASSERT_TRUE(h->menu(c.id).has_value());
    h->settle();
    const auto evals = bridge_evals("main");
    const auto opened = h->opened_urls();
    EXPECT_EQ(std::vector<std::string>(evals.begin() + static_cast<std::ptrdiff_t>(evals_before.size()), evals.end()),
              c.evals)
        << c.id;
    EXPECT_EQ(
        std::vector<std::string>(opened.begin() + static_cast<std::ptrdiff_t>(opened_before.size()), opened.end()),
        c.opened)
        << c.id;
  }
  // No menu id opened a window.
  EXPECT_EQ(h->labels(), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace app_test
