// Shared pieces of the shell's tests on the headless backend.
#pragma once

#include <tolvane/shell/headless/harness.hpp>
#include <tolvane/urlpattern.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace tolvane::shell::testing {

using namespace std::chrono_literals;
using headless::Harness;
using headless::HarnessOptions;

inline constexpr auto kLimit = std::chrono::seconds(30);  // only a hang exhausts it
inline const std::string kPage = "https://pages.shell-test.example/chat";

// Text that does not parse marks the test as failed, but a default Url is still returned so that
// the caller can go on.
inline url::Url parse_url(std::string_view text) {
  auto parsed = url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(url::Url{});
}

// Grants each command key to the local pages and to https pages of the test host, in the
// windows "main" and "tab-*".
inline CommandAuthority grant(const std::vector<std::string>& keys) {
  // Each key gets two grants, one for local pages and one for remote pages that match the test
  // host's pattern, and both are limited to the same window labels.
  GrantTable table;
  for (const auto& key : keys) {
    std::vector<LabelPattern> windows{LabelPattern{"main"}, LabelPattern{"tab-*"}};
    // If the pattern does not parse, the test is marked failed and a default UrlPattern is used in
    // its place.
    auto pattern = url::parse_url_pattern("https://pages.shell-test.example/*");
    EXPECT_TRUE(pattern);
    table.allowed_commands[key] = {
        CommandGrant{LocalOrigin{}, windows, {}, std::nullopt},
        CommandGrant{RemoteOrigin{pattern.value_or(url::UrlPattern{})}, windows, {}, std::nullopt},
    };
  }
  return make_command_authority({}, std::move(table));
}

// With no keys granted, the grant table stays empty, so no command is allowed.
inline ShellSetup test_setup(std::map<std::string, nlohmann::json> plugin_settings = {}, std::vector<std::string> granted = {}) {
  ShellSetup setup;
  setup.settings.identifier = "example.shell.test";
  setup.settings.plugin_settings = std::move(plugin_settings);
  setup.authority = grant(granted);
  return setup;
}

// On failure the test records the error's message and gets nullptr back, which is why callers
// assert on the result.
inline std::unique_ptr<Harness> start(Builder builder, ShellSetup setup = test_setup(), HarnessOptions options = {}) {
  auto started = Harness::start(std::move(builder), std::move(setup), std::move(options));
  EXPECT_TRUE(started) << (started ? "" : started.error().message);
  if (!started) return nullptr;
  return std::move(*started);
}

inline Result<Window> open_window(const App& app, std::string label, std::string_view page = kPage) {
  // Each window gets the title "Test" and, unless another page is given, opens kPage.
  return WindowBuilder(app, std::move(label), parse_url(page)).title("Test").build();
}

template <class T>
bool ready(std::future<T>& f) {
  // The result is true only if the future became ready within kLimit.
  return f.wait_for(kLimit) == std::future_status::ready;
}

}  // namespace tolvane::shell::testing
