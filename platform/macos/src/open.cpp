#include <tolvane/macos/open.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <system_error>

extern char** environ;

namespace tolvane::macos {

namespace {
std::mutex program_mutex;
std::optional<std::filesystem::path> program_override;  // guarded by program_mutex
}  // namespace

std::filesystem::path open_program() {
  std::lock_guard lock(program_mutex);
  return program_override.value_or(std::filesystem::path(OPEN_PROGRAM));
}

void set_open_program(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(program_mutex);
  program_override = std::move(program);
}

std::expected<int, std::string> run_and_wait(const std::filesystem::path& program, const std::string& argument) {
  std::string path = program.string();
  std::string arg = argument;
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return std::unexpected(std::system_category().message(rc));
  }
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return std::unexpected(std::system_category().message(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace tolvane::macos
