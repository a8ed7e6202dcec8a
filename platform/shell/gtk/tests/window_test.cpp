// The GTK window layer on a real display (run under Xvfb): pages served from the asset scheme,
// the command bridge and who can reach it, the hooks from WebKit's signals.
#include "main_loop.hpp"
#include "webview_window.hpp"

#include <tolvane/shell/command_text.hpp>

#include <gtest/gtest.h>
#include <handy.h>

#include <algorithm>
#include <chrono>
#include <map>

using namespace tolvane::shell::gtk;

namespace {

std::map<std::string, std::string>& pages() {
  static std::map<std::string, std::string> p;
  return p;
}

// Every asset key the scheme was asked for, in order.
std::vector<std::string>& served() {
  static std::vector<std::string> s;
  return s;
}

// A scheme of no standing, for a page that is not one of the shell's own.
void serve_foreign(WebKitURISchemeRequest* request, gpointer) {
  static const std::string page = R"(<!doctype html><title>foreign</title><script>
    var s = document.createElement('script');
    s.src = 'tolvane-asset://localhost/secret.js';
    s.onload = function () { document.title = 'asset loaded'; };
    s.onerror = function () { document.title = 'asset refused'; };
    document.head.appendChild(s);
  </script>)";
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
}

class WindowLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    apply_rendering_env();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under Xvfb)";
    hdy_init();
    webkit_web_context_register_uri_scheme(web_context(), "tolvane-foreign", serve_foreign, nullptr,
                                           nullptr);
    init_web_context([](std::string_view key) -> std::optional<std::string> {
      served().emplace_back(key);
      auto it = pages().find(std::string(key));
      if (it == pages().end()) return std::nullopt;
      return it->second;
    });
  }

  void open(const std::string& url, std::vector<ViewScript> init = {}) {
    ViewSpec spec;
    spec.label = "main";
    spec.url = url;
    spec.title = "Tolvane";
    spec.inner_size = {{800, 600}};
    spec.overlay_title_bar = true;
    spec.hidden_title = true;
    spec.init_scripts = std::move(init);
    ViewHooks hooks;
    hooks.bridge = [this](BridgeMessage m, std::function<void(BridgeAnswer)> reply) {
      calls.push_back(m);
      if (m.command == "refuse") {
        reply(std::unexpected(std::string("not allowed")));
      } else {
        // The shell reads arguments only after its access check; a forged call gets no echo here.
        reply(m.command == "forged" ? nlohmann::json(nullptr) : nlohmann::json::parse(m.args_text));
      }
    };
    hooks.title = [this](const std::string& t) { titles.push_back(t); };
    hooks.page_load = [this](bool finished, const std::string& uri) {
      loads.push_back(std::string(finished ? "finished " : "started ") + uri);
    };
    hooks.new_window = [this](const std::string& uri) { new_windows.push_back(uri); };
    // Pages whose name says "refused" may not be the top frame's; the refusal routes them.
    hooks.navigation = [this](const std::string& uri) {
      if (uri.find("refused") == std::string::npos) return NavigationVerdict{};
      return NavigationVerdict{false, [this, uri] { routed.push_back(uri); }};
    };
    window = std::make_unique<WebviewWindow>(spec, std::move(hooks));
  }

  bool title_is(const std::string& t) {
    return pump_until([&] { return !titles.empty() && titles.back() == t; });
  }

  void TearDown() override { window.reset(); }

  std::unique_ptr<WebviewWindow> window;
  std::vector<BridgeMessage> calls;
  std::vector<std::string> titles;
  std::vector<std::string> loads;
  std::vector<std::string> new_windows;
  std::vector<std::string> routed;
};

bool was_served(const std::string& key) { return std::ranges::find(served(), key) != served().end(); }

TEST_F(WindowLayer, BridgeAnswersTheTopPageAndNamesItsUrl) {
  pages()["/index.html"] = R"(<!doctype html><title>start</title><script>
    var b = window.__tolvaneIpc;
    try { window.__tolvaneIpc = null; } catch (e) {}
    b.invoke('plugin:a|echo', {n: 1}).then(function (v) {
      return window.__tolvaneIpc.invoke('refuse', {}).then(
        function () { document.title = 'wrongly resolved'; },
        function (e) { document.title = 'got ' + JSON.stringify(v) + ' then ' + e; });
    });
  </script>)";
  open("tolvane-asset://localhost/index.html");
  ASSERT_TRUE(title_is(R"(got {"n":1} then not allowed)")) << (titles.empty() ? "" : titles.back());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command, "plugin:a|echo");
  EXPECT_EQ(calls[0].page_url, "tolvane-asset://localhost/index.html");
  EXPECT_EQ(loads.front(), "started tolvane-asset://localhost/index.html");
  EXPECT_EQ(loads.back(), "finished tolvane-asset://localhost/index.html");
}

// Nothing but the top document's own bridge reaches the handler: not a frame of another origin
// posting to the handler or raising the bridge's event, not the top page posting directly.
TEST_F(WindowLayer, FramesAndForgedMessagesNeverReachTheHandler) {
  pages()["/frame.html"] = R"(<!doctype html><script>
    var tried = [];
    try { window.webkit.messageHandlers.tolvaneIpc.postMessage('{"cmd":"forged-frame","url":"x"}'); tried.push('posted'); }
    catch (e) { tried.push('no handler'); }
    tried.push(typeof window.__tolvaneIpc);
    window.dispatchEvent(new CustomEvent('__tolvane_ipc_request', {detail: '{"id":1,"cmd":"forged-event"}'}));
    try { parent.dispatchEvent(new CustomEvent('__tolvane_ipc_request', {detail: '{"id":1,"cmd":"forged-parent"}'})); }
    catch (e) { tried.push('parent closed'); }
    parent.postMessage(tried.join(','), '*');
  </script>)";
  pages()["/index.html"] = R"(<!doctype html><title>start</title><script>
    var direct;
    try { window.webkit.messageHandlers.tolvaneIpc.postMessage('{"cmd":"forged-top","url":"x"}'); direct = 'posted'; }
    catch (e) { direct = 'no handler'; }
    window.addEventListener('message', function (e) {
      setTimeout(function () {
        window.__tolvaneIpc.invoke('after', {}).then(function () { document.title = direct + ';' + e.data; });
      }, 200);
    });
  </script><iframe sandbox="allow-scripts" src="frame.html"></iframe>)";
  open("tolvane-asset://localhost/index.html");
  ASSERT_TRUE(title_is("no handler;no handler,undefined,parent closed")) << (titles.empty() ? "" : titles.back());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, "after");
}

// Messages a page cannot make the shell carry: the page's own bridge refuses them with the
// shell's error, and the events that once carried calls between worlds carry nothing now.
TEST_F(WindowLayer, TheBridgeRefusesDeepLargeAndMalformedCallsAndStays) {
  pages()["/index.html"] = R"(<!doctype html><title>start</title><script>
    var deep = []; for (var i = 0; i < 45000; i++) deep = [deep];
    var cases = [['k', deep], ['k', 'x'.repeat(1100000)], ['k'.repeat(300), {}], ['a\0b', {}]];
    var errors = [];
    (function next(i) {
      if (i === cases.length) {
        var text = '[' .repeat(45000) + ']'.repeat(45000);
        window.dispatchEvent(new CustomEvent('__tolvane_ipc_request', { detail: '77\0forged\0' + text }));
        window.__tolvaneIpc.invoke('after', {ok: 1}).then(function (v) { document.title = errors.join(' | ') + ' | ' + JSON.stringify(v); });
        return;
      }
      window.__tolvaneIpc.invoke(cases[i][0], cases[i][1]).then(
        function () { errors.push('resolved'); next(i + 1); }, function (e) { errors.push(String(e)); next(i + 1); });
    })(0);
  </script>)";
  open("tolvane-asset://localhost/index.html");
  ASSERT_TRUE(pump_until([&] { return !titles.empty() && titles.back() != "start"; })) << titles.back();
  EXPECT_EQ(titles.back(),
            "command arguments nested deeper than 64 levels | command arguments larger than 1048576 bytes | "
            "command key longer than 256 bytes | invalid command key | {\"ok\":1}");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, "after");
}

// What the window takes from the web process is hostile too: a call of the wrong shape or over
// the limits is refused before anything of it is copied; deep arguments pass through as text,
// unread, for the core to refuse after its access check.
TEST(BridgeCall, TheWindowChecksTheTypeAndSizesOfACall) {
  auto call = [](GVariant* v) {
    g_autoptr(GVariant) held = v != nullptr ? g_variant_ref_sink(v) : nullptr;
    return read_bridge_call(held);
  };
  const std::string deep(45000, '[');
  auto ok = call(g_variant_new("(sss)", "https://x.test/p", "plugin:a|b", deep.c_str()));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->page_url, "https://x.test/p");
  EXPECT_EQ(ok->command, "plugin:a|b");
  EXPECT_EQ(ok->args_text, deep);

  // The same from the bytes a web process sends, unchecked until read.
  g_autoptr(GVariant) sent = g_variant_ref_sink(g_variant_new("(sss)", "https://x.test/p", "k", "{}"));
  g_autoptr(GBytes) wire = g_variant_get_data_as_bytes(sent);
  g_autoptr(GVariant) received = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(sss)"), wire, FALSE));
  auto from_wire = read_bridge_call(received);
  ASSERT_TRUE(from_wire.has_value()) << from_wire.error();
  EXPECT_EQ(from_wire->args_text, "{}");

  const std::string big_args(tolvane::shell::MAX_COMMAND_ARGS_BYTES + 1, ' ');
  const std::string long_key(tolvane::shell::MAX_COMMAND_KEY_BYTES + 1, 'k');
  const std::string long_url(MAX_PAGE_URL_BYTES + 1, 'u');
  const std::pair<GVariant*, std::string> bad[] = {
      {nullptr, "malformed command message"},
      {g_variant_new_string("https://x.test/\nk\n{}"), "malformed command message"},
      {g_variant_new("(ss)", "https://x.test/", "k"), "malformed command message"},
      {g_variant_new("(ssss)", "https://x.test/", "k", "{}", "x"), "malformed command message"},
      {g_variant_new("(sss)", "", "k", "{}"), "without a page"},
      {g_variant_new("(sss)", long_url.c_str(), "k", "{}"), "page URL that is too long"},
      {g_variant_new("(sss)", "https://x.test/", "", "{}"), "without a command"},
      {g_variant_new("(sss)", "https://x.test/", long_key.c_str(), "{}"), "command key longer than 256 bytes"},
      {g_variant_new("(sss)", "https://x.test/", "k", big_args.c_str()), "command arguments larger than 1048576 bytes"},
  };
  for (const auto& [variant, error] : bad) {
    auto r = call(variant);
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }
}

// A function of the bridge kept by another window speaks for its own document only while the top
// frame shows it: once the top frame has moved on to another document, its calls are refused and
// never reach the hook, though the new document is of the same origin.
TEST_F(WindowLayer, AFunctionKeptFromANavigatedAwayDocumentIsRefused) {
  pages()["/index.html"] = R"(<!doctype html><title>start</title>)";
  pages()["/next.html"] = R"(<!doctype html><title>next</title>)";
  open("tolvane-asset://localhost/index.html");
  ASSERT_TRUE(title_is("start"));
  // A window the page opens, related to it (the shell itself opens none: the test's own).
  WebKitWebView* popup = nullptr;
  std::unique_ptr<GtkWidget, void (*)(GtkWidget*)> holder(gtk_offscreen_window_new(), gtk_widget_destroy);
  const gulong create = g_signal_connect(window->view(), "create",
                                         G_CALLBACK(+[](WebKitWebView* view, WebKitNavigationAction*, gpointer data) {
                                           auto* out = static_cast<WebKitWebView**>(data);
                                           *out = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
                                           return GTK_WIDGET(*out);
                                         }),
                                         &popup);
  // The window's navigation decisions refuse every new window before WebKit asks for a view.
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA);
  g_signal_handlers_block_matched(window->view(), match, decide, 0, nullptr, nullptr, window.get());
  window->eval("window.open('about:blank').kept = window.__tolvaneIpc.invoke; document.title = 'opened';");
  ASSERT_TRUE(title_is("opened")) << titles.back();
  g_signal_handlers_unblock_matched(window->view(), match, decide, 0, nullptr, nullptr, window.get());
  g_signal_handler_disconnect(window->view(), create);
  ASSERT_NE(popup, nullptr);
  gtk_container_add(GTK_CONTAINER(holder.get()), GTK_WIDGET(popup));
  auto run_in_popup = [&](const char* script) {
    webkit_web_view_evaluate_javascript(popup, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  // While the top frame shows the document, the kept function calls for it.
  run_in_popup("kept('before', {}).then(function () { opener.document.title = 'before resolved'; });");
  ASSERT_TRUE(title_is("before resolved")) << titles.back();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].page_url, "tolvane-asset://localhost/index.html");

  window->eval("location.href = 'next.html';");
  ASSERT_TRUE(title_is("next"));
  // The old document's promise settles in a realm that runs nothing any more: what counts is
  // that the call was made and never reached the hook.
  run_in_popup("opener.document.title = 'called ' + typeof kept('after', {});");
  ASSERT_TRUE(title_is("called object")) << titles.back();
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(calls.size(), 1u);
}

// Windows come from the top frame only, and only from a user's action (a script the window runs
// counts as one): a page's own script is stopped by the popup blocker; an embedded frame has no
// window.open, and its links and forms that target a new window do nothing, however its scripts
// try.
TEST_F(WindowLayer, WindowRequestsComeOnlyFromTheTopFrameWithAGesture) {
  pages()["/frame.html"] = R"(<!doctype html>
    <a id="fl" target="_blank" href="https://elsewhere.test/frame-link">x</a>
    <form id="ff" target="_blank" method="get" action="https://elsewhere.test/frame-form"></form><script>
    window.tryAll = function () {
      Element.prototype.getAttribute = function () { return null; };
      document.getElementById('fl').click();
      var a = document.createElement('a');
      a.href = 'https://elsewhere.test/detached';
      a.target = '_blank';
      a.click();
      var b = document.createElement('a'), inner = document.createElement('span');
      b.href = 'https://elsewhere.test/dispatched';
      b.target = '_blank';
      b.appendChild(inner);
      inner.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
      document.getElementById('ff').submit();
      document.getElementById('ff').requestSubmit();
    };
  </script>)";
  pages()["/index.html"] = R"(<!doctype html><title>start</title>
    <a id="l" target="_blank" href="https://elsewhere.test/link">x</a><iframe src="frame.html"></iframe><script>
    var w = window.open('https://elsewhere.test/no-gesture');
    addEventListener('load', function () { document.title = 'ready ' + (w === null); });
  </script>)";
  open("tolvane-asset://localhost/index.html");
  ASSERT_TRUE(title_is("ready true"));
  window->eval(R"(
    var f = frames[0].open('https://elsewhere.test/frame-open');
    frames[0].tryAll();
    window.open('https://elsewhere.test/top');
    document.getElementById('l').click();
    document.title = 'frame open ' + (f === null);)");
  ASSERT_TRUE(title_is("frame open true"));
  ASSERT_TRUE(pump_until([&] { return new_windows.size() >= 2; }));
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(new_windows, (std::vector<std::string>{"https://elsewhere.test/top", "https://elsewhere.test/link"}));
}

// A URL the hook refuses for the top frame loads in an embedded frame and routes nothing; in the
// top frame its request never leaves, the page stays, and the refusal is routed once.
TEST_F(WindowLayer, OnlyTheTopFramesRefusedNavigationsAreStoppedAndRouted) {
  served().clear();
  pages()["/refused-frame.html"] = R"(<!doctype html><script>parent.postMessage('frame loaded', '*');</script>)";
  pages()["/refused-top.html"] = R"(<!doctype html><title>refused page shown</title>)";
  pages()["/index.html"] = R"(<!doctype html><title>start</title><script>
    addEventListener('message', function (e) { document.title = e.data; });
  </script><iframe src="refused-frame.html"></iframe>)";
  open("tolvane-asset://localhost/index.html");
  ASSERT_TRUE(title_is("frame loaded"));
  EXPECT_TRUE(routed.empty());
  window->eval("location.href = 'refused-top.html';");
  ASSERT_TRUE(pump_until([&] { return !routed.empty(); }));
  pump_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(routed, std::vector<std::string>{"tolvane-asset://localhost/refused-top.html"});
  EXPECT_FALSE(was_served("/refused-top.html"));
  EXPECT_EQ(titles.back(), "frame loaded");
  window->eval("document.title = 'still ' + location.pathname;");
  EXPECT_TRUE(title_is("still /index.html"));
}

TEST_F(WindowLayer, AssetsAnswerOnlyTheShellsOwnPages) {
  served().clear();
  pages()["/secret.js"] = "document.title = 'asset ran';";
  open("tolvane-foreign://host/page.html");
  ASSERT_TRUE(pump_until([&] { return !titles.empty() && titles.back().starts_with("asset"); }));
  EXPECT_EQ(titles.back(), "asset refused");
  EXPECT_FALSE(was_served("/secret.js"));
}

TEST_F(WindowLayer, InitScriptsRunAfterTheBridgeInTheTopFrameOnly) {
  pages()["/f.html"] = R"(<!doctype html><script>parent.postMessage(String(window.__initRan), '*');</script>)";
  pages()["/index.html"] = R"(<!doctype html><title>start</title><script>
    window.addEventListener('message', function (e) { document.title = window.__initRan + ' ' + e.data; });
  </script><iframe src="f.html"></iframe>)";
  open("tolvane-asset://localhost/index.html",
       {ViewScript{"window.__initRan = typeof window.__tolvaneIpc.invoke;", true}});
  EXPECT_TRUE(title_is("function undefined")) << (titles.empty() ? "" : titles.back());
}

}  // namespace
