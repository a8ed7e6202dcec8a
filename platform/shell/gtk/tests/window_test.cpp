// The GTK window layer on a real display (run under Xvfb): pages served from the asset scheme,
// the command bridge and who can reach it, the hooks from WebKit's signals.
#include "webview_window.hpp"

#include <gtest/gtest.h>
#include <handy.h>

#include <chrono>
#include <map>

using namespace tolvane::shell::gtk;

namespace {

std::map<std::string, std::string>& pages() {
  static std::map<std::string, std::string> p;
  return p;
}

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

class WindowLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    apply_rendering_env();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under Xvfb)";
    hdy_init();
    init_web_context([](std::string_view key) -> std::optional<std::string> {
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
        reply(nlohmann::json::parse(m.args_text));
      }
    };
    hooks.title = [this](const std::string& t) { titles.push_back(t); };
    hooks.page_load = [this](bool finished, const std::string& uri) {
      loads.push_back(std::string(finished ? "finished " : "started ") + uri);
    };
    hooks.new_window = [this](const std::string& uri) { new_windows.push_back(uri); };
    window = std::make_unique<WebviewWindow>(spec, std::move(hooks));
  }

  bool title_is(const std::string& t) {
    return spin_until([&] { return !titles.empty() && titles.back() == t; });
  }

  void TearDown() override { window.reset(); }

  std::unique_ptr<WebviewWindow> window;
  std::vector<BridgeMessage> calls;
  std::vector<std::string> titles;
  std::vector<std::string> loads;
  std::vector<std::string> new_windows;
};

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

TEST_F(WindowLayer, WindowRequestsReachTheHookAndOpenNothing) {
  pages()["/index.html"] = R"(<!doctype html><title>start</title>
    <a id="l" target="_blank" href="https://elsewhere.test/x">x</a><script>
    var w = window.open('https://elsewhere.test/y');
    var b = window.open('about:blank');
    document.getElementById('l').click();
    document.title = 'opened ' + (w === null) + ' ' + (b === null);
  </script>)";
  open("tolvane-asset://localhost/index.html");
  ASSERT_TRUE(title_is("opened true true"));
  ASSERT_TRUE(spin_until([&] { return new_windows.size() >= 3; }));
  EXPECT_EQ(new_windows, (std::vector<std::string>{"https://elsewhere.test/y", "about:blank", "https://elsewhere.test/x"}));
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
