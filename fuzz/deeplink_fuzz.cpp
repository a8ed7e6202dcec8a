// Fuzzes the navigation policy with arbitrary link texts and checks the promises its callers
// rely on: whatever reaches a page is an app path of at most 512 characters inside a well-formed
// bridge script, and the URL classes agree with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tolvane/navigation.hpp"

namespace nav = tolvane_navigation;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A script handed to a page: the fixed prefix, a JSON string literal that reads back as `path`, ")".
void check_bridge(std::string_view path) {
  const auto script = nav::bridge_script(path);
  if (!script) return;
  check(nav::is_app_path(path) && nav::scalar_count(path) <= nav::MAX_APP_PATH_LENGTH);
  check(script->starts_with(nav::BRIDGE_SCRIPT_PREFIX) && script->ends_with(")"));
  const std::string_view literal =
      std::string_view(*script).substr(nav::BRIDGE_SCRIPT_PREFIX.size(),
                                       script->size() - nav::BRIDGE_SCRIPT_PREFIX.size() - 1);
  const auto parsed = nlohmann::json::parse(literal, nullptr, /*allow_exceptions=*/false);
  check(parsed.is_string() && parsed.get<std::string>() == path);
}

void check_app_path(std::string_view path) {
  check(nav::is_app_path(path));
  check(nav::scalar_count(path) <= nav::MAX_APP_PATH_LENGTH);
  check(nav::bridge_script(path).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto action = nav::parse_deep_link(text)) {
    if (action->kind == nav::DeepLinkAction::Kind::Open) {
      check_app_path(action->path);
      check_bridge(action->path);
    } else {
      check(action->path.empty());
    }
  }

  check_bridge(text);

  const bool internal = nav::is_internal(text);
  const bool external = nav::should_open_external(text);
  const bool push = nav::is_allowed_push_url(text);
  check(!(internal && external));
  check(!push || internal);  // an allowed notification URL is https on APP_HOST
  switch (nav::new_window_action(text)) {
    case nav::NewWindowAction::Tab: check(push); break;
    case nav::NewWindowAction::External: check(!push && external); break;
    case nav::NewWindowAction::Deny: check(!push && !external); break;
  }
  if (const auto path = nav::push_url_to_app_path(text)) {
    check(push);
    check_app_path(*path);
  }
  if (nav::is_allowed_auth_start(text, "tolvane")) check(internal);
  check(!nav::is_allowed_auth_start(text, "Tolvane"));

  const std::string agent = nav::user_agent_for(text, "0.5.0");
  check(agent.ends_with(" TolvaneApp/0.5.0 (" + std::string(text) + ")"));

  if (size >= sizeof(double)) {
    double height = 0;
    std::memcpy(&height, data, sizeof height);
    if (const auto script = nav::chrome_inset_script(height)) {
      check(height >= 0.0 && height <= 200.0);
      check(script->starts_with(nav::CHROME_INSET_SCRIPT_PREFIX) && script->ends_with("px')"));
      const auto digits = std::string_view(*script).substr(nav::CHROME_INSET_SCRIPT_PREFIX.size());
      check(digits.size() >= 5 && digits.size() <= 7);  // "0px')" .. "200px')"
      check(digits.front() != '-' && (digits.front() != '0' || digits.size() == 5));
    }
  }
  return 0;
}
