// Native tabs and the chrome inset: what the page is told, when, and how tabs join the active
// window's group.
#include "app_fixture.hpp"
#include "mac_window.hpp"

#include <tolvane/macos/appkit_window.hpp>
#include <tolvane/navigation.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <semaphore>
#include <thread>

namespace app_test {
namespace {

namespace mw = tolvane_app_lib::mac_window;
namespace nav = tolvane_navigation;
using headless::TAB_BAR_HEIGHT;
using headless::TITLE_BAR_HEIGHT;

constexpr auto INT64_MAX_ = std::numeric_limits<std::int64_t>::max();
constexpr auto INT64_MIN_ = std::numeric_limits<std::int64_t>::min();

std::string inset_script(double inset) { return nav::chrome_inset_script(inset).value(); }

std::optional<std::int64_t> sent(std::string_view label) {
  std::lock_guard lock(mw::SENT.mutex);
  auto found = mw::SENT.by_label.find(label);
  if (found == mw::SENT.by_label.end()) return std::nullopt;
  return found->second;
}

// Measures whose difference is `inset` (NaN when the inset is NaN).
shell::NativeMeasures measures_with_inset(double inset) {
  const double frame = std::isnan(inset) ? inset : 860.0;
  return shell::NativeMeasures{shell::Rect{0, 0, 1280, frame}, shell::Rect{0, 0, 1280, 860.0 - inset}};
}

TEST(ChromeInset, IsTheRoundedSaturatedHeightDifference) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double frame;
    double content;
    std::int64_t inset;
  };
  const Case cases[] = {
      {860, 832, 28},     {860, 832.5, 28},  // 27.5: halves away from zero
      {832.5, 860, -28},  {10, 7.5, 3},      {10, 7.6, 2},
      {860, 860, 0},      {nan, 832, 0},     {860, nan, 0},
      {inf, 0, INT64_MAX_}, {-inf, 0, INT64_MIN_}, {inf, inf, 0},
      {1e300, 0, INT64_MAX_}, {-1e300, 0, INT64_MIN_}, {9223372036854775807.0, 0, INT64_MAX_},
      {-9223372036854775808.0, 0, INT64_MIN_},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mw::chrome_inset(c.frame, c.content), c.inset) << c.frame << " - " << c.content;
  }
}

class Tabs : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    {
      std::lock_guard lock(mw::SENT.mutex);
      mw::SENT.by_label.clear();
    }
    ASSERT_TRUE(start());
  }
  shell::Window window(std::string_view label) const { return a().get_webview_window(label).value(); }
  // Opens a tab the way the menu does and waits for the tab task and what it posted.
  std::string open_tab(std::string_view page) {
    const std::uint64_t n = app::desktop::TAB_SEQ.load() + 1;
    run_on_main([&] { app::desktop::open_tab(a(), page); });
    h->settle();
    return "tab-" + std::to_string(n);
  }
  std::vector<std::string> new_evals(std::string_view label, std::size_t& seen) const {
    auto all = h->evals(label);
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return fresh;
  }
};

// One window measured again and again: what reaches its page, and what is recorded.
TEST_F(Tabs, AScriptGoesOutOnlyWhenTheInsetChangedOrAPageOfTheWebAppLoaded) {
  enum class Step { Refresh, Tick, PageLoaded, LoadOnAppHost, LoadOnApiHost };
  struct Case {
    const char* what;
    Step step;
    double inset;
    std::vector<std::string> scripts;
    std::optional<std::int64_t> recorded;
  };
  const Case cases[] = {
      {"first measure sends", Step::Refresh, 28, {inset_script(28)}, 28},
      {"unchanged sends nothing", Step::Tick, 28, {}, 28},
      {"unchanged again", Step::Tick, 28, {}, 28},
      {"a page load sends the same value again", Step::PageLoaded, 28, {inset_script(28)}, 28},
      {"the load hook on APP_HOST does too", Step::LoadOnAppHost, 28, {inset_script(28)}, 28},
      {"a load on another host does not", Step::LoadOnApiHost, 28, {}, 28},
      {"out of range is recorded, not sent", Step::Tick, 250, {}, 250},
      {"and not tried again", Step::Tick, 250, {}, 250},
      {"back in range sends", Step::Tick, 28, {inset_script(28)}, 28},
      {"a change sends", Step::Refresh, 52, {inset_script(52)}, 52},
      {"NaN is sent as 0", Step::Refresh, std::numeric_limits<double>::quiet_NaN(), {inset_script(0)}, 0},
      {"negative is recorded, not sent", Step::Refresh, -3, {}, -3},
      {"a page load forgets it and sends when in range", Step::PageLoaded, 200, {inset_script(200)}, 200},
  };
  std::size_t seen = h->evals("main").size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h->backend().pin_measures("main", measures_with_inset(c.inset));
    switch (c.step) {
      case Step::Refresh:
        run_on_main([&] { mw::refresh(window("main")); });
        break;
      case Step::Tick:
        ASSERT_TRUE(mw::post_refresh_all(a()));
        h->settle();
        break;
      case Step::PageLoaded:
        run_on_main([&] { mw::page_loaded(window("main")); });
        break;
      case Step::LoadOnAppHost:
        finish_load("main", app_url("/chat/2"));
        break;
      case Step::LoadOnApiHost:
        finish_load("main", https(settings::API_HOST, "/x"));
        break;
    }
    EXPECT_EQ(new_evals("main", seen), c.scripts);
    EXPECT_EQ(sent("main"), c.recorded);
  }
}

TEST_F(Tabs, AWindowWithoutANativeWindowIsLeftAlone) {
  h->backend().fail_native("main", "no native window");
  run_on_main([&] { mw::refresh_all(a()); });
  EXPECT_EQ(sent("main"), std::nullopt);
  EXPECT_TRUE(h->evals("main").empty());

  // Nor does it take tabs: the new window stays a window of its own.
  ASSERT_TRUE(h->focus("main").has_value());
  const std::string tab = open_tab(app_url("/c/1"));
  EXPECT_TRUE(h->backend().tab_group("main").empty());
  EXPECT_TRUE(h->window(tab)->visible);
}

TEST_F(Tabs, ANewTabJoinsTheActiveVisibleWindowRightAfterItAndEveryWindowIsMeasured) {
  const double titled = TITLE_BAR_HEIGHT;
  const double tabbed = TITLE_BAR_HEIGHT + TAB_BAR_HEIGHT;
  run_on_main([&] { mw::refresh_all(a()); });
  EXPECT_EQ(sent("main"), titled);
  std::size_t main_seen = h->evals("main").size();

  ASSERT_TRUE(h->focus("main").has_value());
  const std::string first = open_tab(app::start_url());
  EXPECT_EQ(h->window(first)->url.href(), app::start_url());
  EXPECT_EQ(h->backend().tab_group("main"), (std::vector<std::string>{"main", first}));
  EXPECT_EQ(h->backend().selected_tab("main"), first);
  EXPECT_TRUE(h->window(first)->focused);
  EXPECT_TRUE(h->window(first)->visible);
  EXPECT_FALSE(h->window("main")->visible) << "behind the selected tab";
  // The tab bar appeared: both pages hear of it at once, without a tick.
  EXPECT_EQ(new_evals("main", main_seen), std::vector<std::string>{inset_script(tabbed)});
  EXPECT_EQ(h->evals(first), std::vector<std::string>{inset_script(tabbed)});
  EXPECT_EQ(sent(first), tabbed);

  // The focused tab is the active window now: the next tab goes right after it.
  std::size_t first_seen = h->evals(first).size();
  const std::string second = open_tab(app::start_url());
  EXPECT_EQ(h->backend().tab_group("main"), (std::vector<std::string>{"main", first, second}));
  EXPECT_EQ(h->backend().selected_tab("main"), second);
  // The others' insets did not change: nothing more for their pages.
  EXPECT_TRUE(new_evals("main", main_seen).empty());
  EXPECT_TRUE(new_evals(first, first_seen).empty());
  EXPECT_EQ(h->evals(second), std::vector<std::string>{inset_script(tabbed)});

  // Closing tabs: the closed one is forgotten at once; when one window is left, its tab bar is
  // gone and its smaller inset reaches the page without waiting for the ticker.
  ASSERT_EQ(h->close_requested(second), true);
  h->settle();
  EXPECT_EQ(sent(second), std::nullopt);
  EXPECT_TRUE(new_evals("main", main_seen).empty());
  ASSERT_EQ(h->close_requested(first), true);
  h->settle();
  EXPECT_EQ(sent(first), std::nullopt);
  EXPECT_TRUE(h->backend().tab_group("main").empty());
  EXPECT_EQ(new_evals("main", main_seen), std::vector<std::string>{inset_script(titled)});
  EXPECT_TRUE(h->window("main")->visible) << "the last tab left takes the closed one's place";
}

TEST_F(Tabs, WithTheMainWindowHiddenANewTabIsAWindowOfItsOwnAndGetsTheFocus) {
  // Its close only hides the main window; no other window is visible.
  ASSERT_EQ(h->close_requested("main"), false);
  h->settle();
  ASSERT_FALSE(h->window("main")->visible);
  const std::string tab = open_tab(app_url("/c/7"));
  EXPECT_TRUE(h->backend().tab_group(tab).empty());
  EXPECT_TRUE(h->window(tab)->focused);
  EXPECT_TRUE(h->window(tab)->visible);
  EXPECT_FALSE(h->window("main")->visible);
  EXPECT_EQ(sent(tab), std::nullopt) << "measured by the ticker or its first page load, not by opening";
}

TEST_F(Tabs, TheTickerRefreshesUntilPostingFails) {
  int waits = 0;
  int posts = 0;
  mw::ticker_loop(
      [&] {
        ++waits;
        if (waits == 3) {
          h->settle();
          EXPECT_EQ(sent("main"), TITLE_BAR_HEIGHT);
          // Two ticks on a steady window: one script.
          EXPECT_EQ(h->evals("main"), std::vector<std::string>{inset_script(TITLE_BAR_HEIGHT)});
          h->stop();
        }
      },
      [&] {
        const bool posted = mw::post_refresh_all(a());
        if (posted) ++posts;
        return posted;
      });
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(posts, 2);
}

// The window-tabbing stand-in: where addTabbedWindow:ordered: puts the new tab, and what it refuses.
TEST_F(Tabs, AddTabbedWindowPlacesTheTabAboveOrBelowAndRefusesOut) {
  namespace macos = tolvane::macos;
  open_window("tab-a");
  open_window("tab-b");
  open_window("tab-c");
  const auto ns = [&](std::string_view label) { return macos::ns_window(window(label)).value(); };
  std::vector<std::string> group;
  run_on_main([&] {
    EXPECT_FALSE(ns("main").addTabbedWindow(ns("tab-a"), macos::NSWindowOut).has_value());
    EXPECT_FALSE(ns("main").addTabbedWindow(ns("main"), macos::NSWindowAbove).has_value());
    EXPECT_TRUE(h->backend().tab_group("main").empty()) << "a refused call changes nothing";
    EXPECT_TRUE(ns("main").addTabbedWindow(ns("tab-a"), macos::NSWindowAbove).has_value());
    EXPECT_TRUE(ns("main").addTabbedWindow(ns("tab-b"), macos::NSWindowBelow).has_value());
    EXPECT_TRUE(ns("main").addTabbedWindow(ns("tab-c"), macos::NSWindowAbove).has_value());
    group = h->backend().tab_group("main");
  });
  EXPECT_EQ(group, (std::vector<std::string>{"tab-b", "main", "tab-c", "tab-a"}));
  EXPECT_EQ(h->backend().selected_tab("main"), "main") << "joining selects nothing";
}

// The ticker measures every window at each tick, and once the loop has ended it stops at its
// next post instead of waiting for another tick. The test is the ticker's clock.
TEST_F(Tabs, TheTickerMeasuresAtEachTickAndEndsAtItsFirstPostAfterTheLoop) {
  using namespace std::chrono_literals;
  const shell::App app = a();
  std::counting_semaphore<> tick{0};
  std::atomic<int> ticks{0};
  auto ticker = std::async(std::launch::async, [app, &tick, &ticks] {
    mw::ticker_loop(
        [&] {
          tick.acquire();
          ++ticks;
        },
        [&app] { return mw::post_refresh_all(app); });
  });
  tick.release();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!sent("main") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sent("main"), TITLE_BAR_HEIGHT);
  h->stop();
  tick.release();
  const bool ended = ticker.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the ticker went on after the loop ended";
  EXPECT_EQ(ticks.load(), 2);
}

TEST_F(Tabs, ADestroyedWindowIsForgottenAndTheOthersAreMeasured) {
  open_window("tab-x");
  run_on_main([&] { mw::refresh_all(a()); });
  ASSERT_EQ(sent("tab-x"), TITLE_BAR_HEIGHT);
  std::size_t main_seen = h->evals("main").size();
  h->backend().pin_measures("main", measures_with_inset(40));
  ASSERT_TRUE(h->destroyed("tab-x").has_value());
  h->settle();
  EXPECT_EQ(sent("tab-x"), std::nullopt);
  EXPECT_EQ(new_evals("main", main_seen), std::vector<std::string>{inset_script(40)});
  const auto entries = journal.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "window_destroyed tab-x"), 1);
}

}  // namespace
}  // namespace app_test
