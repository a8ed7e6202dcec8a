// A bare window of the GTK layer without the shell's core: one web view on the URL given,
// every hook printed, every bridge call answered with its own arguments. For looking at the
// window under Xvfb and for measuring the layer on its own.
#include "../src/webview_window.hpp"

#include <handy.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

using namespace tolvane::shell::gtk;

int main(int argc, char** argv) {
  apply_rendering_env();
  gtk_init(nullptr, nullptr);
  hdy_init();
  init_web_context([](std::string_view key) -> std::optional<std::string> {
    if (const char* page = std::getenv("TOLVANE_DEMO_PAGE"); page != nullptr && key == "/index.html") {
      g_autofree gchar* text = nullptr;
      if (g_file_get_contents(page, &text, nullptr, nullptr)) return std::string(text);
    }
    if (key == "/index.html")
      return std::string("<!doctype html><title>Asset</title><p>asset page<script>"
                         "__tolvaneIpc.invoke('demo|echo',{a:1}).then(v=>document.title='ok '+JSON.stringify(v))"
                         "</script>");
    return std::nullopt;
  });
  ViewSpec spec;
  spec.label = "main";
  spec.url = argc > 1 ? argv[1] : "tolvane-asset://localhost/index.html";
  spec.title = "Demo";
  spec.inner_size = {{1280, 860}};
  spec.min_inner_size = {{900, 600}};
  spec.center = true;
  spec.overlay_title_bar = true;
  spec.hidden_title = true;
  ViewHooks hooks;
  auto say = [](const std::string& line) { std::cout << line << std::endl; };
  hooks.navigation = [&](const std::string& uri) {
    say("navigation " + uri);
    return NavigationVerdict{};
  };
  hooks.new_window = [&](const std::string& uri) { say("new-window " + uri); };
  hooks.page_load = [&](bool finished, const std::string& uri) { say(std::string(finished ? "finished " : "started ") + uri); };
  hooks.title = [&](const std::string& t) { say("title " + t); };
  hooks.bridge = [&](BridgeMessage m, std::function<void(BridgeAnswer)> reply) {
    say("ipc " + m.command + " " + m.args_text + " from " + m.page_url);
    reply(nlohmann::json::parse(m.args_text, nullptr, false));
  };
  hooks.destroyed = [] { gtk_main_quit(); };
  auto* window = new WebviewWindow(spec, hooks);
  (void)window;
  gtk_main();
  return 0;
}
