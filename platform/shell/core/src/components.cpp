// The shell's components: single-instance guard, deep-link receiver, message dialogs, update
// service settings and URL opener. Each is a plugin of its own name.
#include "app_core.hpp"

#include <tolvane/shell/launch_links.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <utility>

namespace tolvane::shell {

using detail::Access;
using detail::AppCore;

namespace {

// Maps only the ASCII letters A to Z and leaves every other byte as it is, so "MyApp" becomes
// "myapp" while non-ASCII bytes pass through unchanged and no locale is consulted.
std::string lower_ascii(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// The URLs among `args` whose scheme is one of `schemes`, parsed.
std::vector<url::Url> urls_of_schemes(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  // Order follows `args`; an argument that does not parse as a URL, such as the program path or a
  // flag, is skipped rather than reported.
  std::vector<url::Url> urls;
  for (const auto& arg : args) {
    auto parsed = url::parse(arg);
    if (!parsed) continue;
    // The match is an exact string comparison, so a URL is kept only if the parsed scheme equals
    // one of the stored lower-case schemes.
    if (std::ranges::find(schemes, parsed->scheme) == schemes.end()) continue;
    urls.push_back(std::move(*parsed));
  }
  return urls;
}

// {"desktop": {"schemes": [...]}}; a single text stands for a list of one.
Result<std::vector<std::string>> deep_link_schemes(const Json& settings) {
  // Missing pieces (null settings, no "desktop", no "schemes") give an empty list rather than an
  // error; only a piece of the wrong type fails.
  std::vector<std::string> schemes;
  if (settings.is_null()) return schemes;
  if (!settings.is_object()) return fail("settings must be an object");
  auto desktop = settings.find("desktop");
  if (desktop == settings.end() || desktop->is_null()) return schemes;
  if (!desktop->is_object()) return fail("\"desktop\" must be an object");
  auto list = desktop->find("schemes");
  if (list == desktop->end() || list->is_null()) return schemes;
  if (list->is_string()) {
    schemes.push_back(lower_ascii(list->get<std::string>()));
    return schemes;
  }
  if (!list->is_array()) return fail("\"desktop.schemes\" must be a list of texts");
  for (const auto& scheme : *list) {
    // One bad entry fails the whole list instead of being skipped, so ["myapp", 3] or ["myapp",
    // ""] is rejected outright.
    if (!scheme.is_string() || scheme.get<std::string>().empty()) {
      return fail("\"desktop.schemes\" must be a list of texts");
    }
    schemes.push_back(lower_ascii(scheme.get<std::string>()));
  }
  return schemes;
}

// Calls `f` exactly once: with the first answer given, or with false when every copy is
// dropped unanswered.
class AnswerOnce {
 public:
  // Held through a shared_ptr because copying is deleted; when the last holder drops it, the
  // destructor answers false, and that does nothing if an answer was already given.
  explicit AnswerOnce(std::function<void(bool)> f) : f_(std::move(f)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;
  ~AnswerOnce() { (*this)(false); }
  void operator()(bool value) {
    // The atomic exchange lets only the first caller through, even across threads; a null `f_` is
    // marked done but never called, and an exception from `f_` is swallowed.
    if (done_.exchange(true) || !f_) return;
    try {
      f_(value);
    } catch (...) {
    }
  }

 private:
  std::function<void(bool)> f_;
  std::atomic<bool> done_{false};
};

// Hands plain links that open a new browsing context to the opener instead of the web view.
constexpr std::string_view kOpenerLinkScript = R"JS((function () {
  if (window.__tolvaneOpenerLinks) return;
  window.__tolvaneOpenerLinks = true;
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var link = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!link || (link.target !== '_blank' && !event.metaKey && !event.ctrlKey)) return;
    var href = link.href;
    if (!/^(https?:|mailto:|tel:)/i.test(href)) return;
    var bridge = window.__tolvaneIpc;
    if (!bridge || typeof bridge.invoke !== 'function') return;
    event.preventDefault();
    bridge.invoke('plugin:opener|open_url', { url: href });
  }, true);
})();)JS";

}  // namespace

// Takes copies of the schemes and listeners under `mu_`, then calls the listeners unlocked, so a
// listener can call back into the core without deadlocking; answers false when no receiver is set
// up or no argument matches.
bool detail::AppCore::deep_link_forward(const std::vector<std::string>& args) {
  std::vector<std::string> schemes;
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mu_);
    if (!deep_link_) return false;
    schemes = deep_link_->schemes;
    listeners = deep_link_listeners_;
  }
  auto urls = urls_of_schemes(args, schemes);
  if (urls.empty()) return false;
  Json payload = Json::array();
  for (const auto& u : urls) payload.push_back(u.href());
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const auto& listener : listeners) detail::guarded("a deep-link listener", [&] { listener(text); });
  return true;
}

// ---------------------------------------------------------------- single-instance guard

bool detail::AppCore::take_launch(std::vector<std::string> args, std::string cwd) {
  // A launch is always held first; if delivery is already open, a dispatched task delivers it, and
  // one such task may deliver several held launches, leaving later ones nothing to do.
  bool ready = false;
  {
    std::lock_guard lock(mu_);
    if (!launches_open_) return false;
    held_launches_.push_back(HeldLaunch{std::move(args), std::move(cwd)});
    ready = launches_ready_;
  }
  if (ready) {
    std::weak_ptr<AppCore> weak = weak_from_this();
    // Should the loop end first, close_launches() delivers what is held.
    (void)dispatch([weak] {
      if (auto c = weak.lock()) c->deliver_launches();
    });
  }
  return true;
}

void detail::AppCore::set_second_instance_handler(SecondInstanceHandler handler) {
  std::lock_guard lock(mu_);
  second_handler_ = std::move(handler);
}

// Marks delivery open before delivering, so a launch taken concurrently is either in this batch or
// dispatched on its own.
void detail::AppCore::open_launch_delivery() {
  {
    std::lock_guard lock(mu_);
    launches_ready_ = true;
  }
  deliver_launches();
}

// Closing stops `take_launch` from accepting more; what is already held is delivered here only
// when delivery was opened.
void detail::AppCore::close_launches() {
  bool ready = false;
  {
    std::lock_guard lock(mu_);
    launches_open_ = false;
    ready = launches_ready_;
  }
  if (ready) deliver_launches();
}

// The swap empties `held_launches_` under the lock, so each held launch is handed to exactly one
// call; the handler is copied so it runs without the lock held.
void detail::AppCore::deliver_launches() {
  std::vector<HeldLaunch> held;
  SecondInstanceHandler handler;
  {
    std::lock_guard lock(mu_);
    held.swap(held_launches_);
    handler = second_handler_;
  }
  App handle = app();
  // The desktop opens a link by launching the program with it: such a launch is the link's
  // arrival, as a link opened in a running application is elsewhere, and not a second launch that
  // brings the application forward (a sign-in callback must not show a hidden window).
  for (const auto& launch : held) {
    // A launch carrying links of a configured scheme goes to the deep-link listeners only, and the
    // second-instance handler is not called for it.
    if (deep_link_forward(launch.args)) continue;
    if (handler) detail::guarded("the second-instance handler", [&] { handler(handle, launch.args, launch.cwd); });
  }
}

namespace {
// A later launch hands over only its deep links, so the guard needs the deep-link receiver's
// schemes before that receiver is set up.
std::vector<std::string> configured_schemes(const ShellSetup& setup) {
  // Unreadable deep-link settings give no schemes here; the deep-link plugin's own setup reports
  // that error.
  auto found = setup.settings.plugin_settings.find("deep-link");
  if (found == setup.settings.plugin_settings.end()) return {};
  return deep_link_schemes(found->second).value_or(std::vector<std::string>{});
}
}  // namespace

Plugin single_instance(SecondInstanceHandler on_second) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [on_second = std::move(on_second)](App& app, const Json&) -> Result<void> {
    // The handler is registered before the guard is acquired, so launches handed over from then on
    // find it.
    auto core = Access::core(app);
    if (!core) return fail(std::string(detail::kAppEnded));
    core->set_second_instance_handler(on_second);
    // The limits of a launch hold here as for one handed over; what is left out is named.
    const auto schemes = configured_schemes(core->setup_);
    const auto launch = launch_links(core->backend_->launch_args(), schemes);
    // Each argument that `launch_links` left out is named on standard error, together with the
    // launch's total.
    for (const auto& refused : launch.refused) std::cerr << "tolvane: " << refusal_line(refused, launch.total) << '\n';
    std::vector<std::string> links;
    for (const auto& u : urls_of_schemes(launch.taken, schemes)) links.push_back(u.href());
    std::weak_ptr<AppCore> weak = core;
    // Holds only a weak pointer, so the guard's thread never keeps the core alive; it answers
    // false once the core is gone or launches are closed.
    auto taken = [weak](std::vector<std::string> args, std::string cwd) {
      auto c = weak.lock();
      return c && c->take_launch(std::move(args), std::move(cwd));
    };
    auto first = core->backend_->acquire_single_instance(core->setup_.settings.identifier, links, std::move(taken));
    if (!first) return fail("this launch was not handed to the running instance: " + first.error().message);
    // True means this process is the first instance and setup continues; false means the running
    // instance took the links, so this process exits with status 1 when any argument was refused
    // and 0 otherwise.
    if (*first) return {};
    // Flushed so any earlier output is written before the process ends.
    std::cout.flush();
    std::exit(launch.refused.empty() ? 0 : 1);
  };
  return plugin;
}

// ---------------------------------------------------------------- deep links

Plugin deep_link() {
  Plugin plugin;
  plugin.name = "deep-link";
  // Invalid settings fail this plugin's setup; the launch's URLs are read once, from the arguments
  // present at setup.
  plugin.setup = [](App& app, const Json& settings) -> Result<void> {
    auto core = Access::core(app);
    if (!core) return fail(std::string(detail::kAppEnded));
    auto schemes = deep_link_schemes(settings);
    if (!schemes) return fail("invalid deep-link settings: " + schemes.error().message);
    detail::DeepLinkState state;
    state.schemes = std::move(*schemes);
    state.current = urls_of_schemes(launch_links(core->backend_->launch_args(), state.schemes).taken, state.schemes);
    core->set_deep_link(std::move(state));
    return {};
  };
  return plugin;
}

// Three outcomes: an error when the receiver is not registered, an empty optional when the first
// launch carried no matching URL, and the list otherwise.
Result<std::optional<std::vector<url::Url>>> deep_link_current(const App& app) {
  auto core = Access::core(app);
  if (!core) return fail(std::string(detail::kAppEnded));
  auto state = core->deep_link();
  if (!state) return fail("the deep-link receiver is not registered");
  if (state->current.empty()) return std::optional<std::vector<url::Url>>{};
  return std::optional<std::vector<url::Url>>(std::move(state->current));
}

void on_deep_link_open(const App& app, std::function<void(const std::string& payload)> handler) {
  // Ignored once the application has ended.
  if (auto core = Access::core(app)) core->add_deep_link_listener(std::move(handler));
}

// ---------------------------------------------------------------- message dialogs

Plugin dialog() {
  // Registers only the name, with no setup or command; messages are shown through `show_message`.
  Plugin plugin;
  plugin.name = "dialog";
  return plugin;
}

void show_message(const App& app, MessageDialog dialog, std::function<void(bool)> answer) {
  // Shared so that the dispatched task and the backend's callback can each hold a copy; whichever
  // copy goes last without an answer makes `answer(false)` run.
  auto once = std::make_shared<AnswerOnce>(std::move(answer));
  auto core = Access::core(app);
  if (!core) return;  // `once` answers false as it goes
  std::weak_ptr<AppCore> weak = core;
  // Posted (or run at once on the main thread); the backend shows it without blocking.
  (void)core->dispatch([weak, dialog = std::move(dialog), once]() mutable {
    auto c = weak.lock();
    // When the core is gone by the time the task runs, returning drops this copy of `once`, which
    // answers false if no other copy holds it.
    if (!c) return;
    c->backend_->show_message(dialog, [once](bool accepted) { (*once)(accepted); });
  });
}

// ---------------------------------------------------------------- update service

Plugin updater() {
  Plugin plugin;
  plugin.name = "updater";
  plugin.setup = [](App& app, const Json& settings) -> Result<void> {
    // "endpoints" and "pubkey" are both optional; a present key of the wrong type fails the whole
    // setup, and nothing is managed in that case.
    auto config = std::make_shared<UpdaterSettings>();
    if (!settings.is_null()) {
      if (!settings.is_object()) return fail("invalid updater settings: settings must be an object");
      if (auto endpoints = settings.find("endpoints"); endpoints != settings.end()) {
        if (!endpoints->is_array()) return fail("invalid updater settings: \"endpoints\" must be a list of texts");
        for (const auto& endpoint : *endpoints) {
          if (!endpoint.is_string()) return fail("invalid updater settings: \"endpoints\" must be a list of texts");
          config->endpoints.push_back(endpoint.get<std::string>());
        }
      }
      if (auto pubkey = settings.find("pubkey"); pubkey != settings.end()) {
        if (!pubkey->is_string()) return fail("invalid updater settings: \"pubkey\" must be a text");
        config->pubkey = pubkey->get<std::string>();
      }
    }
    // Fails when an `UpdaterSettings` value is already managed, for example by an earlier call to
    // manage.
    if (!app.manage(std::move(config))) return fail("the updater settings are managed already");
    return {};
  };
  return plugin;
}

// ---------------------------------------------------------------- URL opener

Plugin opener(OpenerOptions options) {
  Plugin plugin;
  plugin.name = "opener";
  // `options` is copied into the setup, and the link script is added only when links are
  // intercepted.
  plugin.setup = [options](App& app, const Json&) -> Result<void> {
    auto core = Access::core(app);
    if (!core) return fail(std::string(detail::kAppEnded));
    if (options.intercept_links) core->add_component_script(InitScript{std::string(kOpenerLinkScript), true});
    return {};
  };
  // Answers true only for "open_url", after resolving or rejecting it; any other command returns
  // false without an answer.
  plugin.on_command = [](const Invoke& invoke) {
    if (invoke.command() != "open_url") return false;
    auto target = invoke.arg<std::string>("url");
    // A missing or non-text "url" argument is rejected with the argument error's text.
    if (!target) {
      invoke.responder().reject(target.error());
      return true;
    }
    auto opened = open_url(invoke.app(), *target);
    if (opened) {
      invoke.responder().resolve(nullptr);
    } else {
      invoke.responder().reject(opened.error().message);
    }
    return true;
  };
  return plugin;
}

Result<void> open_url(const App& app, std::string_view url) {
  auto core = Access::core(app);
  if (!core) return fail(std::string(detail::kAppEnded));
  std::string text(url);
  // Capturing by reference is fine because `on_main` waits for the task; once the loop has ended
  // it returns an error instead of running it.
  return core->on_main<void>([&]() -> Result<void> { return core->backend_->open_url(text); });
}

}  // namespace tolvane::shell
