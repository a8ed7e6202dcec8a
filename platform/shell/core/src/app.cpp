// The application core: building, the event loop, main-thread dispatch, managed state, windows
// and the events the backend reports.
#include "app_core.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

namespace tolvane::shell {
namespace detail {

// Runs a handler and logs any exception to stderr under the given label instead of letting it
// propagate. Callers that loop over handlers still reach the later handlers when one throws.
void guarded(std::string_view what, const std::function<void()>& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& e) {
    std::cerr << "tolvane shell: " << what << " failed: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "tolvane shell: " << what << " failed\n";
  }
}

// ---------------------------------------------------------------- main-thread jobs

void MainJob::run() {
  {
    // A job runs only from Pending. A job that has already failed or is running is left alone, so
    // a task never runs twice and never runs after its waiter was told it failed.
    std::lock_guard lock(mu);
    if (stage != Stage::Pending) return;
    stage = Stage::Running;
  }
  try {
    // The task runs without mu held, so a concurrent fail() does not block; it sees Running and
    // does nothing.
    task();
  } catch (const std::exception& e) {
    std::lock_guard lock(mu);
    error = e.what();
  } catch (...) {
    std::lock_guard lock(mu);
    error = "the task failed";
  }
  {
    std::lock_guard lock(mu);
    stage = error.empty() ? Stage::Done : Stage::Failed;
  }
  // Waiters recheck the stage under the lock, so notifying after releasing it misses no one.
  cv.notify_all();
}

void MainJob::fail(std::string message) {
  {
    std::lock_guard lock(mu);
    // Only a pending job can fail this way; once a task has started, its own outcome decides the
    // result.
    if (stage != Stage::Pending) return;
    stage = Stage::Failed;
    error = std::move(message);
  }
  cv.notify_all();
}

// Blocks until the job is Done or Failed. It returns the error text for a failure and nothing for
// success.
std::optional<std::string> MainJob::wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stage == Stage::Done || stage == Stage::Failed; });
  if (stage == Stage::Failed) return error;
  return std::nullopt;
}

namespace {

// Lives inside the posted task; when the backend destroys the task unrun, the job fails.
struct DropGuard {
  std::shared_ptr<MainJob> job;
  explicit DropGuard(std::shared_ptr<MainJob> j) : job(std::move(j)) {}
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  // Runs whether or not the task ran. After run the stage is already Done or Failed, so this fail
  // does nothing, and only a job that never ran is failed here.
  ~DropGuard() { job->fail("the task was dropped before it ran: " + std::string(kLoopEnded)); }
};

// Accepts non-empty labels of ASCII letters, digits, '-', '/', ':' and '_'. "main" and "a/b:c"
// pass; "" and "a b" do not.
bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- the core

AppCore::AppCore(ShellSetup setup, std::unique_ptr<Backend> backend, RuntimeOptions options,
                 std::vector<Plugin> plugins, SetupHook setup_hook, std::vector<WindowEventHandler> window_handlers)
    : setup_(std::move(setup)),
      backend_(std::move(backend)),
      runtime_(options),
      plugins_(std::move(plugins)),
      setup_hook_(std::move(setup_hook)),
      window_handlers_(std::move(window_handlers)),
      building_thread_(std::this_thread::get_id()) {}

// shutdown returns at once if it has already run, so an earlier explicit call is harmless.
AppCore::~AppCore() { shutdown(); }

// App keeps only a weak pointer, so handles do not keep the core alive.
App AppCore::app() { return App(weak_from_this()); }

bool AppCore::is_main_thread() const { return backend_ && backend_->is_main_thread(); }

// Runs task on the main thread and waits for it to finish. It runs directly when already on the
// main thread, or before the loop starts on the thread that built the core, so setup code runs
// inline. Otherwise the task is posted as a job.
Result<void> AppCore::call_on_main(std::function<void()> task) {
  if (shut_down_.load()) return fail(std::string(kAppEnded));
  auto state = loop_state_.load();
  if (state == LoopState::Ended) return fail(std::string(kLoopEnded));
  bool direct = is_main_thread() ||
                (state == LoopState::NotStarted && std::this_thread::get_id() == building_thread_);
  if (direct) {
    task();
    return {};
  }
  auto job = std::make_shared<MainJob>();
  job->task = std::move(task);
  {
    std::lock_guard lock(mu_);
    // The loop state is rechecked and the job registered under the same lock that run_loop's end
    // and shutdown take to fail waiting jobs. A job is therefore either refused here or failed
    // there, and never left waiting.
    if (loop_state_.load() == LoopState::Ended || shut_down_.load()) return fail(std::string(kLoopEnded));
    waiting_jobs_.insert(job.get());
  }
  auto guard = std::make_shared<DropGuard>(job);
  bool posted = backend_->post([guard] { guard->job->run(); });
  // Afterwards the posted lambda holds the only guard reference, so the guard's destructor runs
  // when the backend drops that lambda, whether or not it ran.
  guard.reset();
  // After a refused post, failing again is harmless: fail acts only on a pending job.
  if (!posted) job->fail(std::string(kLoopEnded));
  // Returns after run finishes, or after the guard, a refused post, run_loop or shutdown has
  // failed the job.
  auto error = job->wait();
  {
    std::lock_guard lock(mu_);
    // Erased under the lock, so run_loop and shutdown never see the job once this function has
    // dropped its reference.
    waiting_jobs_.erase(job.get());
  }
  if (error) return fail(*error);
  return {};
}

// Unlike call_on_main, this does not wait, and before the loop starts it posts instead of running
// on the building thread. Errors from the task itself are not reported.
Result<void> AppCore::dispatch(std::function<void()> task) {
  if (!task) return fail("no task");
  if (shut_down_.load()) return fail(std::string(kAppEnded));
  if (loop_state_.load() == LoopState::Ended) return fail(std::string(kLoopEnded));
  if (is_main_thread()) {
    task();
    return {};
  }
  if (!backend_->post(std::move(task))) return fail(std::string(kLoopEnded));
  return {};
}

Result<void> AppCore::set_up_plugins() {
  // All names are checked before any setup runs, so an empty, reserved or duplicate name fails
  // before any plugin has run.
  std::unordered_set<std::string> seen;
  for (const auto& plugin : plugins_) {
    if (plugin.name.empty()) return fail("a plugin has no name");
    if (plugin.name == "window") return fail("the plugin name \"window\" belongs to the shell's window component");
    if (!seen.insert(plugin.name).second) return fail("plugin \"" + plugin.name + "\" is registered twice");
  }
  App handle = app();
  for (const auto& plugin : plugins_) {
    if (!plugin.setup) continue;
    auto found = setup_.settings.plugin_settings.find(plugin.name);
    // A plugin with no configured settings receives JSON null.
    const Json settings = found == setup_.settings.plugin_settings.end() ? Json(nullptr) : Json(found->second);
    Result<void> result;
    try {
      result = plugin.setup(handle, settings);
    } catch (const std::exception& e) {
      result = fail(e.what());
    } catch (...) {
      result = fail("unknown failure");
    }
    // Setups run in registration order, and the first failure stops the rest. Its message is
    // prefixed with the plugin's name, and a thrown exception counts as a failure.
    if (!result) return fail("plugin \"" + plugin.name + "\" failed to set up: " + result.error().message);
  }
  return {};
}

int AppCore::run_loop(RunEventHandler handler) {
  if (shut_down_.load()) return 1;
  LoopState expected = LoopState::NotStarted;
  // Only the first call moves NotStarted to Running; a second call, or a call after the loop has
  // ended, logs and returns 1.
  if (!loop_state_.compare_exchange_strong(expected, LoopState::Running)) {
    std::cerr << "tolvane shell: the event loop runs only once\n";
    return 1;
  }
  run_handler_ = std::move(handler);
  int code = backend_->run([this] {
    if (setup_hook_) {
      App handle = app();
      Result<void> result;
      try {
        result = setup_hook_(handle);
      } catch (const std::exception& e) {
        result = fail(e.what());
      } catch (...) {
        result = fail("unknown failure");
      }
      if (!result) {
        // A failing setup hook is passed to the backend's fatal path, and Ready is not sent.
        backend_->fatal("the setup step failed: " + result.error().message);
        return;
      }
    }
    open_launch_delivery();
    run_event(RunEvent{RunEventKind::Ready, false, std::nullopt});
  });
  // Once run returns, launches are closed. Setting Ended under mu_ stops new jobs from
  // registering, and every job still waiting is failed, so its caller returns.
  close_launches();
  std::vector<MainJob*> stranded;
  {
    std::lock_guard lock(mu_);
    loop_state_.store(LoopState::Ended);
    stranded.assign(waiting_jobs_.begin(), waiting_jobs_.end());
    // Failing under the lock keeps the jobs alive: their waiters erase them under it.
    for (auto* job : stranded) job->fail(std::string(kLoopEnded));
  }
  return code;
}

void AppCore::shutdown() {
  // The exchange lets only the first call proceed.
  if (shut_down_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    if (loop_state_.load() == LoopState::Running) {
      // The loop may still run tasks; only those already queued could be stranded, and the
      // backend fails them when it drops them.
    } else {
      loop_state_.store(LoopState::Ended);
    }
    // Jobs waiting now fail with kAppEnded; fail does nothing to a job that is already running or
    // finished.
    for (auto* job : waiting_jobs_) job->fail(std::string(kAppEnded));
    launches_open_ = false;
  }
  runtime_.shutdown();
  drop_reads();
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::vector<MenuEventHandler> menus;
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(mu_);
    // The maps are swapped out under the lock so their contents are destroyed after it is
    // released.
    state.swap(state_);
    menus.swap(menu_handlers_);
    listeners.swap(deep_link_listeners_);
  }
  // Destroyed here, outside the lock: managed state may hold channel senders.
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  if (!value || shut_down_.load()) return false;
  std::lock_guard lock(mu_);
  // The first value stored for a type wins. A second one, a null value or any value after shutdown
  // gives false.
  return state_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) {
  std::lock_guard lock(mu_);
  auto found = state_.find(type);
  // Gives null when nothing is stored for the type. The returned pointer shares ownership, so the
  // caller keeps the value even after shutdown clears the map.
  return found == state_.end() ? nullptr : found->second;
}

void AppCore::add_menu_handler(MenuEventHandler handler) {
  if (!handler) return;
  std::lock_guard lock(mu_);
  menu_handlers_.push_back(std::move(handler));
}

void AppCore::window_event(const std::string& label, const WindowEvent& event) {
  Window window(weak_from_this(), label);
  for (const auto& handler : window_handlers_) {
    // Each handler is wrapped in guarded, so one that throws does not stop the rest.
    if (handler) guarded("a window-event handler", [&] { handler(window, event); });
  }
}

void AppCore::run_event(const RunEvent& event) {
  // From here on a later launch is refused, so that it can take over once this process is gone.
  if (event.kind == RunEventKind::ExitRequested) close_launches();
  if (!run_handler_) return;
  App handle = app();
  guarded("the run-event handler", [&] { run_handler_(handle, event); });
}

void AppCore::menu_event(const std::string& id) {
  std::vector<MenuEventHandler> handlers;
  {
    std::lock_guard lock(mu_);
    // Handlers are copied under the lock and called after releasing it, so a handler may call
    // add_menu_handler, which takes mu_; a handler added this way runs from the next event on.
    handlers = menu_handlers_;
  }
  App handle = app();
  MenuEvent event{id};
  for (const auto& handler : handlers) guarded("a menu-event handler", [&] { handler(handle, event); });
}

std::optional<std::string> AppCore::asset(std::string_view key) { return lookup_asset(setup_.assets, key); }

void AppCore::set_deep_link(DeepLinkState state) {
  std::lock_guard lock(mu_);
  deep_link_ = std::move(state);
}

std::optional<DeepLinkState> AppCore::deep_link() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, or nothing when no state was set.
  return deep_link_;
}

void AppCore::add_deep_link_listener(std::function<void(const std::string&)> listener) {
  if (!listener) return;
  std::lock_guard lock(mu_);
  deep_link_listeners_.push_back(std::move(listener));
}

// The result of forwarding is ignored.
void AppCore::open_urls(const std::vector<std::string>& urls) { (void)deep_link_forward(urls); }

void AppCore::add_component_script(InitScript script) {
  std::lock_guard lock(mu_);
  component_scripts_.push_back(std::move(script));
}

Result<Window> AppCore::create_window(WindowSettings settings) {
  // An invalid label is refused before any main-thread work is done.
  if (!valid_label(settings.label)) {
    return fail("invalid window label \"" + settings.label +
                "\": use letters, digits and the characters - / : _ only");
  }
  {
    std::lock_guard lock(mu_);
    // Component scripts are appended after the window's own scripts.
    for (const auto& script : component_scripts_) settings.init_scripts.push_back(script);
  }
  std::string label = settings.label;
  auto created = on_main<void>([&]() -> Result<void> {
    // The existence check and the creation run in the same task, so a duplicate label fails with a
    // clear message.
    if (backend_->has_window(label)) return fail("a window with the label \"" + label + "\" already exists");
    return backend_->create_window(settings);
  });
  if (!created) return std::unexpected(created.error());
  // The returned Window refers to its window only by label and a weak core pointer.
  return Window(weak_from_this(), label);
}

}  // namespace detail

using detail::AppCore;

// ---------------------------------------------------------------- Window

Window::Window(std::weak_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

App Window::app() const { return App(core_); }

Result<bool> Window::is_focused() const {
  // Every Window operation reaches the backend through window_op with the window's label. Because
  // the core pointer is weak, a Window that outlives the app does not keep it alive.
  return detail::window_op<bool>(core_, label_, [&](Backend& b) { return b.is_focused(label_); });
}
Result<bool> Window::is_visible() const {
  return detail::window_op<bool>(core_, label_, [&](Backend& b) { return b.is_visible(label_); });
}
Result<bool> Window::is_minimized() const {
  return detail::window_op<bool>(core_, label_, [&](Backend& b) { return b.is_minimized(label_); });
}
Result<bool> Window::is_maximized() const {
  return detail::window_op<bool>(core_, label_, [&](Backend& b) { return b.is_maximized(label_); });
}
Result<std::string> Window::title() const {
  return detail::window_op<std::string>(core_, label_, [&](Backend& b) { return b.title(label_); });
}
Result<url::Url> Window::url() const {
  return detail::window_op<url::Url>(core_, label_, [&](Backend& b) { return b.url(label_); });
}
Result<void> Window::show() const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.show(label_); });
}
Result<void> Window::hide() const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.hide(label_); });
}
Result<void> Window::minimize() const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.minimize(label_); });
}
Result<void> Window::unminimize() const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.unminimize(label_); });
}
Result<void> Window::set_focus(HiddenWindow hidden) const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.set_focus(label_, hidden); });
}
Result<void> Window::set_title(std::string title) const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.set_title(label_, title); });
}
Result<void> Window::close() const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.close(label_); });
}
Result<void> Window::toggle_maximize() const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.toggle_maximize(label_); });
}
Result<void> Window::start_dragging() const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.start_dragging(label_); });
}
Result<void> Window::eval(std::string script) const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.eval(label_, script); });
}
Result<void> Window::load_url(const url::Url& url) const {
  return detail::window_op<void>(core_, label_, [&](Backend& b) { return b.load_url(label_, url); });
}

// ---------------------------------------------------------------- WindowBuilder

WindowBuilder::WindowBuilder(App app, std::string label, url::Url url) : core_(detail::Access::weak(app)) {
  settings_.label = std::move(label);
  settings_.url = std::move(url);
}

WindowBuilder& WindowBuilder::title(std::string value) {
  // Each setter overwrites its setting and returns the builder for chaining.
  settings_.title = std::move(value);
  return *this;
}
WindowBuilder& WindowBuilder::user_agent(std::string value) {
  settings_.user_agent = std::move(value);
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook) {
  settings_.on_navigation = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_download(DownloadHook hook) {
  settings_.on_download = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
  settings_.inner_size = Size{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(double width, double height) {
  settings_.min_inner_size = Size{width, height};
  return *this;
}
WindowBuilder& WindowBuilder::center() {
  settings_.center = true;
  return *this;
}
WindowBuilder& WindowBuilder::on_page_load(PageLoadHook hook) {
  settings_.on_page_load = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_document_title_changed(TitleChangeHook hook) {
  settings_.on_title_change = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) {
  settings_.on_new_window = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::title_bar_style(TitleBarStyle style) {
  settings_.title_bar_style = style;
  return *this;
}
WindowBuilder& WindowBuilder::hidden_title(bool hidden) {
  settings_.hidden_title = hidden;
  return *this;
}
WindowBuilder& WindowBuilder::tabbing_identifier(std::string identifier) {
  settings_.tabbing_identifier = std::move(identifier);
  return *this;
}
WindowBuilder& WindowBuilder::initialization_script_for_main_only(std::string source, bool main_frame_only) {
  // Scripts accumulate in call order instead of replacing each other.
  settings_.init_scripts.push_back(InitScript{std::move(source), main_frame_only});
  return *this;
}
WindowBuilder& WindowBuilder::visible(bool value) {
  settings_.visible = value;
  return *this;
}

Result<Window> WindowBuilder::build() {
  // create_window receives a copy of settings_, so the builder can build again; a second build
  // with the same label fails as a duplicate.
  auto core = core_.lock();
  if (!core) return fail(std::string(detail::kAppEnded));
  return core->create_window(settings_);
}

// ---------------------------------------------------------------- App

App::App(std::weak_ptr<detail::AppCore> core) : core_(std::move(core)) {}

std::shared_ptr<detail::AppCore> App::core() const { return core_.lock(); }

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  auto core = core_.lock();
  return core && core->manage(type, std::move(value));
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  auto core = core_.lock();
  return core ? core->state(type) : nullptr;
}

std::vector<Window> App::webview_windows() const {
  auto core = core_.lock();
  if (!core) return {};
  // The result is empty when the app has ended or the label query fails; that error is not passed
  // on.
  auto labels = core->on_main<std::vector<std::string>>(
      [&]() -> Result<std::vector<std::string>> { return core->backend_->window_labels(); });
  std::vector<Window> windows;
  if (!labels) return windows;
  for (auto& label : *labels) windows.emplace_back(core_, std::move(label));
  return windows;
}

std::optional<Window> App::get_webview_window(std::string_view label) const {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  auto exists = core->on_main<bool>([&]() -> Result<bool> { return core->backend_->has_window(label); });
  // Gives nothing when the app has ended, when the query fails, or when no window has the label.
  if (!exists || !*exists) return std::nullopt;
  return Window(core_, std::string(label));
}

Result<void> App::run_on_main_thread(std::function<void()> task) const {
  auto core = core_.lock();
  if (!core) return fail(std::string(detail::kAppEnded));
  return core->dispatch(std::move(task));
}

bool App::is_main_thread() const {
  auto core = core_.lock();
  return core && core->is_main_thread();
}

namespace {
// Answers for handles whose application has ended: a runtime that accepts nothing and an empty
// setup.
Runtime& ended_runtime() {
  // Created once, shut down at once and never deleted, so references handed out stay valid until
  // the process ends.
  static Runtime* runtime = [] {
    auto* r = new Runtime(RuntimeOptions{0, true});
    r->shutdown();
    return r;
  }();
  return *runtime;
}
const ShellSetup& empty_setup() {
  static const ShellSetup* setup = new ShellSetup{};
  return *setup;
}
}  // namespace

Runtime& App::runtime() const {
  auto core = core_.lock();
  // A handle whose app has ended gets the runtime that has already been shut down instead of a
  // dangling reference.
  return core ? core->runtime_ : ended_runtime();
}

bool App::spawn(std::function<void()> task) const {
  auto core = core_.lock();
  // Gives false when the app has ended or the runtime refuses the task.
  return core && core->runtime_.spawn(std::move(task));
}

Result<std::filesystem::path> App::temp_dir() const {
  auto core = core_.lock();
  if (!core) return fail(std::string(detail::kAppEnded));
  return core->on_main<std::filesystem::path>(
      [&]() -> Result<std::filesystem::path> { return core->backend_->temp_dir(); });
}

const ShellSetup& App::setup() const {
  auto core = core_.lock();
  // The setup lives as long as the core; a handle whose core is gone sees an empty one.
  return core ? core->setup_ : empty_setup();
}

void App::on_menu_event(MenuEventHandler handler) const {
  if (auto core = core_.lock()) core->add_menu_handler(std::move(handler));
}

void App::exit(int code) const {
  auto core = core_.lock();
  if (!core) return;
  // The dispatched lambda holds only a weak pointer, so a queued quit does not keep the core alive
  // and does nothing if the core is gone.
  std::weak_ptr<AppCore> weak = core_;
  (void)core->dispatch([weak, code] {
    if (auto c = weak.lock()) c->backend_->quit(code);
  });
}

void App::restart() const {
  auto core = core_.lock();
  if (!core) return;
  std::weak_ptr<AppCore> weak = core_;
  (void)core->dispatch([weak] {
    auto c = weak.lock();
    if (!c) return;
    // Launches are closed before the backend restarts, as run_event does on an exit request.
    c->close_launches();
    c->backend_->restart();
  });
}

// ---------------------------------------------------------------- BuiltApp and Builder

namespace {
// The BuiltApp copies share one owner; when the last goes, the core shuts down even if a
// plugin's pending task still holds the core itself.
struct ShutdownOnRelease {
  std::shared_ptr<AppCore> core;
  void operator()(AppCore*) {
    // Moving the pointer out means this deleter's own reference ends with the call. The object
    // itself is destroyed only when every other owner, such as a pending task, has let go.
    auto held = std::move(core);
    if (held) held->shutdown();
  }
};
}  // namespace

BuiltApp::BuiltApp(std::shared_ptr<detail::AppCore> core) {
  if (core) {
    AppCore* raw = core.get();
    // core_ gets its own control block for the same object, so releasing the last BuiltApp copy
    // triggers shutdown even while other owners remain.
    core_ = std::shared_ptr<AppCore>(raw, ShutdownOnRelease{std::move(core)});
  }
}

App BuiltApp::handle() const {
  if (!core_) return App(std::weak_ptr<AppCore>{});
  return core_->app();
}

int BuiltApp::run_until_exit(RunEventHandler handler) {
  // A BuiltApp with no core returns 1 without running anything.
  if (!core_) return 1;
  return core_->run_loop(std::move(handler));
}

void BuiltApp::run(RunEventHandler handler) {
  int code = run_until_exit(std::move(handler));
  if (core_) core_->shutdown();
  // Streams are flushed first because std::_Exit does not flush them.
  std::cout.flush();
  std::cerr.flush();
  // A task still blocked (in I/O) must neither hold the end nor see exit-time destructors run
  // under it.
  if (core_ && core_->runtime_.left_running()) std::_Exit(code);
  std::exit(code);
}

Builder::Builder() = default;

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_handlers_.push_back(std::move(handler));
  return *this;
}

Builder& Builder::runtime_options(RuntimeOptions options) {
  runtime_options_ = options;
  return *this;
}

Result<BuiltApp> Builder::build(ShellSetup setup, std::unique_ptr<Backend> backend) {
  if (!backend) return fail("no backend");
  // Plugins, the setup hook and window handlers are copied rather than moved, so the builder can
  // build again.
  auto core = std::make_shared<AppCore>(std::move(setup), std::move(backend), runtime_options_, plugins_, setup_,
                                        window_handlers_);
  core->backend_->attach(*core);
  auto ready = core->set_up_plugins();
  if (!ready) {
    // If plugin setup fails, the core is shut down and the plugin's error is returned in place of
    // an app.
    core->shutdown();
    return std::unexpected(ready.error());
  }
  return BuiltApp(std::move(core));
}

}  // namespace tolvane::shell
