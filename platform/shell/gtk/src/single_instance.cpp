#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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

// Version 2: the message ends with an empty line, and the instance answers TAKING before it
// takes the links, then ACK or REFUSED.
constexpr std::string_view HEADER = "tolvane-launch 2\n";
constexpr std::string_view END = "\n\n";
constexpr std::string_view TAKING = "taking\n";
constexpr std::string_view ACK = "ok\n";
constexpr std::string_view REFUSED = "no\n";

std::string errno_text(std::string_view what, int err = errno) {
  return std::string(what) + ": " + std::strerror(err);
}

bool fits_message(std::string_view link) { return !link.empty() && !shell::link_fault(link); }

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Waits for `events` on `fd` until `deadline` (Clock::time_point::max(): for ever); false when the
// time ran out or poll failed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms_until(deadline));
    if (r > 0) return true;
    if (r == 0 && Clock::now() >= deadline) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Appends what `fd` has to `text` until it holds a whole line or `limit` bytes; false at the end
// of the stream, on a failure, or at `deadline`.
bool read_line(int fd, std::string& text, Clock::time_point deadline, std::size_t limit = 64) {
  std::array<char, 64> buf{};
  while (text.find('\n') == std::string::npos) {
    if (text.size() >= limit) return false;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      text.append(buf.data(), static_cast<std::size_t>(n));
    } else if (n == 0) {
      return false;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(fd, POLLIN, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Sends a short answer whole or not at all (it fits an empty socket buffer); false when the
// other end has gone or closed itself for reading.
bool answer(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(text.size());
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
  // The instance says TAKING before it takes the links. Giving up closes our end for reading
  // first: the kernel then fails the instance's TAKING, and it drops the links; a TAKING that came
  // before is still read.
  std::string reply;
  if (!read_line(sock.get(), reply, deadline)) {
    ::shutdown(sock.get(), SHUT_RD);
    (void)read_line(sock.get(), reply, Clock::now());
    // It was taking them as we gave up, and its answer can no longer reach us: it refuses only
    // while it quits, so they count as taken.
    return reply.starts_with(TAKING) ? Sent::Delivered : Sent::Retry;
  }
  if (!reply.starts_with(TAKING)) return Sent::Retry;
  reply.erase(0, TAKING.size());
  // The answer follows at once, unless the instance was stopped right now: wait for it, since
  // it may take the links whenever it goes on.
  if (!read_line(sock.get(), reply, Clock::time_point::max())) return Sent::Retry;
  // A refusal (it quits) or its end: not taken.
  return reply == ACK ? Sent::Delivered : Sent::Retry;
}

}  // namespace

// ---------------------------------------------------------------- what a launch hands over

std::optional<std::string> encode_links(const std::vector<std::string>& links) {
  if (links.size() > shell::MAX_LAUNCH_LINKS || !std::ranges::all_of(links, fits_message)) return std::nullopt;
  std::string out(HEADER);
  for (const auto& link : links) {
    out += link;
    out += '\n';
  }
  out += '\n';
  return out;
}

std::optional<std::vector<std::string>> decode_links(std::string_view text) {
  if (text.size() > MAX_MESSAGE || !text.starts_with(HEADER)) return std::nullopt;
  text.remove_prefix(HEADER.size());
  std::vector<std::string> links;
  for (;;) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const auto link = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (link.empty()) break;
    if (links.size() == shell::MAX_LAUNCH_LINKS || !fits_message(link)) return std::nullopt;
    links.emplace_back(link);
  }
  if (!text.empty()) return std::nullopt;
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

GuardPlaces guard_places() {
  GuardPlaces places{"/run/user/" + std::to_string(::getuid()), "", "/tmp", ""};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) places.runtime = runtime;
  // The home of the user we are (su keeps the caller's $HOME).
  std::array<char, 16384> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
    places.home = pw.pw_dir;
  } else if (const char* home = std::getenv("HOME")) {
    places.home = home;
  }
  return places;
}

std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier, const GuardPlaces& places) {
  if (!is_safe_identifier(identifier)) return std::unexpected("unusable application identifier");
  const std::string id(identifier);
  std::string why;
  // A runtime folder of ours alone, absolute: the user's own first, whatever the environment says.
  for (const std::filesystem::path& runtime : {places.user_runtime, std::filesystem::path(places.runtime)}) {
    if (runtime.empty()) continue;
    if (!runtime.is_absolute() || !is_private_dir(runtime) || !writable_dir(runtime)) {
      why += runtime.string() + ": not a private, writable folder of this user; ";
      continue;
    }
    const auto dir = runtime / id;
    auto made = make_private_dir(dir);
    if (made) return dir;
    why += made.error() + "; ";
  }
  // /tmp is shared: another user may have taken the name first. Then the folder is not ours and
  // the one in our own home is used.
  const auto shared = places.tmp / (id + "-" + std::to_string(::getuid()));
  auto made = make_private_dir(shared);
  if (made) return shared;
  why += made.error();
  if (places.home.is_absolute()) {
    const auto cache = places.home / ".cache";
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
  return instance_dir(identifier, guard_places());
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
  const auto message = encode_links(links);
  if (!message) return std::unexpected("a link beyond the limits of a launch");
  const auto deadline = Clock::now() + patience;
  for (;;) {
    auto lock = try_lock(dir);
    if (!lock) return std::unexpected(lock.error());
    if (*lock) return Claim{std::move(*lock)};
    auto sent = deliver(*addr, *message, deadline);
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
    bool ended = false;
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buf.data(), buf.size(), 0);
      if (n > 0) {
        c.text.append(buf.data(), static_cast<std::size_t>(n));
        if (c.text.size() > MAX_MESSAGE) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return true;
      ended = true;
      break;
    }
    if (c.text.find(END) == std::string::npos) return ended;  // more to come, unless it has gone
    auto links = decode_links(c.text);
    if (!links) return true;
    // Only a launch that still waits is taken: one that gave up has closed its end, and this fails.
    if (!answer(c.fd.get(), TAKING)) return true;
    bool taken = false;
    try {
      taken = receiver && receiver(std::move(*links));
    } catch (...) {
      taken = false;
    }
    answer(c.fd.get(), taken ? ACK : REFUSED);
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
