// The single-instance guard over real sockets and processes: the wire format and the folder
// choice, then a table of hand-over faults in which the real launcher (guard_probe_launcher)
// meets a running instance (guard_probe, the real listener) or a broken stand-in of one.
#include "single_instance.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

using namespace tolvane::shell::gtk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- wire format and links

TEST(Links, OnlyDeepLinksWithinTheLimitsTravel) {
  const std::string big(MAX_LINK_BYTES + 1, 'x');
  const std::vector<std::string> args{"--flag", "TOLVANE://open?path=/a", "/home/u/file", "https://x.example/",
                                      "tolvane:" + big, "tolvane://a\nb", "tolvanex://no", "tolvane://help"};
  EXPECT_EQ(select_links(args, {"tolvane"}), (std::vector<std::string>{"TOLVANE://open?path=/a", "tolvane://help"}));
  std::vector<std::string> many(20, "tolvane://help");
  EXPECT_EQ(select_links(many, {"tolvane"}).size(), MAX_LINKS);
}

TEST(Links, RoundTripAndRefuseWhatNoLaunchWrites) {
  const std::vector<std::string> links{"tolvane://auth-callback?code=a%20b&x=\"ü\"", "tolvane://help"};
  EXPECT_EQ(decode_links(encode_links(links)), links);
  EXPECT_EQ(decode_links(encode_links({})), std::vector<std::string>{});
  const std::string header = "tolvane-launch 1\n";
  for (const std::string& bad : {std::string(), std::string("tolvane-launch 2\n"), header + "no newline",
                                 header + "\n", header + "a\rb\n", header + std::string(MAX_LINK_BYTES + 1, 'x') + "\n"}) {
    EXPECT_FALSE(decode_links(bad).has_value()) << bad.substr(0, 40);
  }
  std::string nine = header;
  for (std::size_t i = 0; i <= MAX_LINKS; ++i) nine += "tolvane://help\n";
  EXPECT_FALSE(decode_links(nine).has_value());
}

TEST(Identifier, OnlyNamesThatStayInsideTheFolder) {
  EXPECT_TRUE(is_safe_identifier("example.tolvane.desktop"));
  EXPECT_TRUE(is_safe_identifier("a_b-c"));
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a b", "a\nb"}) EXPECT_FALSE(is_safe_identifier(bad)) << bad;
}

// ---------------------------------------------------------------- sandboxes and processes

std::string unique_name(std::string_view stem) {
  static std::mt19937_64 rng{std::random_device{}()};
  return std::string(stem) + std::to_string(rng() % 1'000'000'000);
}

// A private root with a runtime folder, a home and the probe's log; the identifier is unique, so
// that a folder the guard falls back to in /tmp belongs to this test alone.
struct Sandbox {
  fs::path root = fs::temp_directory_path() / unique_name("tolvane-guard-");
  std::string id = unique_name("example.guard.t");
  fs::path runtime = root / "run";
  fs::path home = root / "home";
  fs::path log = root / "log";
  std::map<std::string, std::string> env;
  std::vector<pid_t> children;
  int spawned = 0;

  Sandbox() {
    fs::create_directories(runtime);
    fs::create_directories(home);
    fs::permissions(root, fs::perms::owner_all);
    fs::permissions(runtime, fs::perms::owner_all);
    env = {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", home.string()}, {"PROBE_ID", id},
           {"PROBE_LOG", log.string()}, {"PATH", "/usr/bin:/bin"},
           {"PROBE_QUIT_MS", "200"}};  // a quitting instance refuses launches for a while
  }
  ~Sandbox() {
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::permissions(root / "ro", fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
    fs::remove_all(tmp_fallback(), ec);
  }
  fs::path tmp_fallback() const { return fs::path("/tmp") / (id + "-" + std::to_string(::getuid())); }

  fs::path dir() const {
    const auto it = env.find("XDG_RUNTIME_DIR");
    return instance_dir(id, it == env.end() ? nullptr : it->second.c_str(), "/tmp", home.c_str()).value();
  }

  pid_t spawn(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const auto err = root / ("stderr-" + std::to_string(spawned++));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << program;
    children.push_back(pid);
    return pid;
  }
  pid_t launch(const std::vector<std::string>& args = {}) { return spawn(GUARD_PROBE_LAUNCHER, args); }

  // The exit status, or nothing while it still runs after `limit`.
  std::optional<int> wait_end(pid_t pid, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(children, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }
  // A running instance ends as the application does on SIGTERM.
  std::optional<int> quit(pid_t pid) {
    ::kill(pid, SIGTERM);
    return wait_end(pid);
  }

  std::vector<std::string> lines() const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool wait_lines(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (lines().size() < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string stderr_of(int n) const {
    std::ifstream in(root / ("stderr-" + std::to_string(n)));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A running instance, listening.
  pid_t primary() {
    const pid_t pid = launch();
    const auto socket = dir() / "socket";
    for (int i = 0; i < 4000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(fs::exists(socket));
    return pid;
  }
};

int connect_to(const fs::path& socket, bool blocking = true) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that the test holds open while a launch happens.
struct Clients {
  std::vector<Fd> fds;
  std::atomic<bool> stop{false};
  std::thread drip;
  ~Clients() {
    stop = true;
    if (drip.joinable()) drip.join();
  }
};

// The stand-in of a running instance that is no longer well: it holds the lock and a socket.
struct BrokenPrimary {
  Fd lock;
  Fd listener;
  std::vector<Fd> queued;
  std::thread worker;
  ~BrokenPrimary() {
    if (worker.joinable()) worker.join();
  }
  static std::unique_ptr<BrokenPrimary> make(const fs::path& dir, int backlog) {
    auto p = std::make_unique<BrokenPrimary>();
    p->lock = std::move(try_lock(dir).value());
    EXPECT_TRUE(p->lock);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, (dir / "socket").c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(addr.sun_path);
    p->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(p->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(p->listener.get(), backlog), 0);
    return p;
  }
  // Fills the backlog: nobody accepts, so a further connect finds it full.
  void fill(const fs::path& dir) {
    for (int i = 0; i < 64; ++i) {
      const int fd = connect_to(dir / "socket", false);
      if (fd < 0) return;
      queued.emplace_back(fd);
    }
    ADD_FAILURE() << "the backlog never filled";
  }
  // The process ends: its lock and socket go.
  void end() {
    queued.clear();
    listener.reset();
    lock.reset();
  }
};

// ---------------------------------------------------------------- the table of faults

enum class Outcome {
  HandedOver,  // the launch ends with status 0; the running instance got the link
  TookOver,    // the running instance went away; the launch became it, with its link
  GaveUp,      // the launch ends non-zero with one line; nobody got the link
  Once,        // the link arrived exactly once, by hand-over or take-over
};

struct Fault {
  const char* name;
  bool running_instance;  // a guard_probe listens before the fault is set up
  // Sets the fault up before the launch; what it returns lives until the launch has ended.
  std::function<std::shared_ptr<void>(Sandbox&, pid_t running)> inject;
  Outcome outcome;
  std::vector<std::string> extra_args = {};
};

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

std::shared_ptr<void> nothing(Sandbox&, pid_t) { return nullptr; }

const Fault kFaults[] = {
    {"silent_client", true,
     [](Sandbox& s, pid_t) {
       auto c = std::make_shared<Clients>();
       c->fds.emplace_back(connect_to(s.dir() / "socket"));
       return c;
     },
     Outcome::HandedOver},
    {"dripping_client", true,
     [](Sandbox& s, pid_t) {
       auto c = std::make_shared<Clients>();
       const int fd = connect_to(s.dir() / "socket");
       c->fds.emplace_back(fd);
       c->drip = std::thread([fd, c = c.get()] {
         const std::string header = "tolvane-launch 1\ntolvane://open?path=/drip\n";
         for (std::size_t i = 0; !c->stop; ++i) {
           (void)::send(fd, header.data() + (i % header.size()), 1, MSG_NOSIGNAL);
           std::this_thread::sleep_for(50ms);
         }
       });
       return c;
     },
     Outcome::HandedOver},
    {"many_holders", true,
     [](Sandbox& s, pid_t) {
       auto c = std::make_shared<Clients>();
       for (int i = 0; i < 200; ++i) c->fds.emplace_back(connect_to(s.dir() / "socket"));
       return c;
     },
     Outcome::HandedOver},
    {"full_backlog", false,
     [](Sandbox& s, pid_t) {
       s.env["PROBE_PATIENCE_MS"] = "500";
       auto p = BrokenPrimary::make(s.dir(), 0);
       p->fill(s.dir());
       return std::shared_ptr<void>(std::move(p));
     },
     Outcome::GaveUp},
    {"full_backlog_then_gone", false,
     [](Sandbox& s, pid_t) {
       auto p = BrokenPrimary::make(s.dir(), 0);
       p->fill(s.dir());
       p->worker = std::thread([p = p.get()] {
         std::this_thread::sleep_for(300ms);
         p->end();
       });
       return std::shared_ptr<void>(std::move(p));
     },
     Outcome::TookOver},
    {"primary_ends_mid_hand_over", false,
     [](Sandbox& s, pid_t) {
       auto p = BrokenPrimary::make(s.dir(), 16);
       p->worker = std::thread([p = p.get()] {
         Fd conn(::accept(p->listener.get(), nullptr, nullptr));
         char buf[4096];
         while (::recv(conn.get(), buf, sizeof(buf), 0) > 0) {
         }
         p->end();  // gone before it answered
       });
       return std::shared_ptr<void>(std::move(p));
     },
     Outcome::TookOver},
    {"quitting_primary", true,
     [](Sandbox&, pid_t running) {
       ::kill(running, SIGTERM);  // it refuses launches for a while, then ends
       return nullptr;
     },
     Outcome::Once},
    {"missing_runtime_folder", true, nothing, Outcome::HandedOver},
    {"read_only_runtime_folder", true, nothing, Outcome::HandedOver},
    {"foreign_tmp_folder", true, nothing, Outcome::HandedOver},
    {"huge_argument_list", true, nothing, Outcome::HandedOver,
     std::vector<std::string>(1200, std::string(1000, 'x'))},
};

class HandOver : public ::testing::TestWithParam<Fault> {};

TEST_P(HandOver, DeliversTheLinkOnceAndEveryLaunchEnds) {
  const Fault& fault = GetParam();
  Sandbox s;
  const std::string name = fault.name;
  if (name == "missing_runtime_folder" || name == "foreign_tmp_folder") {
    s.env["XDG_RUNTIME_DIR"] = (s.root / "missing").string();
  }
  if (name == "read_only_runtime_folder") {
    fs::create_directories(s.root / "ro");
    fs::permissions(s.root / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    s.env["XDG_RUNTIME_DIR"] = (s.root / "ro").string();
  }
  if (name == "foreign_tmp_folder") {
    // Someone took the shared name first: a folder open to everyone.
    fs::create_directory(s.tmp_fallback());
    fs::permissions(s.tmp_fallback(), fs::perms::all);
  }
  if (name == "missing_runtime_folder" || name == "read_only_runtime_folder") {
    EXPECT_EQ(s.dir(), s.tmp_fallback());
  }
  if (name == "foreign_tmp_folder") {
    EXPECT_EQ(s.dir().parent_path(), s.home / ".cache");
  }

  const pid_t running = fault.running_instance ? s.primary() : -1;
  auto held = fault.inject(s, running);
  auto args = fault.extra_args;
  args.push_back("tolvane://open?path=/" + name);
  const std::string link = args.back();
  const int launch_no = s.spawned;
  const pid_t launch = s.launch(args);

  std::optional<int> ended;
  if (fault.outcome == Outcome::TookOver || fault.outcome == Outcome::Once) {
    ASSERT_TRUE(s.wait_lines(1));
  }
  if (s.lines() == std::vector<std::string>{"own " + link}) {
    ended = s.quit(launch);  // the launch is the running instance now
  } else {
    ended = s.wait_end(launch);
  }
  held.reset();
  ASSERT_TRUE(ended.has_value()) << "the launch did not end";
  if (running > 0) {
    EXPECT_EQ(s.quit(running), 0) << "the running instance did not end";
  }

  const auto lines = s.lines();
  switch (fault.outcome) {
    case Outcome::HandedOver:
      EXPECT_EQ(*ended, 0) << s.stderr_of(launch_no);
      EXPECT_EQ(lines, std::vector<std::string>{"got " + link});
      break;
    case Outcome::TookOver:
      EXPECT_EQ(lines, std::vector<std::string>{"own " + link});
      EXPECT_EQ(*ended, 0);
      break;
    case Outcome::GaveUp: {
      EXPECT_NE(*ended, 0);
      const auto err = s.stderr_of(launch_no);
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find("not handed to the running instance"), std::string::npos) << err;
      EXPECT_TRUE(lines.empty());
      break;
    }
    case Outcome::Once: {
      // Either the old instance took it before it began to quit, or the launch became the new one.
      if (lines.size() == 1 && lines[0] == "got " + link) {
        EXPECT_EQ(*ended, 0);
      } else {
        EXPECT_EQ(lines, std::vector<std::string>{"own " + link});
      }
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, HandOver, ::testing::ValuesIn(kFaults),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HandOver, FiftyFirstLaunchesAtOnceMakeOneInstanceThatGetsEveryLink) {
  Sandbox s;
  std::vector<pid_t> launches;
  for (int i = 0; i < 50; ++i) launches.push_back(s.launch({"tolvane://open?path=/n" + std::to_string(i)}));
  ASSERT_TRUE(s.wait_lines(50)) << s.lines().size() << " links arrived";
  std::vector<pid_t> still_running;
  for (pid_t pid : launches) {
    // All but the one that became the running instance end with status 0.
    auto ended = s.wait_end(pid, 200ms);
    if (!ended) {
      still_running.push_back(pid);
    } else {
      EXPECT_EQ(*ended, 0);
    }
  }
  // The stragglers may still be on their way out; only one keeps running.
  std::erase_if(still_running, [&](pid_t pid) {
    auto ended = s.wait_end(pid, 2s);
    return ended.has_value() && *ended == 0;
  });
  ASSERT_EQ(still_running.size(), 1u);
  EXPECT_EQ(s.quit(still_running.front()), 0);

  auto lines = s.lines();
  std::ranges::sort(lines);
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("own "); }), 1);
  std::vector<std::string> links;
  for (const auto& l : lines) links.push_back(l.substr(4));
  std::ranges::sort(links);
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.push_back("tolvane://open?path=/n" + std::to_string(i));
  std::ranges::sort(expected);
  EXPECT_EQ(links, expected);
}

// ---------------------------------------------------------------- the folder and the lock

TEST(InstanceDir, PrivateFolderOfThisUserOrASoundFallback) {
  Sandbox s;
  const auto tmp = s.root / "tmp";
  fs::create_directories(tmp);
  // A usable runtime folder.
  auto dir = instance_dir(s.id, s.runtime.c_str(), tmp, s.home.c_str());
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, s.runtime / s.id);
  EXPECT_TRUE(is_private_dir(*dir));
  // A runtime folder open to others is not used; neither is one of ours that others may write.
  fs::permissions(s.runtime, fs::perms::all);
  EXPECT_EQ(instance_dir(s.id, s.runtime.c_str(), tmp, s.home.c_str()), tmp / (s.id + "-" + std::to_string(::getuid())));
  fs::permissions(s.runtime, fs::perms::owner_all);
  // A relative or missing runtime folder: the shared folder, made private.
  EXPECT_EQ(instance_dir(s.id, "run", tmp, s.home.c_str()).value().parent_path(), tmp);
  EXPECT_EQ(instance_dir(s.id, nullptr, tmp, s.home.c_str()).value().parent_path(), tmp);
  // The shared name is a symbolic link or someone else's folder: our home instead.
  fs::remove(tmp / (s.id + "-" + std::to_string(::getuid())));
  fs::create_directory_symlink(s.root, tmp / (s.id + "-" + std::to_string(::getuid())));
  EXPECT_EQ(instance_dir(s.id, nullptr, tmp, s.home.c_str()), s.home / ".cache" / (s.id + "-instance"));
  // Nowhere to go: a clear error.
  auto none = instance_dir(s.id, nullptr, tmp, nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("no private folder"), std::string::npos);
  EXPECT_FALSE(instance_dir("../escape", s.runtime.c_str(), tmp, s.home.c_str()).has_value());
}

TEST(InstanceLock, InheritedOnlyWhenItIsTheHeldLockOfThisFolder) {
  Sandbox s;
  const auto dir = s.dir();
  auto held = try_lock(dir);
  ASSERT_TRUE(held && *held);
  EXPECT_FALSE(*try_lock(dir));  // taken
  // Some other file is not the lock.
  const int other = ::open((s.root / "log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::setenv(LOCK_FD_ENV, std::to_string(other).c_str(), 1);
  EXPECT_FALSE(adopt_inherited_lock(dir));
  EXPECT_EQ(std::getenv(LOCK_FD_ENV), nullptr);
  ::close(other);
  // The lock file opened anew while another holds it: not ours.
  const int again = ::open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ::setenv(LOCK_FD_ENV, std::to_string(again).c_str(), 1);
  EXPECT_FALSE(adopt_inherited_lock(dir));
  ::close(again);
  // The held one is.
  const int fd = held->get();
  ::setenv(LOCK_FD_ENV, std::to_string(fd).c_str(), 1);
  Fd adopted = adopt_inherited_lock(dir);
  EXPECT_EQ(adopted.get(), fd);
  (void)held->release();
}

}  // namespace
