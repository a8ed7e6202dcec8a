// The GTK window layer on a real display (run under Xvfb): pages served from the asset scheme,
// the command bridge and who can reach it, the hooks from WebKit's signals.
#include "main_loop.hpp"
#include "string_bytes.hpp"
#include "webview_window.hpp"

#include <tolvane/shell/command_text.hpp>

#include <gtest/gtest.h>
#include <handy.h>
#include <libsoup/soup.h>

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
      // An access check of the test's own: known keys only, exactly as called.
      if (m.command == "refuse" || (m.command.find("plugin:") != std::string::npos && m.command != "plugin:a|echo")) {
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
      if (uri.find("refused") == std::string::npos || uri.find("/redirect?") != std::string::npos) {
        return NavigationVerdict{};
      }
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

// A call as the web process sends it: the page URL, and the key and arguments as bytes.
GVariant* call_message(const std::string& url, std::string_view key, std::string_view args) {
  GVariant* parts[] = {g_variant_new_string(url.c_str()),
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, key.data(), key.size(), 1),
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, args.data(), args.size(), 1)};
  return g_variant_new_tuple(parts, 3);
}

std::expected<BridgeMessage, std::string> read_call(GVariant* v) {
  g_autoptr(GVariant) held = v != nullptr ? g_variant_ref_sink(v) : nullptr;
  return read_bridge_call(held);
}

// What the window takes from the web process is hostile too: a call of the wrong shape or over
// the limits is refused before anything of it is copied; deep arguments pass through as text,
// unread, for the core to refuse after its access check.
TEST(BridgeCall, TheWindowChecksTheTypeAndSizesOfACall) {
  using namespace std::string_literals;
  const std::string deep(45000, '[');
  auto ok = read_call(call_message("https://x.test/p", "plugin:a|b", deep));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->page_url, "https://x.test/p");
  EXPECT_EQ(ok->command, "plugin:a|b");
  EXPECT_EQ(ok->args_text, deep);
  // Arguments keep every byte, NULs too: the core's reader refuses them after the access check.
  auto nul_args = read_call(call_message("https://x.test/p", "plugin:a|b", "{}\0{\"a\":1}"s));
  ASSERT_TRUE(nul_args.has_value()) << nul_args.error();
  EXPECT_EQ(nul_args->args_text, "{}\0{\"a\":1}"s);

  // The same from the bytes a web process sends, unchecked until read.
  g_autoptr(GVariant) sent = g_variant_ref_sink(call_message("https://x.test/p", "k", "{}"));
  g_autoptr(GBytes) wire = g_variant_get_data_as_bytes(sent);
  g_autoptr(GVariant) received = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(sayay)"), wire, FALSE));
  auto from_wire = read_bridge_call(received);
  ASSERT_TRUE(from_wire.has_value()) << from_wire.error();
  EXPECT_EQ(from_wire->command, "k");
  EXPECT_EQ(from_wire->args_text, "{}");

  const std::string big_args(tolvane::shell::MAX_COMMAND_ARGS_BYTES + 1, ' ');
  const std::string long_key(tolvane::shell::MAX_COMMAND_KEY_BYTES + 1, 'k');
  const std::string long_url(MAX_PAGE_URL_BYTES + 1, 'u');
  const std::pair<GVariant*, std::string> bad[] = {
      {nullptr, "malformed command message"},
      {g_variant_new_string("https://x.test/\nk\n{}"), "malformed command message"},
      // C strings, as calls once came: their length is not the page's.
      {g_variant_new("(sss)", "https://x.test/", "k", "{}"), "malformed command message"},
      {g_variant_new("(say)", "https://x.test/", nullptr), "malformed command message"},
      {call_message("", "k", "{}"), "without a page"},
      {call_message(long_url, "k", "{}"), "page URL that is too long"},
      {call_message("https://x.test/", "", "{}"), "without a command"},
      {call_message("https://x.test/", long_key, "{}"), "command key longer than 256 bytes"},
      {call_message("https://x.test/", "k", big_args), "command arguments larger than 1048576 bytes"},
  };
  for (const auto& [variant, error] : bad) {
    auto r = read_call(variant);
    ASSERT_FALSE(r.has_value()) << error;
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }
}

// The key the window checks is the key the page sent, byte for byte: a key with a NUL anywhere, or
// with bytes that are no UTF-8 (a lone surrogate as a lax encoder writes it, a stray byte, an
// overlong or cut sequence), is refused; noncharacters are text and arrive whole, for the access
// check to refuse as the unknown keys they are. None becomes the granted key.
TEST(BridgeCall, TheWindowChecksTheKeyThePageSent) {
  using namespace std::string_literals;
  const std::string granted = "plugin:tolvane-keyboard|set_accessory_bar_visible";
  std::vector<std::string> refused;
  for (std::size_t at = 0; at <= granted.size(); ++at) {
    refused.push_back(granted.substr(0, at) + '\0' + granted.substr(at));
  }
  refused.push_back(granted + "\0anything"s);
  for (const std::string& bad : {"\xED\xA0\x80"s, "\xED\xB0\x80"s, "\xED\xBF\xBF"s, "\xED\xB0\x80\xED\xA0\x80"s,
                                 "\xFF"s, "\xC0\xAF"s, "\xE2\x82"s, "\x80"s}) {
    refused.push_back(bad + granted);
    refused.push_back(granted.substr(0, 7) + bad + granted.substr(7));
    refused.push_back(granted + bad);
  }
  for (const auto& key : refused) {
    auto r = read_call(call_message("https://x.test/", key, "{}"));
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(key) << " ran as " << testing::PrintToString(r->command);
    EXPECT_EQ(r.error(), "invalid command key") << testing::PrintToString(key);
  }
  for (const std::string& odd : {"\xEF\xBF\xBE"s, "\xEF\xBF\xBF"s}) {
    for (const auto& key : {granted + odd, odd + granted, granted.substr(0, 7) + odd + granted.substr(7)}) {
      auto r = read_call(call_message("https://x.test/", key, "{}"));
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->command, key);
    }
  }
}

// The web-process extension carries a page's strings as the bytes they hold, NULs and
// noncharacters included, and refuses one that holds a lone surrogate, which the engine's own
// conversion would cut off without a word; so a caller past the page's checks gets no other key
// through. (A bare JavaScript context: the conversion is the engine's, not the page's.)
TEST(BridgeCall, TheExtensionCarriesThePagesStringsWhole) {
  using namespace std::string_literals;
  g_autoptr(JSCContext) context = jsc_context_new();
  auto carried = [&](const std::string& js, std::size_t max = 1 << 20) -> std::optional<std::string> {
    g_autoptr(JSCValue) value = jsc_context_evaluate(context, js.c_str(), -1);
    g_autoptr(GBytes) bytes = string_bytes(value, max);
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data != nullptr ? data : "", size);
  };
  const std::string key = "plugin:a|b";
  for (std::size_t at = 0; at <= key.size(); ++at) {
    const auto js = "'" + key.substr(0, at) + "\\0" + key.substr(at) + "'";
    EXPECT_EQ(carried(js), key.substr(0, at) + '\0' + key.substr(at)) << js;
  }
  const std::pair<std::string, std::optional<std::string>> table[] = {
      {"'" + key + "'", key},
      {"''", ""s},
      {"'" + key + "\\uFFFE'", key + "\xEF\xBF\xBE"},
      {"'" + key + "\\uFFFF'", key + "\xEF\xBF\xBF"},
      {"'\\uD83D\\uDE00" + key + "'", "\xF0\x9F\x98\x80" + key},
      {"'é" + key + "'", "\xC3\xA9" + key},
      {"'" + key + "\\uD800'", std::nullopt},
      {"'" + key + "\\uDBFF'", std::nullopt},
      {"'\\uDC00" + key + "'", std::nullopt},
      {"'plugin:\\uD800a|b'", std::nullopt},
      {"'" + key + "\\uDE00\\uD83D'", std::nullopt},
      {"'" + key + "\\uD800\\0'", std::nullopt},
      {"42", std::nullopt},
      {"({toString: function () { return 'plugin:a|b'; }})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [js, expected] : table) EXPECT_EQ(carried(js), expected) << js;
  // A string past the limit is not converted at all.
  EXPECT_EQ(carried("'k'.repeat(11)", 10), std::nullopt);
  EXPECT_EQ(carried("'k'.repeat(10)", 10), std::string(10, 'k'));
}

// The page's bridge refuses what it cannot send as the shell would check it (a NUL anywhere, a
// lone surrogate), and sends noncharacters as they are: the window sees exactly the key called,
// so only the granted key itself is answered.
TEST_F(WindowLayer, TheKeyTheWindowChecksIsTheKeyThePageCalled) {
  pages()["/index.html"] = R"(<!doctype html><title>start</title><script>
    var granted = 'plugin:a|echo', keys = [];
    for (var i = 0; i <= granted.length; i++) keys.push(granted.slice(0, i) + '\0' + granted.slice(i));
    ['\uD800', '\uDBFF', '\uDC00', '\uDFFF', '\uDC00\uD800', '\uFFFE', '\uFFFF'].forEach(function (odd) {
      keys.push(granted + odd, odd + granted, granted.slice(0, 7) + odd + granted.slice(7));
    });
    keys.push(granted);
    var out = [];
    (function next(i) {
      if (i === keys.length) { document.title = 'done ' + out.join(','); return; }
      window.__tolvaneIpc.invoke(keys[i], {}).then(
        function () { out.push(i + ':resolved'); next(i + 1); },
        function (e) { out.push(i + ':' + e); next(i + 1); });
    })(0);
  </script>)";
  open("tolvane-asset://localhost/index.html");
  ASSERT_TRUE(pump_until([&] { return !titles.empty() && titles.back().starts_with("done"); })) << titles.back();
  const std::string granted = "plugin:a|echo";
  std::vector<std::string> expected;
  const std::size_t nuls = granted.size() + 1;
  for (std::size_t i = 0; i < nuls + 5 * 3; ++i) expected.push_back(std::to_string(i) + ":invalid command key");
  for (std::size_t i = nuls + 5 * 3; i < nuls + 7 * 3; ++i) expected.push_back(std::to_string(i) + ":not allowed");
  expected.push_back(std::to_string(nuls + 7 * 3) + ":resolved");
  std::string joined;
  for (const auto& e : expected) joined += (joined.empty() ? "" : ",") + e;
  EXPECT_EQ(titles.back(), "done " + joined);
  // The noncharacters' keys reached the window whole, and the granted key only once, as itself.
  std::vector<std::string> keys;
  for (const auto& c : calls) keys.push_back(c.command);
  const std::string fffe = "\xEF\xBF\xBE", ffff = "\xEF\xBF\xBF";
  EXPECT_EQ(keys, (std::vector<std::string>{granted + fffe, fffe + granted, "plugin:" + fffe + "a|echo",
                                            granted + ffff, ffff + granted, "plugin:" + ffff + "a|echo", granted}));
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
  // A call let through would reach the window before the title the same script sets after it.
  run_in_popup("opener.document.title = 'called ' + typeof kept('after', {});");
  ASSERT_TRUE(title_is("called object")) << titles.back();
  EXPECT_EQ(calls.size(), 1u);
}

// Windows come only from a user's action (a script the window runs counts as one), in every
// frame: a page's or a frame's own script opens nothing, however it asks (window.open, a targeted
// link clicked, dispatched or detached, a targeted form submitted); the same requests made while
// the user acts go to the new-window hook, from the top frame and from embedded frames alike.
TEST_F(WindowLayer, WindowRequestsComeFromAnyFrameOnlyWithAGesture) {
  pages()["/frame.html"] = R"(<!doctype html>
    <a id="fl" target="_blank" href="https://elsewhere.test/frame-link">x</a>
    <form id="ff" target="_blank" method="get" action="https://elsewhere.test/frame-form"></form><script>
    window.tryAll = function (tag) {
      var w = window.open('https://elsewhere.test/frame-open-' + tag);
      var a = document.createElement('a');
      a.href = 'https://elsewhere.test/detached-' + tag;
      a.target = '_blank';
      a.click();
      var b = document.createElement('a'), inner = document.createElement('span');
      b.href = 'https://elsewhere.test/dispatched-' + tag;
      b.target = '_blank';
      b.appendChild(inner);
      document.body.appendChild(b);
      inner.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
      var f = document.getElementById('ff');
      f.action = 'https://elsewhere.test/frame-form-' + tag;
      f.submit();
      return w === null;
    };
    parent.postMessage('frame ' + tryAll('auto'), '*');
  </script>)";
  pages()["/index.html"] = R"(<!doctype html><title>start</title>
    <a id="l" target="_blank" href="https://elsewhere.test/link">x</a><script>
    var w = window.open('https://elsewhere.test/no-gesture');
    addEventListener('message', function (e) { document.title = 'top ' + (w === null) + ', ' + e.data; });
  </script><iframe src="frame.html"></iframe>)";
  open("tolvane-asset://localhost/index.html");
  ASSERT_TRUE(title_is("top true, frame true")) << titles.back();
  window->eval(R"(
    frames[0].document.getElementById('fl').click();
    frames[0].tryAll('click');
    window.open('https://elsewhere.test/top');
    document.getElementById('l').click();)");
  const std::vector<std::string> expected{
      "https://elsewhere.test/detached-click",     "https://elsewhere.test/dispatched-click",
      "https://elsewhere.test/frame-form-click?",  "https://elsewhere.test/frame-link",
      "https://elsewhere.test/frame-open-click",   "https://elsewhere.test/link",
      "https://elsewhere.test/top"};
  ASSERT_TRUE(pump_until([&] { return new_windows.size() >= expected.size(); })) << testing::PrintToString(new_windows);
  // A round trip through the page after the last request: anything else asked would be in by now.
  window->eval("document.title = 'end';");
  ASSERT_TRUE(title_is("end"));
  auto got = new_windows;
  std::ranges::sort(got);
  EXPECT_EQ(got, expected);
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
  EXPECT_EQ(titles.back(), "frame loaded");
  window->eval("document.title = 'still ' + location.pathname;");
  EXPECT_TRUE(title_is("still /index.html"));
  EXPECT_EQ(routed, std::vector<std::string>{"tolvane-asset://localhost/refused-top.html"});
  EXPECT_FALSE(was_served("/refused-top.html"));
}

// A small HTTP server on the loopback device, on the test's main loop: "/redirect?URL" answers 302
// to URL, any other path a page titled with its path. It records the paths asked for.
class LocalServer {
 public:
  LocalServer() {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, handle, this, nullptr);
    g_autoptr(GError) error = nullptr;
    soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
    GSList* uris = soup_server_get_uris(server_);
    if (uris != nullptr) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~LocalServer() { g_object_unref(server_); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> paths;

 private:
  static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    static_cast<LocalServer*>(data)->paths.emplace_back(path);
    const char* query = g_uri_get_query(soup_server_message_get_uri(message));
    if (g_strcmp0(path, "/redirect") == 0 && query != nullptr) {
      g_autofree char* target = g_uri_unescape_string(query, nullptr);
      soup_server_message_set_redirect(message, 302, target);
      return;
    }
    const std::string page = std::string("<!doctype html><title>") + path + "</title>";
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, page.data(), page.size());
  }
  SoupServer* server_ = nullptr;
  int port_ = 0;
};

// A load that fails is no finished load: WebKit still ends it with LOAD_FINISHED and then shows its
// error page under the failed URL, and the hook hears of neither; the next load that works
// finishes as ever.
TEST_F(WindowLayer, AFailedLoadAndItsErrorPageDoNotFinishForTheHook) {
  LocalServer server;
  // A port nothing listens on: the connection is refused.
  GSocket* probe = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  g_autoptr(GSocketAddress) any = g_inet_socket_address_new(loopback, 0);
  ASSERT_TRUE(g_socket_bind(probe, any, TRUE, nullptr));
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(probe, nullptr);
  const auto closed_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(probe);
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/chat";
  for (const std::string& failing : {std::string("tolvane-asset://localhost/missing.html"), refused}) {
    SCOPED_TRACE(failing);
    open(failing);
    // WebKit's own account: the failed load ends, then the error page's load ends.
    int finished = 0;
    g_signal_connect(window->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer n) {
                       if (e == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(n);
                     }),
                     &finished);
    ASSERT_TRUE(pump_until([&] { return finished >= 2; }));
    EXPECT_EQ(window->uri(), failing);
    EXPECT_EQ(loads, std::vector<std::string>{"started " + failing});
    window->load(server.url("/chat"));
    ASSERT_TRUE(title_is("/chat"));
    ASSERT_TRUE(pump_until([&] { return finished >= 3; }));
    EXPECT_EQ(loads, (std::vector<std::string>{"started " + failing, "started " + server.url("/chat"),
                                               "finished " + server.url("/chat")}));
    g_signal_handlers_disconnect_by_data(window->view(), &finished);
    window.reset();
    loads.clear();
    titles.clear();
  }
}

// A redirect of the top frame's load to a URL the hook refuses (another scheme, view-source:, a
// page the policy sends outside) is routed once and never followed: the request for its target
// never leaves and the window keeps the page it showed, with no load finished.
TEST_F(WindowLayer, ARefusedRedirectOfTheTopFrameLeavesItsPage) {
  LocalServer server;
  open(server.url("/start"));
  ASSERT_TRUE(title_is("/start"));
  const std::string targets[] = {"tolvane://open?path=/refused", "view-source:" + server.url("/refused-source"),
                                 server.url("/refused-page")};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    routed.clear();
    loads.clear();
    g_autofree char* query = g_uri_escape_string(target.c_str(), nullptr, FALSE);
    window->eval("location.href = " + nlohmann::json(server.url("/redirect?") + query).dump() + ";");
    ASSERT_TRUE(pump_until([&] { return !routed.empty(); }));
    window->eval("document.title = 'still ' + location.href;");
    ASSERT_TRUE(title_is("still " + server.url("/start"))) << titles.back();
    EXPECT_EQ(routed, std::vector<std::string>{target});
    // The view's own address goes back to the page once WebKit has ended the load.
    EXPECT_TRUE(pump_until([&] { return window->uri() == server.url("/start"); })) << window->uri();
    EXPECT_EQ(std::ranges::count_if(loads, [](const auto& l) { return l.starts_with("finished"); }), 0);
  }
  EXPECT_EQ(std::ranges::count_if(server.paths, [](const auto& p) { return p.starts_with("/refused"); }), 0);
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
