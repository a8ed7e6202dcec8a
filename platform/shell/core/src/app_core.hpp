// The application's shared core: what the App, Window and Invoke handles point at, and the
// sink through which the backend reports. Internal to the shell core.
#pragma once

#include <tolvane/shell/backend.hpp>
#include <tolvane/shell/shell.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_set>
#include <vector>

namespace tolvane::shell::detail {

// Private access to the handles for the shell's own code (components, builder).
struct Access {
  static std::shared_ptr<AppCore> core(const App& app) { return app.core(); }
  static std::weak_ptr<AppCore> weak(const App& app) { return app.core_; }
};

enum class LoopState { NotStarted, Running, Ended };

// One task carried to the main thread for a caller that waits. It runs at most once; a task
// the backend drops, or one still queued when the loop ends, resolves as an error instead.
struct MainJob {
  std::mutex mu;
  std::condition_variable cv;
  enum class Stage { Pending, Running, Done, Failed } stage = Stage::Pending;
  std::function<void()> task;
  std::string error;

  void run();
  void fail(std::string message);
  // Waits for Done or Failed; answers the error text when it failed.
  std::optional<std::string> wait();
};

// What the access check answered for the page that called last, by command and window. The
// authority is fixed when the application is built, so the answer for the same page, command and
// window cannot change; the page's URL is held once, whatever the number of its commands.
struct AccessMemo {
  struct Decision {
    std::string command;
    std::string window;
    std::string webview;
    std::optional<std::string> denial;  // the refusal's text; nothing when the call may go on
  };
  static constexpr std::size_t MAX_DECISIONS = 64;
  CallOrigin page;
  std::vector<Decision> decisions;
};

struct DeepLinkState {
  std::vector<std::string> schemes;  // lower case
  std::vector<url::Url> current;     // the first launch's URLs of those schemes
};

class AppCore final : public BackendSink, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(ShellSetup setup, std::unique_ptr<Backend> backend, RuntimeOptions options,
          std::vector<Plugin> plugins, SetupHook setup_hook, std::vector<WindowEventHandler> window_handlers);
  ~AppCore() override;
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // BackendSink.
  App app() override;
  void window_event(const std::string& label, const WindowEvent& event) override;
  void run_event(const RunEvent& event) override;
  void menu_event(const std::string& id) override;
  void ipc(IpcCall call) override;
  std::optional<std::string> asset(std::string_view key) override;
  void open_urls(const std::vector<std::string>& urls) override;
  void menu_item_chosen(const MenuItem& item) override;  // menu.cpp

  // Runs `task` on the main thread and waits for it: at once on the main thread (or on the
  // building thread before the loop started), posted otherwise.
  Result<void> call_on_main(std::function<void()> task);
  template <class R>
  Result<R> on_main(const std::function<Result<R>()>& task);

  // Main-thread dispatch without waiting.
  Result<void> dispatch(std::function<void()> task);
  bool is_main_thread() const;
  bool loop_ended() const { return loop_state_.load() == LoopState::Ended; }

  Result<void> set_up_plugins();
  int run_loop(RunEventHandler handler);
  // Ends everything the core runs: fails waiting callers, stops the runtime (dropping its
  // queued tasks and timers), forgets state and handlers. Idempotent.
  void shutdown();

  // Managed state.
  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type);

  void add_menu_handler(MenuEventHandler handler);

  // Components.
  void set_deep_link(DeepLinkState state);
  std::optional<DeepLinkState> deep_link() const;
  void add_deep_link_listener(std::function<void(const std::string&)> listener);
  // Emits one deep-link event with the URLs of the configured schemes among `args`.
  // Emits the deep-link event for the arguments' links; false when they carry none.
  bool deep_link_forward(const std::vector<std::string>& args);

  // Later launches, handed over by the single-instance guard. Taken on the guard's thread (false
  // once the application quits: such a launch is not acknowledged and tries again), held until
  // the setup step has run, then delivered on the main thread: the deep-link event, then the
  // second-instance handler. Every launch taken is delivered exactly once.
  bool take_launch(std::vector<std::string> args, std::string cwd);
  void set_second_instance_handler(SecondInstanceHandler handler);
  void open_launch_delivery();  // main thread, after the setup step
  void close_launches();        // main thread: takes no more, delivers what was taken
  void add_component_script(InitScript script);

  Result<Window> create_window(WindowSettings settings);

  ShellSetup setup_;
  std::unique_ptr<Backend> backend_;
  Runtime runtime_;

 private:
  // Reads the call's arguments and hands it to the window component or its plugin.
  void run_call(const std::string& plugin, const std::string& command, IpcCall call, const Responder& responder);
  // Calls whose arguments are too large to read on the main thread wait here and are read one at
  // a time, each on a worker: a page's flood of them holds one worker, never the whole runtime.
  void read_in_turn(std::function<void()> read);
  void read_later();
  void read_next();
  // Drops the calls that wait to be read; each answers as it goes.
  void drop_reads();
  void answer_window_command(std::string_view command, const std::string& label, const Responder& responder);
  // The access check's refusal of the call, if any; taken from the memo when it holds the answer.
  std::optional<std::string> access_denial(const IpcCall& call);

  std::mutex access_mu_;  // guards access_memo_
  AccessMemo access_memo_;

  std::mutex reads_mu_;  // guards reads_ and reading_
  std::deque<std::function<void()>> reads_;
  bool reading_ = false;  // a read is queued or under way

  std::vector<Plugin> plugins_;
  SetupHook setup_hook_;
  std::vector<WindowEventHandler> window_handlers_;
  RunEventHandler run_handler_;
  std::thread::id building_thread_;
  std::atomic<LoopState> loop_state_{LoopState::NotStarted};
  std::atomic<bool> shut_down_{false};

  mutable std::mutex mu_;  // guards everything below
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::vector<MenuEventHandler> menu_handlers_;
  std::optional<DeepLinkState> deep_link_;
  std::vector<std::function<void(const std::string&)>> deep_link_listeners_;
  std::vector<InitScript> component_scripts_;
  std::unordered_set<MainJob*> waiting_jobs_;

  struct HeldLaunch {
    std::vector<std::string> args;
    std::string cwd;
  };
  void deliver_launches();
  std::vector<HeldLaunch> held_launches_;
  bool launches_open_ = true;
  bool launches_ready_ = false;
  SecondInstanceHandler second_handler_;
};

template <class R>
Result<R> AppCore::on_main(const std::function<Result<R>()>& task) {
  std::optional<Result<R>> out;
  auto done = call_on_main([&] { out.emplace(task()); });
  if (!done) return std::unexpected(done.error());
  return std::move(*out);
}

// Runs an application handler; a failure it throws stays here (the backend calling us may be C
// code) and is reported on standard error.
void guarded(std::string_view what, const std::function<void()>& handler) noexcept;

inline constexpr std::string_view kLoopEnded = "the event loop has ended";
inline constexpr std::string_view kAppEnded = "the application has ended";

// Runs a backend operation on an existing window, on the main thread.
template <class R, class F>
Result<R> window_op(const std::weak_ptr<AppCore>& weak, const std::string& label, F op) {
  auto core = weak.lock();
  if (!core) return fail(std::string(kAppEnded));
  return core->on_main<R>([&]() -> Result<R> {
    if (!core->backend_->has_window(label)) return fail("window \"" + label + "\" not found");
    return op(*core->backend_);
  });
}

}  // namespace tolvane::shell::detail
