// The application's side of the update service: its settings, and the update helper that does the
// work in a process of its own (no network, crypto or archive library in the application).
#include <tolvane/shell/updater.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

// The process environment, passed on unchanged to the helper by posix_spawn.
extern char** environ;

namespace tolvane::shell {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the messages

namespace {

template <typename T>
Result<T> field(const Json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end()) return fail(std::string("\"") + name + "\" is missing");
  // Texts are checked explicitly so a wrong type reads "is not a text"; for other types the error
  // comes from get<T> throwing.
  if constexpr (std::is_same_v<T, std::string>) {
    if (!found->is_string()) return fail(std::string("\"") + name + "\" is not a text");
  }
  try {
    return found->get<T>();
  } catch (const Json::exception&) {
    return fail(std::string("\"") + name + "\" has the wrong type");
  }
}

Result<std::optional<std::string>> optional_text(const Json& object, const char* name) {
  auto found = object.find(name);
  // Absent and null both mean no value; only a present non-text value is an error.
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return fail(std::string("\"") + name + "\" is not a text");
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

Json request_json(const UpdateRequest& request) {
  // The stop token is not part of the message; the helper's rebuilt request has none, and stopping
  // is watched on the application's side of the exchange.
  return Json{{"endpoints", request.endpoints},   {"pubkey", request.pubkey},
              {"current", semver::to_string(request.current)}, {"product", request.product},
              {"executable", request.executable.string()}, {"target", request.target},
              {"arch", request.arch}};
}

// The counterpart of request_json; it reads the same names, so a field added to one must be added
// to the other.
Result<UpdateRequest> request_from_json(const Json& json) {
  if (!json.is_object()) return fail("the update request is not an object");
  auto endpoints = field<std::vector<std::string>>(json, "endpoints");
  if (!endpoints) return fail("the update request's " + endpoints.error().message);
  UpdateRequest request;
  request.endpoints = std::move(*endpoints);
  std::string current;
  std::string executable;
  for (auto [name, slot] : {std::pair{"pubkey", &request.pubkey}, std::pair{"current", &current},
                            std::pair{"product", &request.product}, std::pair{"executable", &executable},
                            std::pair{"target", &request.target}, std::pair{"arch", &request.arch}}) {
    auto text = field<std::string>(json, name);
    if (!text) return fail("the update request's " + text.error().message);
    *slot = std::move(*text);
  }
  auto version = semver::parse(current);
  if (!version) return fail("the update request's version is not a semantic version");
  request.current = std::move(*version);
  request.executable = executable;
  return request;
}

Json update_json(const Update& update) {
  // Absent notes and pub_date go out as null, which update_from_json reads back as absent.
  return Json{{"version", update.version},
              {"current_version", update.current_version},
              {"download_url", update.download_url},
              {"signature", update.signature},
              {"notes", update.notes ? Json(*update.notes) : Json(nullptr)},
              {"pub_date", update.pub_date ? Json(*update.pub_date) : Json(nullptr)}};
}

Result<Update> update_from_json(const Json& json) {
  if (!json.is_object()) return fail("the update is not an object");
  Update update;
  for (auto [name, slot] : {std::pair{"version", &update.version}, std::pair{"current_version", &update.current_version},
                            std::pair{"download_url", &update.download_url}, std::pair{"signature", &update.signature}}) {
    auto text = field<std::string>(json, name);
    if (!text) return fail("the update's " + text.error().message);
    *slot = std::move(*text);
  }
  for (auto [name, slot] : {std::pair{"notes", &update.notes}, std::pair{"pub_date", &update.pub_date}}) {
    auto text = optional_text(json, name);
    if (!text) return fail("the update's " + text.error().message);
    *slot = std::move(*text);
  }
  return update;
}

std::string build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#else
  struct utsname name {};
  if (::uname(&name) == 0) return name.machine;
  return "unknown";
#endif
}

// ---------------------------------------------------------------- the helper process

namespace {

// Owns one descriptor and closes it at most once; copying is deleted, so no two owners close the
// same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The helper never outlives its exchange.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    // Retried on EINTR so that an interrupted wait does not leave the killed helper unreaped.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
};

constexpr std::string_view kStopped = "the transfer was stopped: the application is ending";

// One operation: the request line out, answer lines in until the last ("ok" or "error"), which is
// answered. Progress lines go to `on_progress`.
Result<Json> exchange(const fs::path& helper, const Json& message, const StopToken& stop,
                      std::chrono::milliseconds limit, const std::function<void(const Json&)>& on_progress) {
  if (stop.stop_requested()) return fail(std::string(kStopped));
  int pair[2];
  // Both ends are close-on-exec; dup2 onto the helper's standard input and output makes copies
  // without that flag, so the helper keeps only those two.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(std::string("the update helper could not be started: ") + std::strerror(errno));
  }
  Fd ours(pair[0]);
  Fd theirs(pair[1]);
  // Written by the stop callback below, so that a poll waiting on the socket wakes at once when
  // the application stops.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return fail(std::string("the update helper could not be started: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, theirs.fd, STDOUT_FILENO);
  const std::string program = helper.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // Declared after the descriptors, so on any return the helper is killed and reaped before they
  // are closed.
  Child child;
  const int spawned = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // After a failed spawn the pid names no child, so Child's destructor is disarmed.
    child.pid = -1;
    return fail("the update helper " + program + " could not be started: " + std::strerror(spawned));
  }
  // Our copy of the helper's end is closed, so reading sees end of input once the helper exits.
  theirs.reset();
  ::fcntl(ours.fd, F_SETFL, ::fcntl(ours.fd, F_GETFL) | O_NONBLOCK);

  // Declared last, so it is unregistered first; removing the callback waits for a write under way,
  // so the eventfd is not written after it closes.
  StopToken::Callback on_stop(stop, [fd = wake.fd] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::string out = message.dump() + "\n";
  std::size_t sent = 0;
  std::string in;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The message counts whole seconds: a limit of 90 500 ms reads as 90 s.
    if (left.count() <= 0) {
      return fail("the update helper took longer than " + std::to_string(limit.count() / 1000) + " s");
    }
    // POLLOUT is asked for only while part of the request is still unsent.
    pollfd fds[2] = {{ours.fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0},
                     {wake.fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return fail(std::string("the update helper failed: ") + std::strerror(errno));
    // Checked after every wake, whether it came from the eventfd, from data or from the one-second
    // cap on the wait.
    if (stop.stop_requested()) return fail(std::string(kStopped));
    if (ready <= 0) continue;
    if ((fds[0].revents & POLLOUT) != 0) {
      const ssize_t n = ::send(ours.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // Closing our write side after the whole request gives the helper end of input after its
      // line.
      if (sent == out.size()) ::shutdown(ours.fd, SHUT_WR);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(ours.fd, buffer, sizeof buffer);
    // A spurious readiness or an interrupted read just goes round again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // End of input or a read error before the final line counts as the helper ending without an
    // answer.
    if (n <= 0) return fail("the update helper ended without an answer");
    in.append(buffer, static_cast<std::size_t>(n));
    for (auto end = in.find('\n'); end != std::string::npos; end = in.find('\n')) {
      // A complete line longer than kMaxHelperLine stays in the buffer, and the size check below
      // then fails the exchange.
      if (end > kMaxHelperLine) break;
      Json line = Json::parse(std::string_view(in).substr(0, end), nullptr, false);
      in.erase(0, end + 1);
      if (line.is_discarded() || !line.is_object()) return fail("the update helper's answer is not valid");
      // The value of "ok" is the result, e.g. null for "no update" or the offered update's object.
      if (line.contains("ok")) return std::move(line["ok"]);
      if (auto error = line.find("error"); error != line.end()) {
        return fail(error->is_string() ? error->get<std::string>() : std::string("the update helper failed"));
      }
      // Any other object is progress, passed on in the order it arrived.
      if (on_progress) on_progress(line);
    }
    if (in.size() > kMaxHelperLine) {
      return fail("the update helper's answer is longer than " + std::to_string(kMaxHelperLine) + " bytes");
    }
  }
}

class HelperUpdater final : public Updater {
 public:
  HelperUpdater(fs::path helper, UpdateRequest request) : helper_(std::move(helper)), request_(std::move(request)) {}

  Result<std::optional<Update>> check() const override {
    // Each endpoint has its deadline in the helper; this one only ends a helper that hangs.
    const auto limit = kCheckDeadline * static_cast<long>(std::max<std::size_t>(request_.endpoints.size(), 1)) +
                       std::chrono::seconds(30);
    auto answer = exchange(helper_, Json{{"op", "check"}, {"request", request_json(request_)}}, request_.stop, limit, {});
    if (!answer) return std::unexpected(answer.error());
    // Null from the helper means the servers offer nothing newer.
    if (answer->is_null()) return std::optional<Update>{};
    auto update = update_from_json(*answer);
    if (!update) return fail("the update helper's answer is not valid: " + update.error().message);
    return std::optional<Update>(std::move(*update));
  }

  Result<void> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                    const std::function<void()>& on_finish) const override {
    // Unpacking up to the package limits may take a while after the download's own deadline.
    const auto limit = kDownloadDeadline + std::chrono::minutes(30);
    auto progress = [&](const Json& line) {
      // A chunk line needs an unsigned length, and a missing or non-unsigned total is passed as
      // unknown; lines that are neither chunk nor finished are ignored.
      if (auto chunk = line.find("chunk"); chunk != line.end() && chunk->is_number_unsigned() && on_chunk) {
        auto total = line.find("total");
        on_chunk(chunk->get<std::size_t>(), total != line.end() && total->is_number_unsigned()
                                                ? std::optional<std::uint64_t>(total->get<std::uint64_t>())
                                                : std::nullopt);
      } else if (line.contains("finished") && on_finish) {
        on_finish();
      }
    };
    auto answer = exchange(helper_,
                           Json{{"op", "install"}, {"request", request_json(request_)}, {"update", update_json(update)}},
                           request_.stop, limit, progress);
    if (!answer) return std::unexpected(answer.error());
    return {};
  }

 private:
  fs::path helper_;
  UpdateRequest request_;
};

}  // namespace

std::shared_ptr<const Updater> helper_updater(fs::path helper, UpdateRequest request) {
  return std::make_shared<HelperUpdater>(std::move(helper), std::move(request));
}

// ---------------------------------------------------------------- obtaining it

Plugin updater(UpdaterOptions options) {
  Plugin plugin = updater();
  // Runs the plain plugin's own setup first and stops on its failure; only then are the options
  // stored in the app's state, where updater(app) reads them.
  plugin.setup = [inner = std::move(plugin.setup), options = std::move(options)](App& app, const Json& settings) -> Result<void> {
    if (inner) {
      if (auto done = inner(app, settings); !done) return done;
    }
    (void)app.manage(std::make_shared<UpdaterOptions>(options));
    return {};
  };
  return plugin;
}

Result<std::shared_ptr<const Updater>> updater(const App& app) {
  auto settings = app.state<UpdaterSettings>();
  if (!settings) return fail("the update service is not registered");
  if (settings->endpoints.empty()) return fail("the update service has no endpoint configured");
  if (settings->pubkey.empty()) return fail("the update service has no public key configured");

  auto options = app.state<UpdaterOptions>();
  UpdateRequest request;
  request.endpoints = settings->endpoints;
  request.pubkey = settings->pubkey;
  request.current = app.setup().package.version;
  const auto& product = app.setup().settings.product_name;
  // Falls back to "tolvane" when no product name is set or it is empty.
  request.product = product && !product->empty() ? *product : std::string("tolvane");
  // Options override target, arch and executable; otherwise linux, the build's architecture and
  // the running program are used.
  request.target = options && options->target ? *options->target : std::string("linux");
  request.arch = options && options->arch ? *options->arch : build_arch();
  request.stop = app.runtime().stop_token();
  std::error_code error;
  // Read even when the options name another executable, since the helper is looked for beside the
  // running program; a failure here ends the call either way.
  const fs::path running = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail("the running executable was not found: " + error.message());
  request.executable = options && options->executable ? *options->executable : running;
  // A custom engine receives the finished request and takes the helper's place entirely.
  if (options && options->engine) return options->engine(request);
  // Beside the running program, as the application lies beside its launcher.
  return helper_updater(running.parent_path() / kUpdateHelperName, std::move(request));
}

}  // namespace tolvane::shell
