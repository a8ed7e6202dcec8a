// Single-instance guard without a D-Bus session: an exclusive flock on a lock file, held for the
// life of the first instance (the kernel drops it when the process dies, so a crash leaves no
// stale guard), and a Unix socket that the first instance listens on. A later launch that finds
// the lock taken connects and hands over its arguments; between the first instance's flock and
// its listen() the socket may be missing or refuse, which the later launch rides out by retrying.
#include "parts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tolvane::shell::gtk {
namespace {

constexpr std::size_t MAX_MESSAGE = 1u << 20;
constexpr int READ_TIMEOUT_MS = 3000;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

bool private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "socket").string();
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, within a deadline per read and a size limit.
std::optional<std::string> read_all(int fd, int timeout_ms) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
    if (out.size() > MAX_MESSAGE) return std::nullopt;
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier) {
  if (!is_safe_identifier(identifier)) return std::unexpected("unusable application identifier");
  std::filesystem::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && private_dir(runtime)) {
    dir = std::filesystem::path(runtime) / std::string(identifier);
  } else {
    dir = std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(dir.string()));
  if (!private_dir(dir)) return std::unexpected(dir.string() + ": not a private folder of this user");
  return dir;
}

struct InstanceListener::Impl {
  Fd lock;
  Fd listener;
  Fd stop_read;
  Fd stop_write;
  std::function<void(Launch)> on_second;
  std::thread thread;

  void serve() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{listener.fd, POLLIN, 0}, pollfd{stop_read.fd, POLLIN, 0}};
      const int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd conn(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(conn.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
      const auto text = read_all(conn.fd, READ_TIMEOUT_MS);
      if (!text) continue;
      auto launch = decode_launch(*text);
      if (!launch) continue;
      send_all(conn.fd, "ok\n");
      conn.reset();
      if (on_second) on_second(std::move(*launch));
    }
  }
};

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceListener::~InstanceListener() {
  if (!impl_) return;
  if (impl_->thread.joinable()) {
    const char byte = 'x';
    [[maybe_unused]] const auto n = ::write(impl_->stop_write.fd, &byte, 1);
    impl_->thread.join();
  }
}

std::expected<std::unique_ptr<InstanceListener>, std::string> acquire_instance(
    const std::filesystem::path& dir, std::function<void(Launch)> on_second) {
  auto impl = std::make_unique<InstanceListener::Impl>();
  const auto lock_path = dir / "lock";
  impl->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->lock) return std::unexpected(errno_text(lock_path.string()));
  if (::flock(impl->lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<InstanceListener>();
    return std::unexpected(errno_text("flock " + lock_path.string()));
  }

  const auto addr = socket_address(dir);
  if (!addr) return std::unexpected(addr.error());
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return std::unexpected(errno_text("socket"));
  // Whatever socket file is there belongs to an instance that has ended: we hold the lock.
  ::unlink(addr->sun_path);
  if (::bind(impl->listener.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return std::unexpected(errno_text(std::string("bind ") + addr->sun_path));
  if (::listen(impl->listener.fd, 16) != 0) return std::unexpected(errno_text("listen"));

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  impl->stop_read = Fd(pipefd[0]);
  impl->stop_write = Fd(pipefd[1]);
  impl->on_second = std::move(on_second);
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::make_unique<InstanceListener>(std::move(impl));
}

std::expected<void, std::string> forward_launch(const std::filesystem::path& dir, const Launch& launch,
                                                std::chrono::milliseconds patience) {
  const auto addr = socket_address(dir);
  if (!addr) return std::unexpected(addr.error());
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return std::unexpected(errno_text("socket"));
    if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      if (!send_all(sock.fd, encode_launch(launch)) || ::shutdown(sock.fd, SHUT_WR) != 0)
        return std::unexpected(errno_text("sending to the running instance"));
      const auto ack = read_all(sock.fd, READ_TIMEOUT_MS);
      if (!ack || *ack != "ok\n") return std::unexpected("the running instance did not accept the launch");
      return {};
    }
    const int err = errno;
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR)
      return std::unexpected(errno_text("connecting to the running instance"));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("the running instance does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tolvane::shell::gtk
