// The single-instance guard over real sockets and processes: the links of a launch, the wire
// format and the folder choice, then tables of hand-over faults and of launches beyond the limits
// in which the real launcher (guard_probe_launcher) meets a running instance (guard_probe, the
// real listener) or a broken stand-in of one.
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

using tolvane::shell::launch_links;
using tolvane::shell::LinkRefusal;
using tolvane::shell::MAX_LAUNCH_LINKS;
using tolvane::shell::MAX_LINK_BYTES;

// A sign-in callback of exactly `size` bytes.
std::string link_of_size(std::size_t size) {
  std::string link = "tolvane://auth-callback?code=";
  link.resize(size, 'x');
  return link;
}

TEST(Links, EveryDeepLinkIsTakenOrRefusedByName) {
  const std::vector<std::string> args{"--flag", "TOLVANE://open?path=/a", "/home/u/file", "https://x.example/",
                                      link_of_size(MAX_LINK_BYTES + 1), "tolvane://a\nb", "tolvanex://no",
                                      "tolvane://help", link_of_size(MAX_LINK_BYTES)};
  const auto links = launch_links(args, {"tolvane"});
  EXPECT_EQ(links.total, 5u);
  EXPECT_EQ(links.taken,
            (std::vector<std::string>{"TOLVANE://open?path=/a", "tolvane://help", link_of_size(MAX_LINK_BYTES)}));
  ASSERT_EQ(links.refused.size(), 2u);
  EXPECT_EQ(links.refused[0].number, 2u);
  EXPECT_EQ(links.refused[0].why, LinkRefusal::TooLong);
  EXPECT_EQ(links.refused[1].number, 3u);
  EXPECT_EQ(links.refused[1].why, LinkRefusal::ControlCharacter);
  // The line names the link, shortened, with control characters escaped.
  const auto line = refusal_line(links.refused[1], links.total);
  EXPECT_EQ(line, "link 3 of 5 not opened: it holds a control character: tolvane://a\\x0ab");
  const auto long_line = refusal_line(links.refused[0], links.total);
  EXPECT_LT(long_line.size(), 300u);
  EXPECT_NE(long_line.find("longer than 65536 bytes (65537)"), std::string::npos) << long_line;
  EXPECT_NE(long_line.find("tolvane://auth-callback?code=xxx"), std::string::npos) << long_line;

  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("tolvane://open?path=/n" + std::to_string(i));
  const auto capped = launch_links(many, {"tolvane"});
  EXPECT_EQ(capped.taken, std::vector<std::string>(many.begin(), many.begin() + MAX_LAUNCH_LINKS));
  ASSERT_EQ(capped.refused.size(), 1000 - MAX_LAUNCH_LINKS);
  EXPECT_EQ(capped.refused.front().number, MAX_LAUNCH_LINKS + 1);
  EXPECT_EQ(capped.refused.back().link, many.back());
}

TEST(Links, RoundTripAndRefuseWhatNoLaunchWrites) {
  const std::vector<std::string> links{"tolvane://auth-callback?code=a%20b&x=\"ü\"", "tolvane://help"};
  EXPECT_EQ(decode_links(encode_links(links).value()), links);
  EXPECT_EQ(decode_links(encode_links({}).value()), std::vector<std::string>{});
  const std::vector<std::string> full(MAX_LAUNCH_LINKS, link_of_size(MAX_LINK_BYTES));
  EXPECT_EQ(decode_links(encode_links(full).value()), full);
  // Nothing beyond the limits is written, so nothing is cut off silently on the way.
  EXPECT_FALSE(encode_links(std::vector<std::string>(MAX_LAUNCH_LINKS + 1, "tolvane://help")));
  EXPECT_FALSE(encode_links({link_of_size(MAX_LINK_BYTES + 1)}));
  EXPECT_FALSE(encode_links({"tolvane://a\nb"}));
  const std::string header = "tolvane-launch 2\n";
  for (const std::string& bad :
       {std::string(), std::string("tolvane-launch 1\nx\n\n"), header, header + "no end\n", header + "a\n\nb\n\n",
        header + "a\rb\n\n", header + link_of_size(MAX_LINK_BYTES + 1) + "\n\n"}) {
    EXPECT_FALSE(decode_links(bad).has_value()) << bad.substr(0, 40);
  }
  std::string too_many = header;
  for (std::size_t i = 0; i <= MAX_LAUNCH_LINKS; ++i) too_many += "tolvane://help\n";
  EXPECT_FALSE(decode_links(too_many + "\n").has_value());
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
// that a folder the guard falls back to in /tmp belongs to this test alone. The user's own
// runtime folder (/run/user/<uid>) is stood in for by `user_runtime`, missing unless a test makes it.
struct Sandbox {
  fs::path root = fs::temp_directory_path() / unique_name("tolvane-guard-");
  std::string id = unique_name("example.guard.t");
  fs::path runtime = root / "run";
  fs::path user_runtime = root / "user-run";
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
           {"PROBE_LOG", log.string()}, {"PATH", "/usr/bin:/bin"}, {"PROBE_USER_RUNTIME", user_runtime.string()},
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

  void make_user_runtime() {
    fs::create_directory(user_runtime);
    fs::permissions(user_runtime, fs::perms::owner_all);
  }
  GuardPlaces places() const {
    const auto it = env.find("XDG_RUNTIME_DIR");
    return GuardPlaces{user_runtime, it == env.end() ? "" : it->second, "/tmp", home};
  }
  fs::path dir() const { return instance_dir(id, places()).value(); }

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
         const std::string header = "tolvane-launch 2\ntolvane://open?path=/drip\n";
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
         std::string text;
         char buf[4096];
         for (ssize_t n = 1; n > 0 && text.find("\n\n") == std::string::npos;) {
           n = ::recv(conn.get(), buf, sizeof(buf), 0);
           text.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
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

// ---------------------------------------------------------------- launches beyond the limits

// A launch's links, as the first launch (it becomes the running instance) and as a later one:
// every link within the limits is shown once, every other is named on standard error, and a
// launch that left one out ends non-zero once it has handed the others over.
struct Limits {
  const char* name;
  std::vector<std::string> links;
  std::vector<std::size_t> refused;  // the numbers (from 1) of the links left out
};

void PrintTo(const Limits& limits, std::ostream* os) { *os << limits.name; }

std::vector<std::string> numbered(std::size_t count, std::string_view stem) {
  std::vector<std::string> links;
  for (std::size_t i = 0; i < count; ++i) {
    links.push_back("tolvane://open?path=/" + std::string(stem) + std::to_string(i));
  }
  return links;
}

std::vector<std::size_t> from_to(std::size_t first, std::size_t last) {
  std::vector<std::size_t> numbers;
  for (std::size_t n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

const Limits kLimits[] = {
    {"nine_links", numbered(9, "nine-"), {}},
    {"links_at_the_count_limit", numbered(16, "count-"), {}},
    {"one_link_too_many", numbered(17, "over-"), {17}},
    {"thousand_links", numbered(1000, "k-"), from_to(17, 1000)},
    {"link_just_under_the_size_limit", {link_of_size(65536)}, {}},
    {"the_most_a_launch_carries", std::vector<std::string>(16, link_of_size(65536)), {}},
    // The refused link first: the one after it still arrives.
    {"link_just_over_the_size_limit", {link_of_size(65537), "tolvane://open?path=/after"}, {1}},
    {"link_with_a_line_break", {"tolvane://open?path=/a\nb", "tolvane://open?path=/after"}, {1}},
};

class BeyondTheLimits : public ::testing::TestWithParam<std::tuple<Limits, bool>> {};

TEST_P(BeyondTheLimits, EveryLinkIsShownOnceOrNamed) {
  const auto& [limits, first] = GetParam();
  Sandbox s;
  const pid_t running = first ? -1 : s.primary();
  const int launch_no = s.spawned;
  const pid_t launch = s.launch(limits.links);

  const auto& refused = limits.refused;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < limits.links.size(); ++i) {
    if (std::ranges::find(refused, i + 1) == refused.end()) shown.push_back(limits.links[i]);
  }

  ASSERT_TRUE(s.wait_lines(shown.size())) << s.lines().size() << " links arrived";
  std::optional<int> ended;
  if (first) {
    ended = s.quit(launch);  // it is the running instance
  } else {
    ended = s.wait_end(launch);
    EXPECT_EQ(s.quit(running), 0);
  }
  ASSERT_TRUE(ended.has_value()) << "the launch did not end";
  std::vector<std::string> expected;
  for (const auto& link : shown) expected.push_back((first ? "own " : "got ") + link);
  EXPECT_EQ(s.lines(), expected);

  // One line each for the refused, naming its number and the link's beginning.
  const auto err = s.stderr_of(launch_no);
  EXPECT_EQ(static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')), refused.size()) << err.substr(0, 500);
  for (std::size_t number : refused) {
    const auto head = "link " + std::to_string(number) + " of " + std::to_string(limits.links.size()) + " not opened: ";
    const auto at = err.find(head);
    ASSERT_NE(at, std::string::npos) << head;
    const auto& link = limits.links[number - 1];
    const auto named = link.substr(0, std::min<std::size_t>(40, link.find('\n')));
    EXPECT_NE(err.find(named, at), std::string::npos) << named;
  }
  // The first launch runs on as the application; a later one says whether it left a link out.
  if (first) {
    EXPECT_EQ(*ended, 0);
  } else {
    EXPECT_EQ(*ended, refused.empty() ? 0 : 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, BeyondTheLimits, ::testing::Combine(::testing::ValuesIn(kLimits), ::testing::Bool()),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param).name) +
                                  (std::get<1>(param_info.param) ? "_first" : "_second");
                         });

// ---------------------------------------------------------------- a stopped running instance

// The running instance is stopped while a launch waits for it and goes on at some moment: before
// the launch gives up, about when it does, or after it has ended. Whichever: a launch that ended
// with status 0 is shown once, one that said it failed is never shown.
TEST(HandOver, AStoppedInstanceShowsALaunchOnlyWhenTheLaunchSaysSo) {
  constexpr auto patience = 1500ms;
  for (const auto resume : {std::optional(100ms), std::optional(patience - 20ms), std::optional(patience),
                            std::optional(patience + 20ms), std::optional<std::chrono::milliseconds>()}) {
    const auto when = resume ? std::to_string(resume->count()) + " ms" : std::string("after the launch ended");
    SCOPED_TRACE("going on " + when);
    Sandbox s;
    s.env["PROBE_PATIENCE_MS"] = std::to_string(patience.count());
    const pid_t running = s.primary();
    ASSERT_EQ(::kill(running, SIGSTOP), 0);
    const std::string link = "tolvane://open?path=/while-stopped";
    const int launch_no = s.spawned;
    const pid_t launch = s.launch({link});
    if (resume) std::this_thread::sleep_for(*resume);  // when it goes on, not what the test expects
    std::optional<int> ended;
    if (!resume) {
      ended = s.wait_end(launch);
      ASSERT_TRUE(ended.has_value());
    }
    ASSERT_EQ(::kill(running, SIGCONT), 0);
    if (!ended) ended = s.wait_end(launch);
    ASSERT_TRUE(ended.has_value()) << "the launch did not end";

    // A launch after it: once its link has arrived, the instance has dealt with the earlier one.
    const std::string marker = "tolvane://open?path=/marker";
    s.env.erase("PROBE_PATIENCE_MS");
    EXPECT_EQ(s.wait_end(s.launch({marker})), 0);  // its link is in the log once it ended
    const auto lines = s.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "got " + marker);
    const auto shown = std::ranges::count(lines, "got " + link);
    if (*ended == 0) {
      EXPECT_EQ(shown, 1) << "said it was handed over, but it was not shown";
    } else {
      EXPECT_EQ(shown, 0) << "said it failed, but it was shown";
      EXPECT_NE(s.stderr_of(launch_no).find("not handed to the running instance"), std::string::npos);
    }
    EXPECT_EQ(s.quit(running), 0);
  }
}

// ---------------------------------------------------------------- one folder for every launch

// A launch from cron, su or a service has no session environment: it finds the running instance
// all the same, and so does a session launch the instance that such a launch started.
TEST(InstanceDir, LaunchesWithAndWithoutTheSessionEnvironmentMakeOneInstance) {
  for (const bool instance_has_session : {true, false}) {
    SCOPED_TRACE(instance_has_session ? "the instance has $XDG_RUNTIME_DIR" : "the launch has $XDG_RUNTIME_DIR");
    Sandbox s;
    s.make_user_runtime();
    if (!instance_has_session) s.env.erase("XDG_RUNTIME_DIR");
    const pid_t running = s.primary();
    EXPECT_EQ(s.dir(), s.user_runtime / s.id);
    if (instance_has_session) {
      s.env.erase("XDG_RUNTIME_DIR");
    } else {
      s.env["XDG_RUNTIME_DIR"] = s.runtime.string();
    }
    EXPECT_EQ(s.dir(), s.user_runtime / s.id);
    const std::string link = "tolvane://open?path=/from-cron";
    const pid_t launch = s.launch({link});
    EXPECT_EQ(s.wait_end(launch), 0);
    EXPECT_EQ(s.lines(), std::vector<std::string>{"got " + link});
    EXPECT_EQ(s.quit(running), 0);
  }
}

// ---------------------------------------------------------------- the folder and the lock

TEST(InstanceDir, PrivateFolderOfThisUserOrASoundFallback) {
  Sandbox s;
  const auto tmp = s.root / "tmp";
  fs::create_directories(tmp);
  const auto at = [&](fs::path user_runtime, std::string runtime, fs::path home = {}) {
    return instance_dir(s.id, GuardPlaces{std::move(user_runtime), std::move(runtime), tmp,
                                          home.empty() ? s.home : home});
  };
  const auto shared = tmp / (s.id + "-" + std::to_string(::getuid()));
  // The user's own runtime folder comes first, whatever $XDG_RUNTIME_DIR says.
  s.make_user_runtime();
  for (const std::string& runtime : {std::string(), s.runtime.string(), std::string("/nowhere"), std::string("run")}) {
    auto dir = at(s.user_runtime, runtime);
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, s.user_runtime / s.id) << runtime;
    EXPECT_TRUE(is_private_dir(*dir));
  }
  // One open to others, or missing: $XDG_RUNTIME_DIR, when it is a private folder of ours.
  fs::permissions(s.user_runtime, fs::perms::all);
  EXPECT_EQ(at(s.user_runtime, s.runtime.string()), s.runtime / s.id);
  EXPECT_EQ(at(s.root / "missing", s.runtime.string()), s.runtime / s.id);
  // A runtime folder open to others is not used either.
  fs::permissions(s.runtime, fs::perms::all);
  EXPECT_EQ(at(s.user_runtime, s.runtime.string()), shared);
  fs::permissions(s.runtime, fs::perms::owner_all);
  // A relative or missing runtime folder: the shared folder, made private.
  EXPECT_EQ(at(s.user_runtime, "run"), shared);
  EXPECT_EQ(at(s.user_runtime, ""), shared);
  // The shared name is a symbolic link or someone else's folder: our home instead.
  fs::remove(shared);
  fs::create_directory_symlink(s.root, shared);
  EXPECT_EQ(at(s.user_runtime, ""), s.home / ".cache" / (s.id + "-instance"));
  // Nowhere to go: a clear error.
  auto none = at(s.user_runtime, "", "relative");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("no private folder"), std::string::npos);
  EXPECT_FALSE(instance_dir("../escape", GuardPlaces{s.user_runtime, s.runtime.string(), tmp, s.home}).has_value());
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
