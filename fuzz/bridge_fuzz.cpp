// Fuzzes the command bridge's native reader of what a page's call carries: its parts (page,
// command key, argument text; the input's first two NULs cut them apart) and the arguments, read
// as they are after the access check.
// Promises checked: no crash or stack exhaustion at any nesting, nothing deeper or larger than the
// limits is ever parsed, and a refused message changes nothing.
#include "parts.hpp"

#include <tolvane/shell/command_text.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace shell = tolvane::shell;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void read_args(std::string_view text) {
  auto args = shell::read_command_args(text);
  if (!args) return;
  check(text.size() <= shell::MAX_COMMAND_ARGS_BYTES);
  check(shell::json_nesting(text, shell::MAX_COMMAND_ARGS_DEPTH) <= shell::MAX_COMMAND_ARGS_DEPTH);
  // What a plugin may do with its arguments: copy them and print them.
  const nlohmann::json copy = *args;
  (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view rest = text;
  auto cut = [&rest] {
    const auto at = rest.find('\0');
    const auto part = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
    return part;
  };
  const auto url = cut();
  const auto key = cut();
  const auto args = rest;
  auto message = tolvane::shell::gtk::bridge_message(url, key, args);
  if (message) {
    check(!message->page_url.empty() && !message->command.empty());
    check(message->page_url == url && message->command == key && message->args_text == args);
    check(key.size() <= shell::MAX_COMMAND_KEY_BYTES && args.size() <= shell::MAX_COMMAND_ARGS_BYTES);
    read_args(message->args_text);
  }
  read_args(text);
  return 0;
}
