// The steps of start-up, with the pieces that tests replace: the configuration builder, the
// backend, and the callees of the setup step and the window-event handler. run() uses the real
// ones; tests drive the same steps with their own.
#pragma once

#include "desktop.hpp"
#include "lib.hpp"

#include <tolvane/shell/backend.hpp>
#include <tolvane/shell/setup.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane_app_lib {

// What on_setup and handle_window_event call beyond routing; the defaults are the real functions.
struct SetupHooks {
  std::function<void(const shell::App&, bool interactive)> check_for_update;
  std::function<shell::Result<shell::Menu>(const shell::App&)> build_menu;
  std::function<shell::Result<void>(const shell::App&, shell::Menu)> set_app_menu;
  std::function<void(std::function<void(std::string)>)> install_dock;
  std::function<shell::Result<void>(const shell::App&)> build_tray;
  std::function<shell::Result<shell::Window>(const shell::App&, std::string, const tolvane::url::Url&)> app_window;
  std::function<void(const shell::App&)> start_ticker;
  std::function<void(const shell::App&, std::string_view)> window_destroyed;
};

SetupHooks default_setup_hooks();

shell::Result<void> on_setup_with(shell::App& app, const SetupHooks& hooks);
void handle_window_event_with(const shell::Window& window, const shell::WindowEvent& event,
                              const SetupHooks& hooks);

// The window shell's components and the four plugins, in the order they are registered.
std::vector<shell::Plugin> components_and_plugins();

// A builder with the components, the plugins, the setup step and the window-event handler.
shell::Builder make_builder(SetupHooks hooks);

// Builds the ShellSetup from the asset table; an error is a fatal configuration error.
using ConfigBuilder = std::function<std::expected<shell::ShellSetup, std::string>(shell::AssetTable)>;
using BackendFactory = std::function<std::unique_ptr<shell::Backend>()>;

// The configuration thread: its name and stack size.
inline constexpr const char* CONFIG_THREAD_NAME = "tolvane-config";
inline constexpr std::size_t CONFIG_THREAD_STACK = 8u * 1024u * 1024u;

struct ConfigThreadFailure {
  bool started = false;  // false: the thread could not be created at all
  std::string message;
};

// Runs `build` on its own named thread with an 8 MiB stack and waits for it.
std::expected<shell::ShellSetup, ConfigThreadFailure> build_setup_on_thread(const ConfigBuilder& build,
                                                                             shell::AssetTable assets);

struct StartupDeps {
  ConfigBuilder build_setup;
  BackendFactory make_backend;
  SetupHooks hooks;
  std::optional<shell::RuntimeOptions> runtime;  // the shell's defaults when unset
};

StartupDeps default_startup_deps();

// Start-up up to the event loop: registration, the configuration thread and the build. Ends the
// process on the fatal paths: exit status 101 when the configuration fails, a fatal stop when its
// thread cannot start or the application cannot be built.
shell::BuiltApp build_app(StartupDeps deps);

[[noreturn]] void run_with(StartupDeps deps);

// Writes the message as one line on standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tolvane_app_lib
