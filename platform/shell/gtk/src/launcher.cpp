/*
 * Sorts the launch's deep links into taken and refused, names each refused one on standard error,
 * then claims the instance guard with the taken links. When another instance already holds it, the
 * process ends. When this is the first instance, the lock's descriptor is kept open across exec
 * and named in an environment variable. The process then replaces itself with the first listed
 * program that starts, with refused links dropped from its arguments.
 */
#include "launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tolvane::shell::gtk {
namespace {

int say(const std::string& line) {
  std::fprintf(stderr, "tolvane: %s\n", line.c_str());
  // Returning 1 lets callers write `return say(...)` as the exit status.
  return 1;
}

// The program's arguments without the links that were left out, for the application.
std::vector<char*> passed_on(int argc, char** argv, const LaunchLinks& links, const std::vector<std::string>& schemes) {
  std::vector<char*> out;
  std::size_t number = 0;
  auto next = links.refused.begin();
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && is_launch_link(argv[i], schemes)) {
      ++number;
      // Links are counted from 1 in argument order, and refused entries are matched in that order.
      // With links 1, 2, 3 and refused {2}, only the second link is dropped.
      if (next != links.refused.end() && next->number == number) {
        ++next;
        continue;
      }
    }
    out.push_back(argv[i]);
  }
  // execv needs a null-terminated argument array.
  out.push_back(nullptr);
  return out;
}

}  // namespace

int run_launcher(const LauncherConfig& config, int argc, char** argv) {
  // Skips the program name; with argc 0 the list is empty.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const auto links = launch_links(args, config.schemes);
  for (const auto& refused : links.refused) say(refusal_line(refused, links.total));
  auto dir = instance_dir(config.identifier, config.places);
  if (!dir) return say(dir.error());
  auto claimed = claim(*dir, links.taken, config.patience);
  if (!claimed) return say("this launch was not handed to the running instance: " + claimed.error());
  if (!claimed->first()) return links.refused.empty() ? 0 : 1;

  // The lock goes on into the application across exec.
  const int fd = claimed->lock.release();
  // Clearing FD_CLOEXEC keeps the lock open in the exec'd application.
  if (::fcntl(fd, F_SETFD, 0) != 0 || ::setenv(LOCK_FD_ENV, std::to_string(fd).c_str(), 1) != 0)
    return say(std::string("cannot pass the lock on: ") + std::strerror(errno));
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return say("cannot find the launcher's own folder: " + ec.message());
  auto passed = passed_on(argc, argv, links, config.schemes);
  std::string tried;
  for (const auto& relative : config.programs) {
    const auto program = (self.parent_path() / relative).lexically_normal();
    ::execv(program.c_str(), passed.data());
    // execv returns only on failure, so each failed path and its errno are collected.
    tried += (tried.empty() ? "" : ", ") + program.string() + " (" + std::strerror(errno) + ")";
  }
  return say("cannot start the application: " + tried);
}

}  // namespace tolvane::shell::gtk
