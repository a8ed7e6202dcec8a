/*
 * Carries out the shell's backend interface in memory for tests: a task-queue loop stands in for
 * the platform's main thread, and windows, dialogs, menus, trays and single-instance state are
 * recorded rather than drawn. Two mutexes split the state: loop_mu_ guards the queue and loop
 * flags, mu_ guards everything else. Sink callbacks, window events, dialog answers and
 * second-launch callbacks are invoked only after the lock is released, so handlers may call back
 * into the backend. Window events that result from a call are posted to the loop, while close
 * requests and destruction run on the calling thread.
 */
#include <tolvane/shell/headless/backend.hpp>

#include <algorithm>
#include <iostream>
#include <system_error>
#include <utility>

namespace tolvane::shell::headless {

namespace {
// The common error for any lookup of a label that has no window.
Error missing(std::string_view label) { return Error{"window \"" + std::string(label) + "\" not found"}; }
}  // namespace

HeadlessBackend::HeadlessBackend(HeadlessOptions options) : options_(std::move(options)) {}

// Queued tasks, dialogs and windows are swapped out under their locks and destroyed after release,
// so callbacks and hooks they own never run their destructors with a mutex held.
HeadlessBackend::~HeadlessBackend() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(loop_mu_);
    ended_ = true;
    dropped.swap(tasks_);
  }
  loop_cv_.notify_all();
  dropped.clear();  // tasks that never ran resolve as errors in their destructors
  std::deque<Dialog> dialogs;
  std::map<std::string, WindowState, std::less<>> windows;
  {
    std::lock_guard lock(mu_);
    dialogs.swap(dialogs_);
    windows.swap(windows_);
  }
}

void HeadlessBackend::attach(BackendSink& sink) { sink_ = &sink; }

// ---------------------------------------------------------------- the loop

int HeadlessBackend::run(std::function<void()> on_ready) {
  {
    std::lock_guard lock(loop_mu_);
    if (ended_) return exit_code_;
  }
  // Stored before on_ready, so is_main_thread() already answers true inside the setup hook.
  main_thread_.store(std::this_thread::get_id());
  if (on_ready) on_ready();
  {
    std::lock_guard lock(loop_mu_);
    // Set only after on_ready returns, so wait_started() waits for the whole setup; a throwing
    // on_ready leaves it false.
    started_ = true;
  }
  loop_cv_.notify_all();

  std::unique_lock lock(loop_mu_);
  for (;;) {
    // A quit request wins over pending tasks: whatever is still queued at that point never runs
    // and is dropped below.
    loop_cv_.wait(lock, [&] { return quit_requested_ || !tasks_.empty(); });
    if (quit_requested_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // Counted while unlocked so queued() still reports the running task; the unlock lets the task
    // itself post, quit or query the loop.
    ++running_tasks_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << "headless backend: a main-thread task failed: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "headless backend: a main-thread task failed\n";
    }
    // Destroys the task's captures before relocking, keeping their destructors outside loop_mu_.
    task = nullptr;
    lock.lock();
    --running_tasks_;
    loop_cv_.notify_all();
  }
  int code = exit_code_;
  lock.unlock();

  // Both run events are delivered on the main thread, with no lock held, carrying the code from
  // quit().
  if (sink_) {
    sink_->run_event(RunEvent{RunEventKind::ExitRequested, false, code});
    sink_->run_event(RunEvent{RunEventKind::Exit, false, code});
  }

  // From here post() refuses every task; tasks queued after the quit are destroyed outside the
  // lock.
  std::deque<std::function<void()>> dropped;
  lock.lock();
  ended_ = true;
  dropped.swap(tasks_);
  lock.unlock();
  loop_cv_.notify_all();
  dropped.clear();
  return code;
}

// A null task, or one posted after quit or end, is refused with false and never queued.
bool HeadlessBackend::post(std::function<void()> task) {
  if (!task) return false;
  {
    std::lock_guard lock(loop_mu_);
    if (ended_ || quit_requested_) return false;
    tasks_.push_back(std::move(task));
  }
  loop_cv_.notify_all();
  return true;
}

// Before run(), main_thread_ holds the default id, which matches no thread, so every caller gets
// false.
bool HeadlessBackend::is_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

// Only the first quit counts: a later quit, fatal or restart keeps the earlier exit code.
void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(loop_mu_);
    if (quit_requested_ || ended_) return;
    quit_requested_ = true;
    exit_code_ = code;
  }
  loop_cv_.notify_all();
}

void HeadlessBackend::restart() {
  {
    std::lock_guard lock(mu_);
    restart_requested_ = true;
  }
  quit(0);
}

// The message also goes to stderr; its exit code 1 applies only if no quit was requested earlier.
void HeadlessBackend::fatal(const std::string& message) {
  std::cerr << message << '\n';
  {
    std::lock_guard lock(mu_);
    fatal_message_ = message;
  }
  quit(1);
}

bool HeadlessBackend::started() const {
  std::lock_guard lock(loop_mu_);
  return started_;
}

bool HeadlessBackend::ended() const {
  std::lock_guard lock(loop_mu_);
  return ended_;
}

bool HeadlessBackend::wait_started(std::chrono::milliseconds limit) const {
  std::unique_lock lock(loop_mu_);
  return loop_cv_.wait_for(lock, limit, [&] { return started_ || ended_; });
}

// Zero only when nothing is waiting and no task is mid-run, which is what the harness's settle
// waits on.
std::size_t HeadlessBackend::queued() const {
  std::lock_guard lock(loop_mu_);
  return tasks_.size() + running_tasks_;
}

// ---------------------------------------------------------------- windows

WindowState* HeadlessBackend::find(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

const WindowState* HeadlessBackend::find(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

// Labels are unique; a new window starts unfocused, not minimised and not maximised, with
// visibility taken from its settings.
Result<void> HeadlessBackend::create_window(const WindowSettings& settings) {
  std::lock_guard lock(mu_);
  if (find(settings.label)) return fail("a window with the label \"" + settings.label + "\" already exists");
  WindowState state;
  state.label = settings.label;
  state.url = settings.url;
  state.title = settings.title;
  state.visible = settings.visible;
  state.settings = settings;
  windows_.emplace(settings.label, std::move(state));
  return {};
}

// Sorted, since the std::map keeps labels in order.
std::vector<std::string> HeadlessBackend::window_labels() const { return labels(); }

bool HeadlessBackend::has_window(std::string_view label) const {
  std::lock_guard lock(mu_);
  return find(label) != nullptr;
}

Result<bool> HeadlessBackend::is_focused(std::string_view label) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  return w->focused;
}

Result<bool> HeadlessBackend::is_visible(std::string_view label) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  return w->visible;
}

Result<bool> HeadlessBackend::is_minimized(std::string_view label) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  return w->minimized;
}

Result<bool> HeadlessBackend::is_maximized(std::string_view label) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  return w->maximized;
}

Result<std::string> HeadlessBackend::title(std::string_view label) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  return w->title;
}

Result<url::Url> HeadlessBackend::url(std::string_view label) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  return w->url;
}

// The op name is recorded even when the change does nothing, and the change runs under mu_, which
// the tab-group helpers require.
Result<void> HeadlessBackend::op(std::string_view label, const char* name,
                                 const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  w->ops.emplace_back(name);
  if (change) change(*w);
  return {};
}

Result<void> HeadlessBackend::show(std::string_view label) {
  return op(label, "show", [this](WindowState& w) {
    w.visible = true;
    if (auto* group = group_of(w.label)) select_tab(*group, w.label);
  });
}

// The Unfocused event is posted, not sent, so it reaches the sink on the main thread after the
// lock is gone; if the loop has ended it is lost.
Result<void> HeadlessBackend::hide(std::string_view label) {
  bool had_focus = false;
  auto done = op(label, "hide", [&](WindowState& w) {
    leave_group(w.label);  // the rest of its group stays as shown as it was
    w.visible = false;
    had_focus = w.focused;
    w.focused = false;
  });
  if (done && had_focus) emit_later(std::string(label), WindowEventKind::Unfocused);
  return done;
}

Result<void> HeadlessBackend::minimize(std::string_view label) {
  bool had_focus = false;
  auto done = op(label, "minimize", [&](WindowState& w) {
    w.minimized = true;
    had_focus = w.focused;
    w.focused = false;
  });
  if (done && had_focus) emit_later(std::string(label), WindowEventKind::Unfocused);
  return done;
}

Result<void> HeadlessBackend::unminimize(std::string_view label) {
  return op(label, "unminimize", [](WindowState& w) { w.minimized = false; });
}

// With KeepHidden on a hidden window only "set_focus_keep_hidden" is recorded: no state changes
// and focus stays where it was.
Result<void> HeadlessBackend::set_focus(std::string_view label, HiddenWindow hidden) {
  const bool keep_hidden = hidden == HiddenWindow::KeepHidden;
  bool presented = false;
  auto done = op(label, keep_hidden ? "set_focus_keep_hidden" : "set_focus", [&](WindowState& w) {
    if (keep_hidden && !w.visible) return;
    if (auto* group = group_of(w.label)) select_tab(*group, w.label);
    w.visible = true;
    w.minimized = false;
    presented = true;
  });
  // move_focus takes mu_ itself, so it must follow op, which has released it.
  if (presented) move_focus(std::string(label));
  return done;
}

// nullopt takes focus from every window.
Result<void> HeadlessBackend::focus_window(std::optional<std::string_view> label) {
  if (label && !has_window(*label)) return std::unexpected(missing(*label));
  move_focus(label ? std::optional<std::string>(std::string(*label)) : std::nullopt);
  return {};
}

// Events are gathered under the lock and posted afterwards in the map's label order; focus moving
// from "b" to "a" posts Focused "a" before Unfocused "b".
void HeadlessBackend::move_focus(std::optional<std::string> label) {
  std::vector<std::pair<std::string, WindowEventKind>> events;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, w] : windows_) {
      bool focus = label && name == *label;
      if (w.focused && !focus) events.emplace_back(name, WindowEventKind::Unfocused);
      if (!w.focused && focus) events.emplace_back(name, WindowEventKind::Focused);
      w.focused = focus;
    }
  }
  for (auto& [name, kind] : events) emit_later(name, kind);
}

Result<void> HeadlessBackend::set_title(std::string_view label, const std::string& title) {
  return op(label, "set_title", [&](WindowState& w) { w.title = title; });
}

// Only the op is recorded now; the close request runs as a later main-thread task, where handlers
// can still prevent it.
Result<void> HeadlessBackend::close(std::string_view label) {
  auto done = op(label, "close", nullptr);
  if (!done) return done;
  std::string name(label);
  post([this, name] { (void)request_close(name); });
  return {};
}

Result<void> HeadlessBackend::toggle_maximize(std::string_view label) {
  return op(label, "toggle_maximize", [](WindowState& w) { w.maximized = !w.maximized; });
}

Result<void> HeadlessBackend::start_dragging(std::string_view label) { return op(label, "start_dragging", nullptr); }

// Scripts are kept in evals, not in ops.
Result<void> HeadlessBackend::eval(std::string_view label, const std::string& script) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  w->evals.push_back(script);
  return {};
}

// Unlike set_window_url, this records an op and fails for an unknown label.
Result<void> HeadlessBackend::load_url(std::string_view label, const url::Url& url) {
  return op(label, "load_url", [&](WindowState& w) { w.url = url; });
}

// Without an attached sink the event is dropped.
void HeadlessBackend::emit_now(const std::string& label, WindowEventKind kind) {
  if (sink_) sink_->window_event(label, WindowEvent(kind));
}

void HeadlessBackend::emit_later(std::string label, WindowEventKind kind) {
  post([this, label = std::move(label), kind] { emit_now(label, kind); });
}

// The event is passed by reference so a handler can mark it prevented; the sink runs without mu_
// held.
Result<bool> HeadlessBackend::request_close(std::string_view label) {
  if (!has_window(label)) return std::unexpected(missing(label));
  std::string name(label);
  WindowEvent event(WindowEventKind::CloseRequested);
  if (sink_) sink_->window_event(name, event);
  if (event.close_prevented()) return false;
  auto gone = destroy_window(name);
  if (!gone) return std::unexpected(gone.error());
  return true;
}

// Destroyed is sent synchronously on the calling thread, after the window and its tab-group
// membership are gone.
Result<void> HeadlessBackend::destroy_window(std::string_view label) {
  std::optional<WindowState> removed;  // its hooks die outside the lock
  {
    std::lock_guard lock(mu_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return std::unexpected(missing(label));
    leave_group(label);
    removed = std::move(found->second);
    windows_.erase(found);
  }
  emit_now(std::string(label), WindowEventKind::Destroyed);
  return {};
}

// An unknown label is ignored, and no op is recorded.
void HeadlessBackend::set_window_url(std::string_view label, const url::Url& url) {
  std::lock_guard lock(mu_);
  if (auto* w = find(label)) w->url = url;
}

// ---------------------------------------------------------------- components

Result<void> HeadlessBackend::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  if (open_url_error_) return fail(*open_url_error_);
  opened_urls_.push_back(url);
  return {};
}

// With auto-answer set, the callback runs at once on the calling thread, no dialog is queued and
// no id is used.
void HeadlessBackend::show_message(const MessageDialog& dialog, std::function<void(bool)> answer) {
  if (options_.dialog_auto_answer) {
    if (answer) answer(*options_.dialog_auto_answer);
    return;
  }
  std::lock_guard lock(mu_);
  // Ids start at 1 and only grow, so answered dialogs never share an id with later ones.
  dialogs_.push_back(Dialog{next_dialog_++, dialog, std::move(answer)});
}

// Read under mu_ because set_launch_args may replace the list from another thread.
std::vector<std::string> HeadlessBackend::launch_args() {
  std::lock_guard lock(mu_);
  return options_.launch_args;
}

// The identifier is recorded even when acquisition fails; a configured error wins over
// first_instance, and a non-first instance keeps its links but not the callback, so second_launch
// then returns nullopt.
Result<bool> HeadlessBackend::acquire_single_instance(
    const std::string& identifier, const std::vector<std::string>& links,
    std::function<bool(std::vector<std::string> args, std::string cwd)> on_second) {
  std::lock_guard lock(mu_);
  single_instance_identifier_ = identifier;
  if (options_.single_instance_error) return fail(*options_.single_instance_error);
  if (!options_.first_instance) {
    handed_links_ = links;
    return false;
  }
  on_second_ = std::move(on_second);
  return true;
}

// Falls back to "/tmp" when the system cannot name a temporary directory.
std::filesystem::path HeadlessBackend::temp_dir() {
  std::lock_guard lock(mu_);
  if (!options_.temp_dir.empty()) return options_.temp_dir;
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : dir;
}

// The callback is copied under the lock and called outside it, on whatever thread calls this.
std::optional<bool> HeadlessBackend::second_launch(std::vector<std::string> args, std::string cwd) {
  std::function<bool(std::vector<std::string>, std::string)> callback;
  {
    std::lock_guard lock(mu_);
    callback = on_second_;
  }
  if (!callback) return std::nullopt;
  return callback(std::move(args), std::move(cwd));
}

// ---------------------------------------------------------------- menus and the tray

Result<void> HeadlessBackend::set_app_menu(const Menu& menu) {
  std::lock_guard lock(mu_);
  app_menu_ = menu;
  return {};
}

// Tray ids are unique; a duplicate leaves the existing tray unchanged.
Result<void> HeadlessBackend::create_tray(const TrayIcon& tray) {
  std::lock_guard lock(mu_);
  for (const auto& t : trays_) {
    if (t.id == tray.id) return fail("a tray icon with the id \"" + tray.id + "\" exists already");
  }
  trays_.push_back(tray);
  return {};
}

Result<void> HeadlessBackend::toggle_fullscreen(std::string_view label) {
  return op(label, "toggle_fullscreen", [](WindowState& w) { w.fullscreen = !w.fullscreen; });
}

// Non-editing kinds fail before the label is looked up, so such a call never reports a missing
// window.
Result<void> HeadlessBackend::edit(std::string_view label, PredefinedKind command) {
  const char* name = nullptr;
  switch (command) {
    case PredefinedKind::Undo: name = "undo"; break;
    case PredefinedKind::Redo: name = "redo"; break;
    case PredefinedKind::Cut: name = "cut"; break;
    case PredefinedKind::Copy: name = "copy"; break;
    case PredefinedKind::Paste: name = "paste"; break;
    case PredefinedKind::SelectAll: name = "select_all"; break;
    default: return fail("not an editing command");
  }
  return op(label, name, nullptr);
}

void HeadlessBackend::show_about(const AboutMetadata& about) {
  std::lock_guard lock(mu_);
  abouts_.push_back(about);
}

// Checks run in order: missing, submenu, separator, disabled; the sink is called without mu_ held.
Result<void> HeadlessBackend::choose(const MenuItem* item, std::string_view what) {
  if (item == nullptr) return fail("no menu item " + std::string(what));
  if (item->kind == MenuItemKind::Submenu) return fail("the menu item " + std::string(what) + " is a submenu");
  if (item->kind == MenuItemKind::Predefined && item->predefined == PredefinedKind::Separator) {
    return fail("the menu item " + std::string(what) + " is a separator");
  }
  if (!item->enabled) return fail("the menu item " + std::string(what) + " is disabled");
  if (sink_) sink_->menu_item_chosen(*item);
  return {};
}

Result<void> HeadlessBackend::choose_menu_item(std::span<const std::string_view> path) {
  std::optional<MenuItem> item;
  {
    std::lock_guard lock(mu_);
    if (!app_menu_) return fail("no application menu is installed");
    // The item is copied out so the sink can run after the lock is released, even if the menu is
    // replaced meanwhile.
    if (const MenuItem* found = find_item(*app_menu_, path)) item = *found;
  }
  std::string what;
  // The path {"File", "Quit"} becomes "File > Quit" in error texts.
  for (auto part : path) what += (what.empty() ? "" : " > ") + std::string(part);
  return choose(item ? &*item : nullptr, "\"" + what + "\"");
}

Result<void> HeadlessBackend::choose_tray_item(std::string_view tray_id, std::string_view item_id) {
  std::optional<MenuItem> item;
  {
    std::lock_guard lock(mu_);
    auto tray = std::find_if(trays_.begin(), trays_.end(), [&](const TrayIcon& t) { return t.id == tray_id; });
    if (tray == trays_.end()) return fail("no tray icon \"" + std::string(tray_id) + "\"");
    if (const MenuItem* found = find_item_by_id(tray->menu, item_id)) item = *found;
  }
  return choose(item ? &*item : nullptr, "\"" + std::string(item_id) + "\" in the tray");
}

// ---------------------------------------------------------------- what tests read

std::optional<Menu> HeadlessBackend::app_menu() const {
  std::lock_guard lock(mu_);
  return app_menu_;
}

std::vector<TrayIcon> HeadlessBackend::trays() const {
  std::lock_guard lock(mu_);
  return trays_;
}

std::vector<AboutMetadata> HeadlessBackend::abouts() const {
  std::lock_guard lock(mu_);
  return abouts_;
}

// A copy, so the test may keep it after the window changes or is destroyed.
std::optional<WindowState> HeadlessBackend::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::nullopt;
  return *w;
}

std::vector<std::string> HeadlessBackend::labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, w] : windows_) out.push_back(name);
  return out;
}

// An unknown label gives an empty list, not an error.
std::vector<std::string> HeadlessBackend::evals(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  return w ? w->evals : std::vector<std::string>{};
}

std::vector<std::string> HeadlessBackend::opened_urls() const {
  std::lock_guard lock(mu_);
  return opened_urls_;
}

void HeadlessBackend::fail_open_url(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  open_url_error_ = std::move(error);
}

std::vector<PendingDialog> HeadlessBackend::dialogs() const {
  std::lock_guard lock(mu_);
  std::vector<PendingDialog> out;
  for (const auto& d : dialogs_) out.push_back(PendingDialog{d.id, d.dialog});
  return out;
}

// The callback is called outside the lock, on the calling thread, so it may show another dialog.
bool HeadlessBackend::answer_dialog(bool accepted) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(mu_);
    if (dialogs_.empty()) return false;
    answer = std::move(dialogs_.front().answer);
    dialogs_.pop_front();
  }
  if (answer) answer(accepted);
  return true;
}

void HeadlessBackend::set_launch_args(std::vector<std::string> args) {
  std::lock_guard lock(mu_);
  options_.launch_args = std::move(args);
}

void HeadlessBackend::set_temp_dir(std::filesystem::path dir) {
  std::lock_guard lock(mu_);
  options_.temp_dir = std::move(dir);
}

std::optional<std::string> HeadlessBackend::fatal_message() const {
  std::lock_guard lock(mu_);
  return fatal_message_;
}

bool HeadlessBackend::restart_requested() const {
  std::lock_guard lock(mu_);
  return restart_requested_;
}

std::optional<std::string> HeadlessBackend::single_instance_identifier() const {
  std::lock_guard lock(mu_);
  return single_instance_identifier_;
}

std::optional<std::vector<std::string>> HeadlessBackend::handed_links() const {
  std::lock_guard lock(mu_);
  return handed_links_;
}

}  // namespace tolvane::shell::headless

namespace tolvane::shell {

// The shell's default backend is this headless one.
std::unique_ptr<Backend> make_default_backend() { return std::make_unique<headless::HeadlessBackend>(); }

}  // namespace tolvane::shell
