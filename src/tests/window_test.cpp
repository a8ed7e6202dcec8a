// The web-view window of the application: its settings, its five hooks and the title-bar script.
#include "app_fixture.hpp"

#include <tolvane/navigation.hpp>

#include <cstdio>
#include <fstream>
#include <sys/wait.h>

namespace app_test {
namespace {

namespace nav = tolvane_navigation;

// Each test starts a fresh application. SetUp asserts the start, so a failed launch stops the test
// before h is used.
class Windows : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(start());
  }
};

// Checks the settings every application window must share, whatever its label and page. It is
// called for the main window and for a tab, so any difference between the two fails.
void expect_app_settings(const shell::WindowSettings& s, std::string_view label, std::string_view page) {
  SCOPED_TRACE(std::string(label));
  EXPECT_EQ(s.label, label);
  EXPECT_EQ(s.url.href(), page);
  EXPECT_EQ(s.title, "Tolvane");
  // The user agent is the one built for macos at version 0.5.0.
  EXPECT_EQ(s.user_agent, nav::user_agent_for("macos", "0.5.0"));
  EXPECT_EQ(s.inner_size, (shell::Size{1280, 860}));
  EXPECT_EQ(s.min_inner_size, (shell::Size{900, 600}));
  EXPECT_TRUE(s.center);
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.title_bar_style, shell::TitleBarStyle::Overlay);
  EXPECT_TRUE(s.hidden_title);
  EXPECT_EQ(s.tabbing_identifier, "tolvane");
  // Ours is the only page script: the URL opener adds no link-click script of its own.
  ASSERT_EQ(s.init_scripts.size(), 1u);
  EXPECT_EQ(s.init_scripts[0].source, app::MAC_CHROME_SCRIPT);
  EXPECT_TRUE(s.init_scripts[0].main_frame_only);
  // All five hooks must be set on every window: navigation, download, page load, title change and
  // new window.
  EXPECT_TRUE(s.on_navigation && s.on_download && s.on_page_load && s.on_title_change && s.on_new_window);
}

TEST_F(Windows, MainAndTabWindowsShareEverySetting) {
  const auto main = h->window("main");
  ASSERT_TRUE(main.has_value());
  // The main window opens on start_url and is visible from the start.
  expect_app_settings(main->settings, "main", app::start_url());
  EXPECT_TRUE(main->visible);

  const std::string page = app_url("/c/42?x=1");
  // A tab made through app_window gets the same settings, with its own label and page.
  ASSERT_TRUE(app::app_window(a(), "tab-7", url(page)).has_value());
  expect_app_settings(h->window("tab-7")->settings, "tab-7", page);

  // A label that exists already is the shell's error, passed on unchanged.
  const auto again = app::app_window(a(), "main", url(page));
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(again.error().message.empty());
}

TEST_F(Windows, NavigationStaysOnlyForInternalUrlsAndHandsSystemLinksOver) {
  struct Case {
    std::string url;
    bool allowed;
    bool opened;
  };
  // The app host and the API host over https stay in the window. External web and mailto links go
  // to the system opener. Other schemes, such as ftp even on the app host, or javascript, are
  // neither allowed nor opened.
  const Case cases[] = {
      {app_url("/chat/1"), true, false},
      {https(settings::API_HOST, "/v1/x"), true, false},
      {https("example.org", "/"), false, true},
      {"mailto:someone@example.org", false, true},
      {"ftp://" + std::string(settings::APP_HOST) + "/file", false, false},
      {"javascript:alert(1)", false, false},
  };
  // Collects every URL expected to have been opened so far. Each step compares the whole list, so
  // an extra or missing opening fails at the step that caused it.
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    const auto answer = h->navigation("main", url(c.url));
    ASSERT_TRUE(answer.has_value()) << c.url;
    EXPECT_EQ(*answer, c.allowed) << c.url;
    // Expected entries use href() of the parsed URL, the same form that opened_urls returns.
    if (c.opened) expected_opened.push_back(url(c.url).href());
    EXPECT_EQ(h->opened_urls(), expected_opened) << c.url;
  }
  // A failing opener changes nothing: the navigation stays cancelled.
  h->backend().fail_open_url("kein Browser");
  // Even when the opener fails, the answer is still false.
  EXPECT_EQ(h->navigation("main", url("https://example.org/x")), false);
}

TEST_F(Windows, NewWindowRequestsBecomeTabsOrBrowserLinksAndAreAlwaysDenied) {
  // TAB_SEQ is a process-wide counter, so the test works from its value at this point, not from
  // zero.
  const auto before = app::desktop::TAB_SEQ.load();
  struct Case {
    std::string url;
    std::string effect;  // "tab", "opened" or ""
  };
  // Only an app-host URL on the default port becomes a tab, and an external https link goes to the
  // system opener. The app host on port 8443 and about:blank cause nothing.
  const Case cases[] = {
      {app_url("/chat/9"), "tab"},
      {"https://example.org/page", "opened"},
      {"about:blank", ""},
      {"https://" + std::string(settings::APP_HOST) + ":8443/chat", ""},
  };
  std::uint64_t tabs = 0;
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    const auto answer = h->new_window("main", url(c.url));
    h->settle();
    ASSERT_TRUE(answer.has_value()) << c.url;
    // The web view is never allowed to open a window of its own, whatever the effect.
    EXPECT_EQ(*answer, shell::NewWindowResponse::Deny) << c.url;
    if (c.effect == "tab") ++tabs;
    if (c.effect == "opened") expected_opened.push_back(url(c.url).href());
    EXPECT_EQ(h->opened_urls(), expected_opened) << c.url;
  }
  EXPECT_EQ(app::desktop::TAB_SEQ.load(), before + tabs);
  // Only one case opens a tab, so that tab took the number right after before.
  const std::string label = "tab-" + std::to_string(before + 1);
  const auto tab = h->window(label);
  ASSERT_TRUE(tab.has_value());
  EXPECT_EQ(tab->url.href(), app_url("/chat/9"));
  // The main window and that one tab are the only windows; the denied requests made none.
  EXPECT_EQ(h->labels().size(), 2u);
}

TEST_F(Windows, TabsGetFreshNumbersAndAFailureIsReportedOnStandardError) {
  // n is the number the next successful call will take.
  const std::uint64_t n = app::desktop::TAB_SEQ.load() + 1;
  // A URL text that does not parse opens nothing and uses no number.
  run_on_main([&] { app::desktop::open_tab(a(), "not a url"); });
  // An unparsable URL leaves the counter where it was.
  EXPECT_EQ(app::desktop::TAB_SEQ.load(), n - 1);

  // The next label is taken already: the tab fails, its number stays used.
  open_window("tab-" + std::to_string(n));
  ::testing::internal::CaptureStderr();
  run_on_main([&] { app::desktop::open_tab(a(), app_url("/a")); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The failure is reported on standard error, beginning with the German prefix, as a single line.
  EXPECT_TRUE(err.starts_with("Neuer Tab nicht geöffnet: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Number n counts as used even though its tab failed.
  EXPECT_EQ(app::desktop::TAB_SEQ.load(), n);

  // With every window hidden, the new tab is a window of its own and gets the focus.
  for (const auto& label : h->labels()) ASSERT_TRUE(a().get_webview_window(label)->hide().has_value());
  // The next tab takes n + 1 and, with no other window visible, gets the focus.
  run_on_main([&] { app::desktop::open_tab(a(), app_url("/b")); });
  const auto tab = h->window("tab-" + std::to_string(n + 1));
  ASSERT_TRUE(tab.has_value());
  EXPECT_EQ(tab->url.href(), app_url("/b"));
  EXPECT_TRUE(tab->focused);
}

TEST_F(Windows, DownloadsAreAllowedWhereTheWebViewPutsThem) {
  shell::DownloadEvent start{.kind = shell::DownloadKind::Started,
                             .url = url(app_url("/files/a.pdf")),
                             .destination = "/home/user/Downloads/a.pdf",
                             .path = std::nullopt,
                             .success = false};
  auto started = h->download("main", start);
  ASSERT_TRUE(started.has_value());
  // The destination the web view chose is kept unchanged, and the download is allowed both when it
  // starts and when it finishes.
  EXPECT_TRUE(started->allowed);
  EXPECT_EQ(started->event.destination, "/home/user/Downloads/a.pdf");

  shell::DownloadEvent end{.kind = shell::DownloadKind::Finished,
                           .url = url(app_url("/files/a.pdf")),
                           .destination = {},
                           .path = "/home/user/Downloads/a.pdf",
                           .success = false};
  auto ended = h->download("main", end);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->allowed);
  // No download folder of the application's own appears under temp_dir.
  EXPECT_FALSE(std::filesystem::exists(temp_dir / "tolvane-downloads"));
}

TEST_F(Windows, OnlyAFinishedLoadOnTheAppHostCountsAsLoaded) {
  const std::pair<shell::PageLoadKind, std::string> ignored[] = {
      {shell::PageLoadKind::Started, app_url("/chat")},
      {shell::PageLoadKind::Finished, https(settings::API_HOST, "/chat")},
      {shell::PageLoadKind::Finished, https("www." + std::string(settings::APP_HOST), "/chat")},
      {shell::PageLoadKind::Finished, "about:blank"},
  };
  for (const auto& [kind, page] : ignored) {
    ASSERT_TRUE(h->page_load("main", kind, url(page)).has_value());
    EXPECT_FALSE(nav()->loaded) << page;
  }
  // A finished load on the app host counts, whatever its path, query and fragment.
  ASSERT_TRUE(h->page_load("main", shell::PageLoadKind::Finished, url(app_url("/x?y#z"))).has_value());
  EXPECT_TRUE(nav()->loaded);
}

TEST_F(Windows, PageTitleBecomesTheWindowTitleWithoutSurroundingWhiteSpace) {
  // Trimming covers white space beyond ASCII at both ends and keeps inner runs. A title that is
  // empty after trimming falls back to "Tolvane".
  const std::pair<std::string, std::string> cases[] = {
      {"  Chat mit Anna  ", "Chat mit Anna"},
      {"", "Tolvane"},
      {" \t\n ", "Tolvane"},
      {"\u00A0\u3000\u2028", "Tolvane"},
      {"\u0085Posteingang\u202F", "Posteingang"},
      {"a  b", "a  b"},
      {"\u200BNull\u200B", "\u200BNull\u200B"},  // zero-width space is not White_Space
  };
  for (const auto& [title, expected] : cases) {
    ASSERT_TRUE(h->title_changed("main", title).has_value());
    EXPECT_EQ(h->window("main")->title, expected) << title;
  }
  // Every change is sent, the same title again too.
  const auto earlier = ops("main");
  const auto before = std::count(earlier.begin(), earlier.end(), "set_title");
  ASSERT_TRUE(h->title_changed("main", "  a  b ").has_value());
  const auto after = ops("main");
  EXPECT_EQ(std::count(after.begin(), after.end(), "set_title"), before + 1);
}

// Each listed white-space code point is trimmed at both ends but kept inside the title. The code
// points in the other list are not White_Space and are kept everywhere.
TEST(WindowTitle, TrimsEveryUnicodeWhiteSpaceCharacterAndNothingElse) {
  const char32_t white_space[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                  0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t other[] = {0x1C, 0x1F, 0x180E, 0x200B, 0x200D, 0x2060, 0xFEFF, 0x3164};
  // Encodes a code point as UTF-8 in one to three bytes; every listed value is below 0x10000, so
  // no four-byte form is needed. For 0xA0: 0xC0 | (0xA0 >> 6) = 0xC2, then 0x80 | (0xA0 & 0x3F) =
  // 0xA0, giving C2 A0.
  const auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  for (char32_t c : white_space) {
    // Three copies of the code point: the outer two are removed, and the one between T and x
    // stays.
    EXPECT_EQ(app::window_title_for(utf8(c) + "T" + utf8(c) + "x" + utf8(c)), "T" + utf8(c) + "x")
        << std::hex << static_cast<unsigned>(c);
    // A title made of white space alone falls back to "Tolvane".
    EXPECT_EQ(app::window_title_for(utf8(c)), "Tolvane") << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : other) {
    EXPECT_EQ(app::window_title_for(utf8(c) + "T" + utf8(c)), utf8(c) + "T" + utf8(c))
        << std::hex << static_cast<unsigned>(c);
  }
  // Bytes that are not UTF-8 stop the trimming and stay.
  EXPECT_EQ(app::window_title_for(" \xA0T\xC2 "), "\xA0T\xC2");
}

// ------------------------------------------------------------------ the title-bar script

TEST(MacChromeScript, CarriesItsFixedValues) {
  // Checks only that the fixed pieces appear in the script's text; running the script is left to
  // the next test.
  const std::string& s = app::MAC_CHROME_SCRIPT;
  // The expected host check is built from settings::APP_HOST, so it follows the configured host.
  const std::string host_check = "location.hostname !== \"" + std::string(settings::APP_HOST) + "\"";
  for (const std::string& piece :
       {host_check, std::string("window.__tolvaneMacChrome"), std::string("macChrome !== 'overlay'"),
        std::string("'--mac-chrome-top'"), std::string("? 28 :"), std::string("window.__tolvaneIpc"),
        std::string("'plugin:window|'"), std::string("'start_dragging'"), std::string("'internal_toggle_maximize'"),
        std::string("'A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY', 'VIDEO', 'IFRAME'"),
        std::string("'button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option', 'slider', "
                    "'separator'"),
        std::string("'pointer', 'col-resize', 'text'"), std::string("'DOMContentLoaded'"),
        std::string("'mousedown'"), std::string("'mouseup'")}) {
    EXPECT_NE(s.find(piece), std::string::npos) << piece;
  }
}

// Runs the script in a small fake DOM under node (installed by scripts/install-deps).
TEST(MacChromeScript, BehavesInAFakeDom) {
  // The test needs node on PATH; a zero exit status from "node --version" shows that it is there.
  ASSERT_EQ(std::system("node --version > /dev/null 2>&1"), 0) << "node is not installed";
  // The process id in the file name keeps parallel test processes from writing the same file.
  const auto file = std::filesystem::temp_directory_path() / ("tolvane-mac-chrome-" + std::to_string(getpid()) + ".js");
  std::ofstream(file) << app::MAC_CHROME_SCRIPT;
  // The DOM harness gets the script file and the app host as arguments, and 2>&1 merges its error
  // output into what popen reads.
  const std::string command = std::string("node ") + TOLVANE_SOURCE_DIR + "/src/tests/mac_chrome_dom.js " +
                              file.string() + " " + std::string(settings::APP_HOST) + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = pclose(pipe);
  // The temporary file is removed before the checks, so a failed expectation leaves nothing
  // behind.
  std::filesystem::remove(file);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Passing needs both a zero exit and the runner's summary reporting no failures.
  EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
}

}  // namespace
}  // namespace app_test
