// Time of a second launch, from its start until it has ended, with a running instance that
// listens (guard_probe: the real guard without the application): the launcher "tolvane" alone,
// with the most a launch carries (16 links of 64 KiB), 50 of them started at once (the time until
// the last has ended), and for comparison the whole application started as a second launch (it
// loads every library before its guard runs).
//
// The guard is the application's own: where the user's runtime folder (/run/user/<uid>) exists,
// the bench runs only while no instance of the application holds it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "single_instance.hpp"
#include "tolvane/build_settings.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A private runtime folder and a running instance under the application's identifier.
class Instance {
 public:
  Instance() {
    root_ = fs::temp_directory_path() / ("tolvane-handover-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    env_ = {"XDG_RUNTIME_DIR=" + root_.string(), "HOME=" + root_.string(), "PATH=/usr/bin:/bin",
            "PROBE_ID=" + std::string(tolvane::settings::APP_IDENTIFIER), "PROBE_LOG=/dev/null"};
    using namespace tolvane::shell::gtk;
    auto places = guard_places();
    places.runtime = root_.string();
    places.home = root_;
    const auto dir = instance_dir(tolvane::settings::APP_IDENTIFIER, places);
    if (!dir) {
      error_ = dir.error();
      return;
    }
    if (auto lock = try_lock(*dir); !lock || !*lock) {
      error_ = "the application runs: its guard in " + dir->string() + " is taken";
      return;
    }
    probe_ = spawn(GUARD_PROBE, {});
    const auto socket = *dir / "socket";
    for (int i = 0; i < 2000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string& error() const { return error_; }
  ~Instance() {
    if (probe_ > 0) {
      ::kill(probe_, SIGTERM);
      ::waitpid(probe_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  pid_t spawn(const char* program, std::vector<std::string> args) const {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto vars = env_;
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

 private:
  fs::path root_;
  std::vector<std::string> env_;
  std::string error_;
  pid_t probe_ = -1;
};

// Starts `count` second launches of `program` at once, each with `links` links of `bytes` bytes;
// the seconds until the last has ended.
double storm(const Instance& instance, const char* program, int count, int links, std::size_t bytes,
             benchmark::State& state) {
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> args;
    for (int j = 0; j < links; ++j) {
      args.push_back("tolvane://open?path=/n" + std::to_string(i) + "&pad=");
      args.back().resize(std::max(bytes, args.back().size()), 'x');
    }
    pids.push_back(instance.spawn(program, args));
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a launch failed");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SecondLaunch(benchmark::State& state, const char* program, int count, int links, std::size_t bytes) {
  Instance instance;
  if (!instance.error().empty()) {
    state.SkipWithError(instance.error().c_str());
    return;
  }
  for (auto _ : state) state.SetIterationTime(storm(instance, program, count, links, bytes, state));
}

BENCHMARK_CAPTURE(BM_SecondLaunch, launcher_alone, TOLVANE_LAUNCHER, 1, 1, 0)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SecondLaunch, launcher_with_the_most_a_launch_carries, TOLVANE_LAUNCHER, 1,
                  static_cast<int>(tolvane::shell::MAX_LAUNCH_LINKS), tolvane::shell::MAX_LINK_BYTES)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SecondLaunch, launcher_storm_of_50, TOLVANE_LAUNCHER, 50, 1, 0)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SecondLaunch, whole_application_alone, TOLVANE_APPLICATION, 1, 1, 0)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_SecondLaunch, whole_application_storm_of_50, TOLVANE_APPLICATION, 50, 1, 0)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
