// Runs an application on the headless backend for a test: builds it, runs its event loop on a
// thread of its own, and plays the platform's part — page loads, titles, navigations, new-window
// requests, downloads, close requests, command calls, deep links, second launches, run and menu
// events — each delivered on the main thread, returning once it was handled. A second launch
// is the exception, as on GTK: it arrives on the guard's own thread, and what it carries reaches
// the main thread afterwards (settle() waits for that).
//
//   auto h = Harness::start(builder, setup).value();
//   h->page_load("main", PageLoadKind::Finished, url);
//   auto answer = h->invoke("main", remote_origin(url), "plugin:x|y", {{"k", true}});
//   h->advance(std::chrono::seconds(900));  // manual time is the default
//
// The update service has no network here: a test that checks for updates manages its own
// UpdaterOptions (with an engine) while the application is built.
#pragma once

#include <tolvane/shell/backend.hpp>
#include <tolvane/shell/headless/backend.hpp>
#include <tolvane/shell/shell.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::shell::headless {

struct HarnessOptions {
  // Manual time by default: timers fire only through advance().
  RuntimeOptions runtime{4, true};
  HeadlessOptions backend;
  RunEventHandler run_handler;
  // The longest a harness call waits for the main thread or an answer before it reports an error.
  std::chrono::milliseconds wait_limit{30000};
  // Runs on the test's thread once the application is built, before its event loop starts (and
  // so before the setup hook): what the platform may deliver that early, such as a later launch.
  std::function<void(HeadlessBackend&)> before_loop;
};

// The origin of a command call: the shell's own local page, or a remote page's URL.
CallOrigin local_origin();
CallOrigin remote_origin(url::Url page);
// Parses `page`; a text that does not parse gives an origin without a page (refused).
CallOrigin remote_origin(std::string_view page);

struct DownloadOutcome {
  bool allowed = true;
  DownloadEvent event;  // as the hook left it (a start's destination may have changed)
};

class Harness {
 public:
  // Builds `builder` with `setup` on a new headless backend, starts the event loop on a thread
  // of its own and returns once the setup hook has run (or the loop has ended, as after a failed
  // setup step: see fatal_message()). A failing build answers its error.
  static Result<std::unique_ptr<Harness>> start(Builder builder, ShellSetup setup, HarnessOptions options = {});
  ~Harness();  // stops the loop (if it still runs), joins it and shuts the application down
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  App app() const { return app_; }
  Runtime& runtime() const { return app_.runtime(); }
  HeadlessBackend& backend() const { return *backend_; }

  // ------------------------------------------------------------ loop
  bool running() const;
  std::optional<std::string> fatal_message() const { return backend_->fatal_message(); }
  // Ends the loop with `code` (unless it has ended already), joins it and answers its exit code.
  int stop(int code = 0);
  // Waits until the loop ends by itself (App::exit, a fatal stop); nullopt after wait_limit.
  std::optional<int> wait_exit();
  std::optional<int> exit_code() const { return exit_code_; }

  // Runs `task` on the main thread and waits for it.
  Result<void> on_main(std::function<void()> task);

  // ------------------------------------------------------------ what the platform delivers
  // The window's page-load hook; a load also moves the window's URL.
  Result<void> page_load(std::string_view label, PageLoadKind kind, const url::Url& url);
  Result<void> title_changed(std::string_view label, std::string title);
  // The navigation hook's answer (true: allow; no hook allows).
  Result<bool> navigation(std::string_view label, const url::Url& url);
  // The new-window hook's answer (no hook denies).
  Result<NewWindowResponse> new_window(std::string_view label, const url::Url& url, NewWindowFeatures features = {});
  Result<DownloadOutcome> download(std::string_view label, DownloadEvent event);
  // The user closes the window: handlers run; true when it closed (then Destroyed was sent).
  Result<bool> close_requested(std::string_view label);
  // The window is gone without a close request (Destroyed is sent).
  Result<void> destroyed(std::string_view label);
  // The user focuses a window, or none: Focused / Unfocused events follow.
  Result<void> focus(std::optional<std::string_view> label);
  // A command call from a page of the window (web-view label: the window's unless given).
  std::future<Responder::Answer> ipc(std::string_view label, CallOrigin origin, std::string command_key,
                                     Json args = Json::object(), std::optional<std::string> webview = std::nullopt);
  // The same, waiting for the answer (an error text "no answer" after wait_limit).
  Responder::Answer invoke(std::string_view label, CallOrigin origin, std::string command_key,
                           Json args = Json::object());
  // A call whose arguments are still the page's JSON text, as the GTK bridge hands them over.
  std::future<Responder::Answer> ipc_text(std::string_view label, CallOrigin origin, std::string command_key,
                                          std::string args_text);
  Responder::Answer invoke_text(std::string_view label, CallOrigin origin, std::string command_key,
                                std::string args_text);
  // URLs handed to the running instance by the platform (the deep-link receiver's event).
  Result<void> deep_link(std::vector<std::string> urls);
  // A later launch with `args` and working directory `cwd`, handed over on a thread of its own;
  // returns once it was acknowledged (an error when no guard listens or it was refused).
  Result<void> second_launch(std::vector<std::string> args, std::string cwd = "/");
  Result<void> run_event(RunEvent event);
  Result<void> menu(std::string id);
  // The user chooses an item of the application menu by its label path, or of a tray menu by
  // its id (see HeadlessBackend::choose_menu_item).
  Result<void> choose_menu_item(std::vector<std::string> path);
  Result<void> choose_tray_item(std::string tray_id, std::string item_id);

  // ------------------------------------------------------------ time and quiet
  // Manual time: moves the runtime's clock and waits until what became due has run.
  void advance(std::chrono::nanoseconds by);
  // Waits until the runtime and the main loop are both idle.
  void settle();

  // ------------------------------------------------------------ recorded state
  std::optional<WindowState> window(std::string_view label) const { return backend_->window(label); }
  std::vector<std::string> labels() const { return backend_->labels(); }
  std::vector<std::string> evals(std::string_view label) const { return backend_->evals(label); }
  std::vector<std::string> opened_urls() const { return backend_->opened_urls(); }
  std::vector<PendingDialog> dialogs() const { return backend_->dialogs(); }
  bool answer_dialog(bool accepted) { return backend_->answer_dialog(accepted); }

 private:
  Harness() = default;
  template <class R>
  Result<R> main_call(std::function<Result<R>()> task);
  Result<Window> window_handle(std::string_view label);
  std::future<Responder::Answer> ipc_call(std::string_view label, CallOrigin origin, std::string command_key,
                                          Json args, std::optional<std::string> args_text,
                                          std::optional<std::string> webview);

  HarnessOptions options_;
  HeadlessBackend* backend_ = nullptr;  // owned by the application core
  std::optional<BuiltApp> built_;
  App app_{std::weak_ptr<detail::AppCore>{}};
  std::thread loop_;
  std::optional<int> exit_code_;
  std::shared_ptr<std::promise<int>> exit_promise_;
  std::shared_future<int> exit_future_;
};

}  // namespace tolvane::shell::headless
