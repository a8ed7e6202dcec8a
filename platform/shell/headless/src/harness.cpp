/*
 * Runs a shell application on the headless backend for tests. start builds the application around
 * a HeadlessBackend, registers an update engine that always fails, and runs the event loop on a
 * thread of its own until it exits. The test-side methods inject platform events: page loads,
 * navigation, downloads, menu choices, IPC calls and deep links. Most post a closure to the main
 * thread through main_call or ipc_call and wait up to options_.wait_limit for the answer. Slot
 * ties each posted closure to a promise, so a closure dropped unrun still answers with an error.
 * stop and wait_exit join the loop thread and cache its exit code, and the destructor stops the
 * loop before it releases the built application that owns the backend.
 */
#include <tolvane/shell/headless/harness.hpp>
#include <tolvane/shell/updater.hpp>

#include <atomic>
#include <exception>
#include <utility>

namespace tolvane::shell::headless {

namespace {

// Update engine whose check and download_and_install both fail with kOffline, so an update attempt
// inside the harness ends in an error instead of a request.
class OfflineUpdater final : public Updater {
 public:
  Result<std::optional<Update>> check() const override { return fail(std::string(kOffline)); }
  Result<void> download_and_install(const Update&, const ChunkCallback&, const std::function<void()>&) const override {
    return fail(std::string(kOffline));
  }

 private:
  static constexpr std::string_view kOffline = "no network in the headless harness";
};

// Answer given when a task cannot be posted, or is destroyed before it runs, because the loop is
// gone.
constexpr std::string_view kEnded = "the event loop has ended";

// A promise that is fulfilled exactly once; dropped unfulfilled it answers `dropped`.
template <class T>
class Slot {
 public:
  // dropped is held back and delivered by the destructor only if set was never called, so the
  // future always becomes ready once the last owner lets the slot go.
  Slot(T dropped) : dropped_(std::move(dropped)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { set(std::move(dropped_)); }
  void set(T value) {
    // exchange lets only the first set reach the promise. A later set, including the one from the
    // destructor, does nothing, so set_value is never called twice.
    if (!done_.exchange(true)) promise_.set_value(std::move(value));
  }
  // The standard promise allows get_future once; a second call throws.
  std::future<T> future() { return promise_.get_future(); }

 private:
  T dropped_;
  std::promise<T> promise_;
  std::atomic<bool> done_{false};
};

}  // namespace

CallOrigin local_origin() { return CallOrigin{true, std::nullopt}; }

CallOrigin remote_origin(url::Url page) { return CallOrigin{false, std::move(page)}; }

// A page that does not parse still gives a remote origin, with no page rather than an error.
CallOrigin remote_origin(std::string_view page) {
  auto parsed = url::parse(page);
  if (!parsed) return CallOrigin{false, std::nullopt};
  return CallOrigin{false, std::move(*parsed)};
}

// The order is: build with the backend, manage the offline update options, run before_loop, start
// the loop thread, then wait for the backend to report that the loop started.
Result<std::unique_ptr<Harness>> Harness::start(Builder builder, ShellSetup setup, HarnessOptions options) {
  std::unique_ptr<Harness> h(new Harness());
  h->options_ = options;
  auto backend = std::make_unique<HeadlessBackend>(options.backend);
  // The raw pointer is taken before ownership moves into build; the backend lives as long as
  // built_.
  h->backend_ = backend.get();
  builder.runtime_options(options.runtime);
  auto built = builder.build(std::move(setup), std::move(backend));
  // On failure the half-made Harness is destroyed; loop_ is not joinable yet, so stop does
  // nothing.
  if (!built) return std::unexpected(built.error());
  h->built_.emplace(std::move(*built));
  h->app_ = h->built_->handle();
  // Tests never reach the network through the update service unless they bring an engine
  // (their own UpdaterOptions, managed while building, stay).
  auto offline = std::make_shared<UpdaterOptions>();
  offline->engine = [](const UpdateRequest&) -> Result<std::shared_ptr<const Updater>> {
    return std::make_shared<const OfflineUpdater>();
  };
  (void)h->app_.manage(std::move(offline));
  // before_loop sees the backend while no loop thread exists yet.
  if (options.before_loop) options.before_loop(*h->backend_);
  h->exit_promise_ = std::make_shared<std::promise<int>>();
  h->exit_future_ = h->exit_promise_->get_future().share();
  // The promise is shared so the loop thread can set it however long it runs; the exit code of
  // run_until_exit becomes the future's value.
  h->loop_ = std::thread([app = &*h->built_, handler = options.run_handler, done = h->exit_promise_]() mutable {
    done->set_value(app->run_until_exit(std::move(handler)));
  });
  if (!h->backend_->wait_started(options.wait_limit)) {
    return fail("the event loop did not start in time");  // the destructor stops and joins
  }
  return h;
}

Harness::~Harness() {
  // The loop thread uses built_, so it must be quit and joined before built_ is reset.
  stop(0);
  built_.reset();  // shuts the application down; the backend goes with it
}

// False once the loop thread has been joined, or once the backend reports that the loop ended even
// though the thread is not joined yet.
bool Harness::running() const { return loop_.joinable() && !backend_->ended(); }

// Quits with code, joins, and caches the loop's own exit code. A later call returns the cached
// code: after the loop exited with 3, stop(0) returns 3. With no loop and no cached code, code
// itself comes back.
int Harness::stop(int code) {
  if (loop_.joinable()) {
    backend_->quit(code);
    loop_.join();
    exit_code_ = exit_future_.get();
  }
  return exit_code_.value_or(code);
}

// Returns the cached code once the loop is joined. On timeout it returns nullopt, leaves the
// thread joinable, and can be called again.
std::optional<int> Harness::wait_exit() {
  if (!loop_.joinable()) return exit_code_;
  if (exit_future_.wait_for(options_.wait_limit) != std::future_status::ready) return std::nullopt;
  loop_.join();
  exit_code_ = exit_future_.get();
  return exit_code_;
}

template <class R>
Result<R> Harness::main_call(std::function<Result<R>()> task) {
  // On the main thread the task runs directly, because posting and then waiting would make the
  // main thread wait on itself until the time limit.
  if (backend_->is_main_thread()) return task();
  // The slot's dropped answer is a kEnded failure, delivered if the posted closure is destroyed
  // without running.
  auto slot = std::make_shared<Slot<Result<R>>>(Result<R>(fail(std::string(kEnded))));
  auto answer = slot->future();
  bool posted = backend_->post([slot, task = std::move(task)] {
    try {
      slot->set(task());
    } catch (const std::exception& e) {
      slot->set(fail(std::string("the delivery failed: ") + e.what()));
    }
  });
  // The closure now holds the only reference, so the slot's destructor can answer when the closure
  // is destroyed.
  slot.reset();
  if (!posted) return fail(std::string(kEnded));
  // On timeout the task may still run later; its answer goes to a future nobody reads.
  if (answer.wait_for(options_.wait_limit) != std::future_status::ready) {
    return fail("the main thread did not answer in time");
  }
  return answer.get();
}

Result<void> Harness::on_main(std::function<void()> task) {
  return main_call<void>([task = std::move(task)]() -> Result<void> {
    task();
    return {};
  });
}

Result<Window> Harness::window_handle(std::string_view label) {
  auto window = app_.get_webview_window(label);
  if (!window) return fail("window \"" + std::string(label) + "\" not found");
  return *window;
}

// The window must exist; its recorded URL is updated before on_page_load runs, even when no
// handler is set.
Result<void> Harness::page_load(std::string_view label, PageLoadKind kind, const url::Url& url) {
  return main_call<void>([this, name = std::string(label), kind, url]() -> Result<void> {
    auto window = window_handle(name);
    if (!window) return std::unexpected(window.error());
    backend_->set_window_url(name, url);
    auto state = backend_->window(name);
    if (state && state->settings.on_page_load) state->settings.on_page_load(*window, PageLoadEvent{kind, url});
    return {};
  });
}

Result<void> Harness::title_changed(std::string_view label, std::string title) {
  return main_call<void>([this, name = std::string(label), title = std::move(title)]() -> Result<void> {
    auto window = window_handle(name);
    if (!window) return std::unexpected(window.error());
    auto state = backend_->window(name);
    if (state && state->settings.on_title_change) state->settings.on_title_change(*window, title);
    return {};
  });
}

// Without an on_navigation handler every navigation is allowed.
Result<bool> Harness::navigation(std::string_view label, const url::Url& url) {
  return main_call<bool>([this, name = std::string(label), url]() -> Result<bool> {
    auto state = backend_->window(name);
    if (!state) return fail("window \"" + name + "\" not found");
    if (!state->settings.on_navigation) return true;
    return state->settings.on_navigation(url);
  });
}

Result<NewWindowResponse> Harness::new_window(std::string_view label, const url::Url& url, NewWindowFeatures features) {
  return main_call<NewWindowResponse>([this, name = std::string(label), url, features]() -> Result<NewWindowResponse> {
    auto state = backend_->window(name);
    if (!state) return fail("window \"" + name + "\" not found");
    // Without an on_new_window handler every new window is denied.
    if (!state->settings.on_new_window) return NewWindowResponse::Deny;
    return state->settings.on_new_window(url, features);
  });
}

Result<DownloadOutcome> Harness::download(std::string_view label, DownloadEvent event) {
  return main_call<DownloadOutcome>([this, name = std::string(label), event]() mutable -> Result<DownloadOutcome> {
    auto window = window_handle(name);
    if (!window) return std::unexpected(window.error());
    auto state = backend_->window(name);
    // The download is allowed unless an on_download handler returns false.
    DownloadOutcome outcome{true, event};
    if (state && state->settings.on_download) outcome.allowed = state->settings.on_download(*window, outcome.event);
    return outcome;
  });
}

Result<bool> Harness::close_requested(std::string_view label) {
  return main_call<bool>([this, name = std::string(label)] { return backend_->request_close(name); });
}

Result<void> Harness::destroyed(std::string_view label) {
  return main_call<void>([this, name = std::string(label)] { return backend_->destroy_window(name); });
}

Result<void> Harness::focus(std::optional<std::string_view> label) {
  // The label is copied into an owned string because the view may not outlive the posted closure.
  std::optional<std::string> name;
  if (label) name = std::string(*label);
  return main_call<void>([this, name] {
    return backend_->focus_window(name ? std::optional<std::string_view>(*name) : std::nullopt);
  });
}

std::future<Responder::Answer> Harness::ipc(std::string_view label, CallOrigin origin, std::string command_key,
                                            Json args, std::optional<std::string> webview) {
  return ipc_call(label, std::move(origin), std::move(command_key), std::move(args), std::nullopt, std::move(webview));
}

// Both ipc and ipc_text end here; the returned future is answered by respond, or with the dropped
// error if the call never reaches respond.
std::future<Responder::Answer> Harness::ipc_call(std::string_view label, CallOrigin origin, std::string command_key,
                                                 Json args, std::optional<std::string> args_text,
                                                 std::optional<std::string> webview) {
  auto slot = std::make_shared<Slot<Responder::Answer>>(
      Responder::Answer(std::unexpected(std::string("the call was dropped: ") + std::string(kEnded))));
  auto answer = slot->future();
  IpcCall call;
  call.window_label = std::string(label);
  // Without a webview label, the window label is used.
  call.webview_label = webview.value_or(call.window_label);
  call.origin = std::move(origin);
  call.command_key = std::move(command_key);
  call.args = std::move(args);
  call.args_text = std::move(args_text);
  call.respond = [slot](Responder::Answer a) { slot->set(std::move(a)); };
  slot.reset();
  // The sink is read on the calling thread. If it is null, the closure runs without delivering,
  // and the call's slot answers with the dropped error.
  auto* sink = backend_->sink();
  // The call object carries the only reference to the slot: dropped unrun, it answers an error.
  (void)backend_->post([sink, call = std::move(call)]() mutable {
    if (sink) sink->ipc(std::move(call));
  });
  return answer;
}

// A blocking form of ipc; when the time limit passes it gives "no answer" and drops the future.
Responder::Answer Harness::invoke(std::string_view label, CallOrigin origin, std::string command_key, Json args) {
  auto answer = ipc(label, std::move(origin), std::move(command_key), std::move(args));
  if (answer.wait_for(options_.wait_limit) != std::future_status::ready) {
    return std::unexpected(std::string("no answer"));
  }
  return answer.get();
}

std::future<Responder::Answer> Harness::ipc_text(std::string_view label, CallOrigin origin, std::string command_key,
                                                 std::string args_text) {
  // An empty JSON object goes in args, while the caller's raw text travels in args_text.
  return ipc_call(label, std::move(origin), std::move(command_key), Json::object(), std::move(args_text),
                  std::nullopt);
}

Responder::Answer Harness::invoke_text(std::string_view label, CallOrigin origin, std::string command_key,
                                       std::string args_text) {
  auto answer = ipc_text(label, std::move(origin), std::move(command_key), std::move(args_text));
  if (answer.wait_for(options_.wait_limit) != std::future_status::ready) {
    return std::unexpected(std::string("no answer"));
  }
  return answer.get();
}

Result<void> Harness::deep_link(std::vector<std::string> urls) {
  return main_call<void>([this, urls = std::move(urls)]() -> Result<void> {
    // With no sink the deep link is skipped and the call still succeeds.
    if (auto* sink = backend_->sink()) sink->open_urls(urls);
    return {};
  });
}

Result<void> Harness::second_launch(std::vector<std::string> args, std::string cwd) {
  // As on GTK, the guard hands a launch over on a thread of its own, not on the main thread.
  std::optional<bool> taken;
  // taken is written by reference on the guard thread and read only after join. It stays empty if
  // the backend returns no answer.
  std::thread guard([&] { taken = backend_->second_launch(std::move(args), std::move(cwd)); });
  guard.join();
  if (!taken) return fail("no single-instance guard listens");
  if (!*taken) return fail("the running instance refused the launch");
  return {};
}

Result<void> Harness::run_event(RunEvent event) {
  return main_call<void>([this, event]() -> Result<void> {
    if (auto* sink = backend_->sink()) sink->run_event(event);
    return {};
  });
}

Result<void> Harness::menu(std::string id) {
  return main_call<void>([this, id = std::move(id)]() -> Result<void> {
    if (auto* sink = backend_->sink()) sink->menu_event(id);
    return {};
  });
}

Result<void> Harness::choose_menu_item(std::vector<std::string> path) {
  return main_call<void>([this, path = std::move(path)]() -> Result<void> {
    std::vector<std::string_view> parts(path.begin(), path.end());
    return backend_->choose_menu_item(parts);
  });
}

Result<void> Harness::choose_tray_item(std::string tray_id, std::string item_id) {
  return main_call<void>([this, tray_id = std::move(tray_id), item_id = std::move(item_id)]() -> Result<void> {
    return backend_->choose_tray_item(tray_id, item_id);
  });
}

// Moves the runtime clock forward, then settles so timers that fell due have run with their
// effects.
void Harness::advance(std::chrono::nanoseconds by) {
  runtime().advance(by);
  settle();
}

// Repeats draining the runtime and round-tripping the main thread until two rounds in a row find
// no pending runtime work and no queued main-thread work, or until 100000 rounds. One quiet round
// is not enough, because work drained in a round can post more work.
void Harness::settle() {
  int quiet_rounds = 0;
  for (int round = 0; round < 100000 && quiet_rounds < 2; ++round) {
    runtime().drain();
    if (running()) (void)on_main([] {});
    // pending is read again after queued, so runtime work scheduled while the main queue was
    // checked keeps the round from counting as quiet.
    bool quiet = runtime().pending() == 0 && (!running() || backend_->queued() == 0) && runtime().pending() == 0;
    quiet_rounds = quiet ? quiet_rounds + 1 : 0;
  }
}

}  // namespace tolvane::shell::headless
