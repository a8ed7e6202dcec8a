#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tolvane::shell::gtk {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view HEADER = "tolvane-launch 1\n";
constexpr std::string_view ACK = "ok\n";
constexpr std::string_view REFUSED = "no\n";

std::string errno_text(std::string_view what, int err = errno) {
  return std::string(what) + ": " + std::strerror(err);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool has_control_char(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool fits_message(std::string_view link) {
  return !link.empty() && link.size() <= MAX_LINK_BYTES && !has_control_char(link);
}

bool starts_with_scheme(std::string_view arg, std::string_view scheme) {
  if (scheme.empty() || arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (lower(arg[i]) != lower(scheme[i])) return false;
  }
  return true;
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out or poll failed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms_until(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "socket").string();
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool same_user(int sock) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Writable for us: not on a read-only mount, and not made read-only by its mode (which would
// not stop root, but says that the folder is not to be written).
std::expected<void, std::string> writable_dir(const std::filesystem::path& dir) {
  struct stat st {};
  struct statvfs fs {};
  const bool ok = ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) != 0 &&
                  ::access(dir.c_str(), W_OK | X_OK) == 0 && ::statvfs(dir.c_str(), &fs) == 0 &&
                  (fs.f_flag & ST_RDONLY) == 0;
  if (!ok) return std::unexpected(dir.string() + ": not writable");
  return {};
}

// Makes `dir` (mode 0700) unless it exists, then checks that it is ours alone and writable.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(dir.string()));
  if (!is_private_dir(dir)) return std::unexpected(dir.string() + ": not a private folder of this user");
  return writable_dir(dir);
}

// A folder of ours that others cannot write into (a symbolic link to one is fine: home is ours).
bool owned_and_closed(const std::filesystem::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

enum class Sent { Delivered, Retry };

// One attempt to hand `message` to the listener of `dir`.
std::expected<Sent, std::string> deliver(const sockaddr_un& addr, std::string_view message, Clock::time_point deadline) {
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return std::unexpected(errno_text("socket"));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      if (!wait_for(sock.get(), POLLOUT, deadline)) return Sent::Retry;
      socklen_t len = sizeof(err);
      if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      // Missing or refused: not listening yet, or gone. EAGAIN: its backlog is full.
      if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == ECONNRESET) return Sent::Retry;
      return std::unexpected(errno_text("connecting to the running instance", err));
    }
  }
  if (!same_user(sock.get())) return std::unexpected("the instance socket belongs to another user");
  while (!message.empty()) {
    const ssize_t n = ::send(sock.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      message.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(sock.get(), POLLOUT, deadline)) return Sent::Retry;
    } else {
      return Sent::Retry;  // it went away or dropped us: ask again
    }
  }
  ::shutdown(sock.get(), SHUT_WR);
  std::string reply;
  std::array<char, 16> buf{};
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n > 0) {
      reply.append(buf.data(), static_cast<std::size_t>(n));
      if (reply.size() > buf.size()) break;
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(sock.get(), POLLIN, deadline)) break;
    } else {
      break;
    }
  }
  // Anything but the acknowledgement (a refusal while it quits, its end): the launch was not taken.
  return reply == ACK ? Sent::Delivered : Sent::Retry;
}

}  // namespace

// ---------------------------------------------------------------- what a launch hands over

std::vector<std::string> select_links(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (links.size() == MAX_LINKS) break;
    if (!fits_message(arg)) continue;
    if (std::ranges::any_of(schemes, [&](const std::string& s) { return starts_with_scheme(arg, s); }))
      links.push_back(arg);
  }
  return links;
}

std::string encode_links(const std::vector<std::string>& links) {
  std::string out(HEADER);
  std::size_t count = 0;
  for (const auto& link : links) {
    if (count == MAX_LINKS) break;
    if (!fits_message(link)) continue;
    out += link;
    out += '\n';
    ++count;
  }
  return out;
}

std::optional<std::vector<std::string>> decode_links(std::string_view text) {
  if (text.size() > MAX_MESSAGE || !text.starts_with(HEADER)) return std::nullopt;
  text.remove_prefix(HEADER.size());
  std::vector<std::string> links;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos || links.size() == MAX_LINKS) return std::nullopt;
    const auto link = text.substr(0, end);
    if (!fits_message(link)) return std::nullopt;
    links.emplace_back(link);
    text.remove_prefix(end + 1);
  }
  return links;
}

// ---------------------------------------------------------------- where the guard lives

bool is_safe_identifier(std::string_view identifier) {
  if (identifier.empty() || identifier == "." || identifier == ".." || identifier.size() > 100) return false;
  return std::ranges::all_of(identifier, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool is_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier, const char* runtime,
                                                               const std::filesystem::path& tmp, const char* home) {
  if (!is_safe_identifier(identifier)) return std::unexpected("unusable application identifier");
  const std::string id(identifier);
  std::string why;
  if (runtime != nullptr && runtime[0] == '/' && is_private_dir(runtime) && writable_dir(runtime)) {
    const auto dir = std::filesystem::path(runtime) / id;
    auto made = make_private_dir(dir);
    if (made) return dir;
    why = made.error();
  } else {
    why = "$XDG_RUNTIME_DIR is not a private, writable folder of this user";
  }
  // /tmp is shared: another user may have taken the name first. Then the folder is not ours and
  // the one in our own home is used.
  const auto shared = tmp / (id + "-" + std::to_string(::getuid()));
  auto made = make_private_dir(shared);
  if (made) return shared;
  why += "; " + made.error();
  if (home != nullptr && home[0] == '/') {
    const auto cache = std::filesystem::path(home) / ".cache";
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
      why += "; " + errno_text(cache.string());
    } else if (!owned_and_closed(cache)) {
      why += "; " + cache.string() + ": not a folder of this user";
    } else {
      const auto dir = cache / (id + "-instance");
      made = make_private_dir(dir);
      if (made) return dir;
      why += "; " + made.error();
    }
  }
  return std::unexpected("no private folder for the single-instance guard (" + why + ")");
}

std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier) {
  return instance_dir(identifier, std::getenv("XDG_RUNTIME_DIR"), "/tmp", std::getenv("HOME"));
}

// ---------------------------------------------------------------- the lock

std::expected<Fd, std::string> try_lock(const std::filesystem::path& dir) {
  const auto path = dir / "lock";
  Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(errno_text(path.string()));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fd();
    if (errno != EINTR) return std::unexpected(errno_text("flock " + path.string()));
  }
  return lock;
}

Fd adopt_inherited_lock(const std::filesystem::path& dir) {
  const char* text = std::getenv(LOCK_FD_ENV);
  if (text == nullptr) return Fd();
  const std::string value(text);
  ::unsetenv(LOCK_FD_ENV);
  int fd = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  if (ec != std::errc() || end != value.data() + value.size() || fd < 0) return Fd();
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat((dir / "lock").c_str(), &named) != 0) return Fd();
  if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return Fd();
  // Taking a lock this open file already holds succeeds at once; one held elsewhere does not.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Fd();
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return Fd(fd);
}

// ---------------------------------------------------------------- a later launch

std::expected<Claim, std::string> claim(const std::filesystem::path& dir, const std::vector<std::string>& links,
                                        std::chrono::milliseconds patience) {
  const auto addr = socket_address(dir);
  if (!addr) return std::unexpected(addr.error());
  const std::string message = encode_links(links);
  const auto deadline = Clock::now() + patience;
  for (;;) {
    auto lock = try_lock(dir);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) return Claim{std::move(*lock)};
    auto sent = deliver(*addr, message, deadline);
    if (!sent) return std::unexpected(sent.error());
    if (*sent == Sent::Delivered) return Claim{};
    if (Clock::now() >= deadline) {
      return std::unexpected("the running instance did not take this launch within " +
                             std::to_string(patience.count()) + " ms");
    }
    // Starting, quitting or just ended: the socket or the lock changes within moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// ---------------------------------------------------------------- the first instance

struct InstanceListener::Impl {
  Fd lock;
  Fd listener;
  Fd stop_read;
  Fd stop_write;
  std::string socket_path;
  LaunchReceiver receiver;
  ListenerLimits limits;
  std::thread thread;

  struct Client {
    Fd fd;
    std::string text;
    Clock::time_point deadline;
  };

  // Reads what the client has sent; true when the client is done with (answered or dropped).
  bool read_from(Client& c) {
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buf.data(), buf.size(), 0);
      if (n > 0) {
        c.text.append(buf.data(), static_cast<std::size_t>(n));
        if (c.text.size() > MAX_MESSAGE) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n < 0) return true;
      break;  // the client has sent all
    }
    auto links = decode_links(c.text);
    if (!links) return true;
    bool taken = false;
    try {
      taken = receiver && receiver(std::move(*links));
    } catch (...) {
      taken = false;
    }
    const auto reply = taken ? ACK : REFUSED;
    [[maybe_unused]] const auto n = ::send(c.fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  }

  // At most half the cap per round: a client accepted now is read in the next round before
  // newer ones can push it out.
  void accept_clients(std::vector<Client>& clients) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, limits.max_clients / 2); ++i) {
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return;
      if (!same_user(conn.get())) continue;
      // Full: the oldest goes, so a flood of idle connections cannot keep a real launch out.
      if (clients.size() >= limits.max_clients) clients.erase(clients.begin());
      clients.push_back(Client{std::move(conn), {}, Clock::now() + limits.client_deadline});
    }
  }

  void serve() {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      std::erase_if(clients, [&](const Client& c) { return c.deadline <= now; });
      fds.assign({pollfd{stop_read.get(), POLLIN, 0}, pollfd{listener.get(), POLLIN, 0}});
      auto wake = Clock::time_point::max();
      for (const auto& c : clients) {
        fds.push_back(pollfd{c.fd.get(), POLLIN, 0});
        wake = std::min(wake, c.deadline);
      }
      const int r = ::poll(fds.data(), fds.size(), clients.empty() ? -1 : ms_until(wake));
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      if (fds[0].revents != 0) return;
      std::vector<bool> done(clients.size(), false);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (fds[i + 2].revents != 0) done[i] = read_from(clients[i]);
      }
      std::size_t i = 0;
      std::erase_if(clients, [&](const Client&) { return done[i++]; });
      if ((fds[1].revents & POLLIN) != 0) accept_clients(clients);
    }
  }
};

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceListener::~InstanceListener() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    const char byte = 'x';
    [[maybe_unused]] const auto n = ::write(impl_->stop_write.get(), &byte, 1);
    impl_->thread.join();
  }
  // Still ours: the lock is held until the Impl goes.
  ::unlink(impl_->socket_path.c_str());
}

std::expected<std::unique_ptr<InstanceListener>, std::string> listen_instance(const std::filesystem::path& dir,
                                                                              Fd lock, LaunchReceiver receiver,
                                                                              ListenerLimits limits) {
  if (!lock) return std::unexpected("the single-instance lock is not held");
  auto impl = std::make_unique<InstanceListener::Impl>();
  impl->lock = std::move(lock);
  const auto addr = socket_address(dir);
  if (!addr) return std::unexpected(addr.error());
  impl->socket_path = addr->sun_path;
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listener) return std::unexpected(errno_text("socket"));
  // Whatever socket file is there belongs to an instance that has ended: we hold the lock.
  ::unlink(addr->sun_path);
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return std::unexpected(errno_text(std::string("bind ") + addr->sun_path));
  if (::listen(impl->listener.get(), SOMAXCONN) != 0) return std::unexpected(errno_text("listen"));

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  impl->stop_read = Fd(pipefd[0]);
  impl->stop_write = Fd(pipefd[1]);
  impl->receiver = std::move(receiver);
  impl->limits = limits;
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::make_unique<InstanceListener>(std::move(impl));
}

}  // namespace tolvane::shell::gtk
