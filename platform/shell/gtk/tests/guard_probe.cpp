// A stand-in application for the guard's tests: started by guard_probe_launcher with the lock
// (or run directly, then it claims the guard itself). It appends "own <link>" for its own links
// and "got <link>" for every link a later launch handed over to PROBE_LOG. SIGTERM makes it
// quit as the application does: it refuses further launches at once, lingers PROBE_QUIT_MS, ends.
#include "guard_probe_places.hpp"
#include "single_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using namespace tolvane::shell::gtk;

namespace {

std::mutex log_mu;
int log_fd = -1;

void note(const std::string& what, const std::string& link) {
  const std::string line = what + " " + link + "\n";
  std::lock_guard lock(log_mu);
  [[maybe_unused]] const auto n = ::write(log_fd, line.data(), line.size());
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: SIGTERM is taken by sigwait below.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  log_fd = ::open(env_or("PROBE_LOG", "/dev/null"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // As the application does: links beyond the limits are named and left out.
  const auto launch = tolvane::shell::launch_links(args, {"tolvane"});
  for (const auto& refused : launch.refused)
    std::fprintf(stderr, "guard_probe: %s\n", tolvane::shell::refusal_line(refused, launch.total).c_str());
  const auto& links = launch.taken;
  auto dir = instance_dir(env_or("PROBE_ID", "example.guard.probe"), probe_places());
  if (!dir) {
    std::fprintf(stderr, "guard_probe: %s\n", dir.error().c_str());
    return 1;
  }
  Fd lock = adopt_inherited_lock(*dir);
  if (!lock) {
    auto claimed = claim(*dir, links, HAND_OVER_PATIENCE);
    if (!claimed) {
      std::fprintf(stderr, "guard_probe: %s\n", claimed.error().c_str());
      return 1;
    }
    if (!claimed->first()) return launch.refused.empty() ? 0 : 1;
    lock = std::move(claimed->lock);
  }
  for (const auto& link : links) note("own", link);

  std::atomic<bool> quitting{false};
  auto listener = listen_instance(*dir, std::move(lock), [&](std::vector<std::string> got) {
    if (quitting.load()) return false;
    for (const auto& link : got) note("got", link);
    return true;
  });
  if (!listener) {
    std::fprintf(stderr, "guard_probe: %s\n", listener.error().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&term, &sig);
  quitting = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(env_or("PROBE_QUIT_MS", "0"))));
  return 0;
}
