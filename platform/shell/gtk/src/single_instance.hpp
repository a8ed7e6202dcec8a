// Single-instance guard without a D-Bus session: an exclusive flock on a lock file, held for the
// life of the first instance (the kernel drops it when the process dies, so a crash leaves no
// stale guard), and a Unix socket that the first instance listens on. A later launch that finds
// the lock taken connects and hands over its links; one that finds the lock free becomes the
// first instance itself, also when the running one ends in the middle of a hand-over.
//
// A hand-over is shown only when its launch learns that it was taken: the instance first tells
// the waiting launch that it takes it, and only when that reaches the launch does it take the
// links. A launch that gave up first has closed its end, so the instance cannot tell it and drops
// the links.
//
// Plain POSIX and the standard library only: the launcher, which runs before anything heavy is
// loaded, links this alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tolvane/shell/launch_links.hpp>

namespace tolvane::shell::gtk {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- what a launch hands over

// Only deep links travel, within the limits of a launch (launch_links.hpp): a line each, and an
// empty line after the last.
inline constexpr std::size_t MAX_MESSAGE = 64 + shell::MAX_LAUNCH_LINKS * (shell::MAX_LINK_BYTES + 1) + 1;

// Nothing when a link is beyond the limits: a launch's links are chosen by launch_links first.
std::optional<std::string> encode_links(const std::vector<std::string>& links);
// The links of a whole message. Refuses anything that encode_links would not have written.
std::optional<std::vector<std::string>> decode_links(std::string_view text);

// ---------------------------------------------------------------- where the guard lives

// The identifier becomes part of a path: letters, digits, '.', '_' and '-', not "." or "..".
bool is_safe_identifier(std::string_view identifier);

// A folder that is ours alone: a real directory (no symbolic link), owned by this user, no access
// for group or others.
bool is_private_dir(const std::filesystem::path& dir);

// Where the guard may live. Every launch of one user must find the same folder, also one from
// cron, su or a service, which has no session environment: what does not depend on the
// environment comes first.
struct GuardPlaces {
  std::filesystem::path user_runtime;  // the user's own runtime folder, /run/user/<uid>
  std::string runtime;                 // $XDG_RUNTIME_DIR, empty when unset
  std::filesystem::path tmp;           // /tmp
  std::filesystem::path home;          // the user's home from the password database, else $HOME
};
// This process's: /run/user/<uid>, its environment, /tmp, its user's home.
GuardPlaces guard_places();

// The folder of the lock file and the socket, the first that serves of: "<user_runtime>/<identifier>"
// when `user_runtime` is a private, writable folder of ours; the same in `runtime` (for a system
// without such a folder); "<tmp>/<identifier>-<uid>"; when someone else holds that name,
// "<home>/.cache/<identifier>-instance". Every folder used is created with mode 0700 and checked
// after.
std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier, const GuardPlaces& places);
std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier);

// ---------------------------------------------------------------- the lock

// The lock of `dir`, taken: a valid Fd. Another process holds it: an empty Fd.
std::expected<Fd, std::string> try_lock(const std::filesystem::path& dir);

// The launcher passes the lock it took to the program it starts, as an inherited descriptor
// named in this variable.
inline constexpr const char* LOCK_FD_ENV = "TOLVANE_INSTANCE_LOCK_FD";
// Takes over the inherited lock named by LOCK_FD_ENV (and removes the variable): the descriptor
// must be the lock file of `dir`, held by us. Nothing usable: an empty Fd.
Fd adopt_inherited_lock(const std::filesystem::path& dir);

// ---------------------------------------------------------------- a later launch

// Either this process holds the lock now (the first instance) or its links were delivered.
struct Claim {
  Fd lock;
  bool first() const { return static_cast<bool>(lock); }
};

// Takes the lock, or hands `links` to the running instance and waits for its acknowledgement.
// A running instance that is still starting, refuses (it is quitting), or ends during the
// hand-over is retried; once the lock is free it is taken. Gives up after `patience`, unless the
// instance has told it by then that it takes the links: then it waits for the answer.
std::expected<Claim, std::string> claim(const std::filesystem::path& dir, const std::vector<std::string>& links,
                                        std::chrono::milliseconds patience);

inline constexpr auto HAND_OVER_PATIENCE = std::chrono::milliseconds(10000);

// ---------------------------------------------------------------- the first instance

struct ListenerLimits {
  std::size_t max_clients = 32;                  // beyond: the oldest connection is dropped
  std::chrono::milliseconds client_deadline{1000};  // for a whole message, from the accept
};

// Answers a launch's links: true when they were taken (only then is the launch acknowledged).
// Runs on the listener's own thread, and only for a launch that still waits for its answer.
using LaunchReceiver = std::function<bool(std::vector<std::string> links)>;

// The first instance's listener: holds the lock for the life of the object and serves every
// client at once on a thread of its own, without blocking on any of them.
class InstanceListener {
 public:
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  struct Impl;
  explicit InstanceListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

std::expected<std::unique_ptr<InstanceListener>, std::string> listen_instance(const std::filesystem::path& dir,
                                                                              Fd lock, LaunchReceiver receiver,
                                                                              ListenerLimits limits = {});

}  // namespace tolvane::shell::gtk
