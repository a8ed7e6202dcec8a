// The native side of the command bridge: the command key, the access check that every call
// passes first, the window component's own commands, the plugins' handlers, exactly-once
// answers and the shell's argument conversion.
#include "app_core.hpp"

#include <tolvane/shell/command_text.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <utility>

namespace tolvane::shell {

// ---------------------------------------------------------------- Responder

struct Responder::State {
  // Set by the first answer; the exchange lets exactly one answer reach the page, even when
  // several threads answer at once, and every later answer is ignored.
  std::atomic<bool> answered{false};
  // Called at most once, with the first answer; it is empty only if the Responder was built from
  // an empty function, and then every answer is dropped.
  std::function<void(Answer)> deliver;

  void answer(Answer value) {
    if (answered.exchange(true)) return;
    if (!deliver) return;
    try {
      deliver(std::move(value));
    } catch (...) {
      // The page side is gone; nothing is left to tell.
    }
  }

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A call that every holder dropped unanswered still gets an answer, so that no page waits
  // forever (for example when the runtime stopped before the command's task ran).
  ~State() { answer(std::unexpected(std::string("the command ended without an answer"))); }
};

// Every copy of a Responder shares this one State, so an answer through any copy counts for all of
// them, and the fallback answer in the destructor waits until the last copy is gone.
Responder::Responder(std::function<void(Answer)> deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void Responder::resolve(AnswerJson value) const { state_->answer(Answer(std::move(value))); }

void Responder::reject(std::string error) const { state_->answer(std::unexpected(std::move(error))); }

// ---------------------------------------------------------------- Invoke and argument conversion

Invoke::Invoke(App app, Window window, std::string plugin, std::string command, Json args, Responder responder)
    : core_(app.core()),
      window_(std::move(window)),
      plugin_(std::move(plugin)),
      command_(std::move(command)),
      args_(std::move(args)),
      responder_(std::move(responder)) {}

App Invoke::app() const { return App(core_); }

namespace {

std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      break;
  }
  return "nothing";
}

const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view expected,
                           const Json* got) {
  std::string text = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (!got) return text + "missing required key " + std::string(key);
  return text + "expected " + std::string(expected) + ", got " + json_kind(*got);
}

// Each arg specialization finds the key in the argument object and checks the JSON type, so a
// missing key and a wrong type give the same kind of message; arguments that are not an object
// behave as if every key were missing.
template <>
std::expected<bool, std::string> Invoke::arg<bool>(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value || !value->is_boolean()) return std::unexpected(argument_error(command_, key, "a boolean", value));
  return value->get<bool>();
}

template <>
std::expected<std::string, std::string> Invoke::arg<std::string>(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value || !value->is_string()) return std::unexpected(argument_error(command_, key, "a string", value));
  return value->get<std::string>();
}

template <>
std::expected<std::int64_t, std::string> Invoke::arg<std::int64_t>(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  // The library counts unsigned numbers as integers too, so both kinds reach this branch, while
  // 3.0 is a float and is rejected.
  if (value && value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      auto u = value->get<std::uint64_t>();
      // An unsigned value fits only up to the signed maximum: 9223372036854775807 is accepted,
      // 9223372036854775808 falls through to the error.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
    } else {
      return value->get<std::int64_t>();
    }
  }
  return std::unexpected(argument_error(command_, key, "a 64-bit integer", value));
}

template <>
std::expected<double, std::string> Invoke::arg<double>(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  // Integers are accepted as well and converted, so 2 arrives as 2.0.
  if (!value || !value->is_number()) return std::unexpected(argument_error(command_, key, "a number", value));
  return value->get<double>();
}

template <>
std::expected<Json, std::string> Invoke::arg<Json>(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  // Any JSON type is accepted, null included; only a missing key is an error.
  if (!value) return std::unexpected(argument_error(command_, key, "a JSON value", value));
  return *value;
}

// ---------------------------------------------------------------- arguments as text

std::size_t json_nesting(std::string_view text, std::size_t limit) {
  // Counts bracket depth without parsing. Brackets inside strings are skipped, and a backslash
  // skips the character after it, so the escaped quote in "a\"[" does not end the string. For
  // [{"x":"]"}] the depth reaches 2. A closing bracket at depth 0 is ignored.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Returns as soon as the limit is passed, so a deeply nested text is not scanned to its end.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

// Builds the value as the library's own reader does, and gives up once the runtime stops, so that
// quitting never waits for a megabyte of arguments to be read.
class StoppableReader {
 public:
  // false turns off the library's exceptions, so a parse error makes sax_parse return false
  // instead of throwing.
  StoppableReader(Json& result, const StopToken& stop) : dom_(result, false), stop_(stop) {}

  bool null() { return dom_.null() && go(); }
  bool boolean(bool value) { return dom_.boolean(value) && go(); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value) && go(); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value) && go(); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return dom_.number_float(value, text) && go();
  }
  bool string(Json::string_t& value) { return dom_.string(value) && go(); }
  bool binary(Json::binary_t& value) { return dom_.binary(value) && go(); }
  bool start_object(std::size_t size) { return dom_.start_object(size) && go(); }
  bool key(Json::string_t& value) { return dom_.key(value) && go(); }
  bool end_object() { return dom_.end_object() && go(); }
  bool start_array(std::size_t size) { return dom_.start_array(size) && go(); }
  bool end_array() { return dom_.end_array() && go(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& error) {
    return dom_.parse_error(at, token, error);
  }

  bool stopped() const { return stopped_; }

 private:
  // Asked now and then: a stop request takes a lock.
  bool go() {
    // The stop token is read only once every 4096 events, so most events cost a counter increment.
    if (++events_ % 4096 != 0) return true;
    stopped_ = stop_.stop_requested();
    return !stopped_;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  // Held by reference: the token must outlive the reader, which holds because the reader lives
  // only inside read_command_args.
  const StopToken& stop_;
  std::size_t events_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::expected<Json, std::string> read_command_args(std::string_view text, const StopToken& stop) {
  // The size check comes first, so the depth scan never walks a text longer than the limit.
  if (text.size() > MAX_COMMAND_ARGS_BYTES) {
    return std::unexpected("command arguments larger than " + std::to_string(MAX_COMMAND_ARGS_BYTES) + " bytes");
  }
  // Counted before parsing, so that nothing deeper than the limit is ever built, copied or printed.
  if (json_nesting(text, MAX_COMMAND_ARGS_DEPTH) > MAX_COMMAND_ARGS_DEPTH) {
    return std::unexpected("command arguments nested deeper than " + std::to_string(MAX_COMMAND_ARGS_DEPTH) +
                           " levels");
  }
  // Empty text means no arguments and is read as an empty object, as is the text null below.
  if (text.empty()) return Json::object();
  Json args;
  StoppableReader reader(args, stop);
  const bool read = Json::sax_parse(text, &reader);
  // Checked before the parse result, because a stop also makes sax_parse return false and must not
  // be reported as bad JSON.
  if (reader.stopped()) return std::unexpected(std::string(detail::kAppEnded));
  if (!read) return std::unexpected(std::string("command arguments are not JSON"));
  if (args.is_null()) return Json::object();
  return args;
}

// ---------------------------------------------------------------- PluginBuilder

PluginBuilder::PluginBuilder(std::string name) { plugin_.name = std::move(name); }

PluginBuilder& PluginBuilder::setup(PluginSetup hook) {
  plugin_.setup = std::move(hook);
  return *this;
}

PluginBuilder& PluginBuilder::on_command(CommandHandler handler) {
  plugin_.on_command = std::move(handler);
  return *this;
}

// Returns a copy, so the builder can keep being changed and built again.
Plugin PluginBuilder::build() { return plugin_; }

// ---------------------------------------------------------------- dispatch of one call

namespace detail {
namespace {

struct CommandKey {
  std::string plugin;
  std::string command;
};

// "plugin:fs|read" gives plugin "fs" and command "read". The name and the command must both be
// non-empty, and only the first bar splits, so "plugin:a|b|c" gives command "b|c".
std::expected<CommandKey, std::string> parse_command_key(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  auto bad = [&] {
    return std::unexpected("invalid command key \"" + std::string(key) + "\": expected plugin:<name>|<command>");
  };
  if (!key.starts_with(prefix)) return bad();
  auto rest = key.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return bad();
  return CommandKey{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

std::string not_found(std::string_view command, std::string_view plugin) {
  return "command " + std::string(command) + " not found in plugin " + std::string(plugin);
}

std::optional<std::string> check_call(const CommandAuthority& authority, const IpcCall& call) {
  // A call that is not from the local page and has no page URL is refused before the authority is
  // asked.
  if (!call.origin.local && !call.origin.page_url) {
    return "command \"" + call.command_key + "\" not allowed on window \"" + call.window_label +
           "\": the calling page is unknown";
  }
  AccessRequest request;
  request.command = call.command_key;
  request.window = call.window_label;
  request.webview = call.webview_label;
  if (call.origin.local) {
    request.origin = LocalPage{};
  } else {
    request.origin = *call.origin.page_url;
  }
  auto access = check_access(authority, request);
  if (!access) return std::move(access.error().message);
  return std::nullopt;
}

bool same_page(const CallOrigin& a, const CallOrigin& b) { return a.local == b.local && a.page_url == b.page_url; }

}  // namespace

std::optional<std::string> AppCore::access_denial(const IpcCall& call) {
  std::lock_guard lock(access_mu_);
  // The memo holds decisions for a single page origin: a call from another page clears it.
  // Allowances, stored as no denial, are cached as well as denials, keyed by command, window and
  // webview.
  AccessMemo& memo = access_memo_;
  if (!same_page(memo.page, call.origin)) {
    memo.page = call.origin;
    memo.decisions.clear();
  }
  for (const auto& d : memo.decisions) {
    if (d.command == call.command_key && d.window == call.window_label && d.webview == call.webview_label) {
      return d.denial;
    }
  }
  auto denial = check_call(setup_.authority, call);
  // When the memo is full the oldest decision is evicted first, so at most MAX_DECISIONS entries
  // are searched per call.
  if (memo.decisions.size() >= AccessMemo::MAX_DECISIONS) memo.decisions.erase(memo.decisions.begin());
  memo.decisions.push_back({call.command_key, call.window_label, call.webview_label, denial});
  return denial;
}

void AppCore::ipc(IpcCall call) {
  // From here on every return path answers the call, either directly or when the last copy of the
  // responder is dropped.
  Responder responder(std::move(call.respond));
  auto key = parse_command_key(call.command_key);
  if (!key) {
    responder.reject(key.error());
    return;
  }

  // The access check comes before anything else looks at the call.
  if (auto denial = access_denial(call)) {
    responder.reject(std::move(*denial));
    return;
  }
  if (call.args_text && call.args_text->size() > MAX_INLINE_ARGS_BYTES) {
    // Reading up to a megabyte takes longer than the main loop may stand still: a worker reads it
    // and goes on with the call from there.
    read_in_turn([this, key = std::move(*key), call = std::move(call), responder]() mutable {
      run_call(key.plugin, key.command, std::move(call), responder);
    });
    return;
  }
  run_call(key->plugin, key->command, std::move(call), responder);
}

void AppCore::read_in_turn(std::function<void()> read) {
  {
    std::lock_guard lock(reads_mu_);
    reads_.push_back(std::move(read));
    // Only one chain of reads runs at a time: if one is active, the new read just waits in the
    // queue and the running chain picks it up.
    if (reading_) return;
    reading_ = true;
  }
  read_later();
}

// The next read waits behind whatever else is queued for a worker.
void AppCore::read_later() {
  // Holds the core weakly, so a pending read does not keep the core alive; if the core is gone,
  // the task does nothing.
  if (!runtime_.spawn([weak = weak_from_this()] {
        if (auto core = weak.lock()) core->read_next();
      })) {
    // If no task can be spawned, every queued read is dropped, and their responders then answer
    // with the fallback message.
    drop_reads();
  }
}

void AppCore::read_next() {
  std::function<void()> read;
  {
    std::lock_guard lock(reads_mu_);
    if (reads_.empty()) {
      // The flag is cleared under the same lock that read_in_turn checks, so a read queued now
      // starts a new chain instead of being left behind.
      reading_ = false;
      return;
    }
    read = std::move(reads_.front());
    reads_.pop_front();
  }
  guarded("a command call", read);
  // Releases the finished call's captures now, so an unanswered responder gets its fallback answer
  // without waiting for the next read.
  read = nullptr;
  read_later();
}

void AppCore::drop_reads() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  std::lock_guard lock(reads_mu_);
  dropped.swap(reads_);
  reading_ = false;
}

void AppCore::run_call(const std::string& plugin_name, const std::string& command, IpcCall call,
                       const Responder& responder) {
  if (call.args_text) {
    // Text arguments are parsed here, which is on a worker for large texts, and the text is freed
    // once parsed.
    auto args = read_command_args(*call.args_text, runtime_.stop_token());
    call.args_text.reset();
    if (!args) {
      responder.reject(args.error());
      return;
    }
    call.args = std::move(*args);
  }

  // The name window is checked before the plugin list, so a plugin of that name never receives
  // calls.
  if (plugin_name == "window") {
    answer_window_command(command, call.window_label, responder);
    return;
  }

  const Plugin* plugin = nullptr;
  for (const auto& p : plugins_) {
    // There is no break, so with duplicate names the last registered plugin wins.
    if (p.name == plugin_name) plugin = &p;
  }
  if (!plugin) {
    responder.reject("plugin " + plugin_name + " not found");
    return;
  }
  if (!plugin->on_command) {
    responder.reject(not_found(command, plugin_name));
    return;
  }
  // The handler gets its own copy of the responder and may keep it to answer later; if it returns
  // without answering and drops every copy, the page gets the fallback answer.
  Invoke invoke(app(), Window(weak_from_this(), call.window_label), plugin_name, command, std::move(call.args),
                responder);
  bool handled = false;
  auto failed = [&](std::string_view why) {
    return "command " + command + " of plugin " + plugin_name + " failed" + std::string(why);
  };
  // An exception from the handler becomes a rejection, which is ignored if the handler had already
  // answered.
  try {
    handled = plugin->on_command(invoke);
  } catch (const std::exception& e) {
    responder.reject(failed(std::string(": ") + e.what()));
    return;
  } catch (...) {
    responder.reject(failed(""));
    return;
  }
  // A handler returns false to say it does not know the command.
  if (!handled) responder.reject(not_found(command, plugin_name));
}

// The window component's commands act on the window whose page called them.
void AppCore::answer_window_command(std::string_view command, const std::string& label,
                                    const Responder& responder) {
  Window window(weak_from_this(), label);
  Result<void> done;
  if (command == "start_dragging") {
    done = window.start_dragging();
  } else if (command == "internal_toggle_maximize") {
    done = window.toggle_maximize();
  } else {
    responder.reject(not_found(command, "window"));
    return;
  }
  if (done) {
    // These commands answer a JSON null on success.
    responder.resolve(nullptr);
  } else {
    responder.reject(done.error().message);
  }
}

}  // namespace detail
}  // namespace tolvane::shell
