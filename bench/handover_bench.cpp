// Time of a second launch, from its start until it has ended, with a running instance that
// listens (guard_probe: the real guard without the application): the launcher "tolvane" alone,
// 50 of them started at once (the time until the last has ended), and for comparison the whole
// application started as a second launch (it loads every library before its guard runs).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
    probe_ = spawn(GUARD_PROBE, {});
    const auto socket = root_ / std::string(tolvane::settings::APP_IDENTIFIER) / "socket";
    for (int i = 0; i < 2000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Instance() {
    ::kill(probe_, SIGTERM);
    ::waitpid(probe_, nullptr, 0);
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
  pid_t probe_ = -1;
};

// Starts `count` second launches of `program` at once; the seconds until the last has ended.
double storm(const Instance& instance, const char* program, int count, benchmark::State& state) {
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) pids.push_back(instance.spawn(program, {"tolvane://open?path=/n" + std::to_string(i)}));
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a launch failed");
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SecondLaunch(benchmark::State& state, const char* program, int count) {
  Instance instance;
  for (auto _ : state) state.SetIterationTime(storm(instance, program, count, state));
}

BENCHMARK_CAPTURE(BM_SecondLaunch, launcher_alone, TOLVANE_LAUNCHER, 1)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SecondLaunch, launcher_storm_of_50, TOLVANE_LAUNCHER, 50)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SecondLaunch, whole_application_alone, TOLVANE_APPLICATION, 1)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_SecondLaunch, whole_application_storm_of_50, TOLVANE_APPLICATION, 50)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
