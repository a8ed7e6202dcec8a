// The GTK backend's display-free parts: rendering environment, arguments, bridge messages and
// the asset scheme.
#include "parts.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

using namespace tolvane::shell::gtk;
using namespace std::chrono_literals;

namespace {

TEST(RenderingEnv, ChoosesForTheMachineAndKeepsWhatTheUserSet) {
  auto none_set = [](std::string_view) { return false; };
  auto names = [](const std::vector<EnvSetting>& s) {
    std::vector<std::string> out;
    for (const auto& e : s) out.push_back(e.name + "=" + e.value);
    return out;
  };
  EXPECT_EQ(names(rendering_env(false, none_set)),
            (std::vector<std::string>{"GTK_OVERLAY_SCROLLING=0", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "NO_AT_BRIDGE=1"}));
  // A GPU keeps WebKit's DMABUF renderer.
  EXPECT_EQ(names(rendering_env(true, none_set)),
            (std::vector<std::string>{"GTK_OVERLAY_SCROLLING=0", "NO_AT_BRIDGE=1"}));
  auto user_set = [](std::string_view name) { return name == "WEBKIT_DISABLE_DMABUF_RENDERER" || name == "NO_AT_BRIDGE"; };
  EXPECT_EQ(names(rendering_env(false, user_set)), (std::vector<std::string>{"GTK_OVERLAY_SCROLLING=0"}));
}

TEST(Cmdline, SplitsOnNulAndKeepsEmptyArguments) {
  using namespace std::string_literals;
  EXPECT_EQ(split_cmdline("prog\0tolvane://open?path=/settings\0\0x y\0"s),
            (std::vector<std::string>{"prog", "tolvane://open?path=/settings", "", "x y"}));
  EXPECT_EQ(split_cmdline("prog"), (std::vector<std::string>{"prog"}));
  EXPECT_TRUE(split_cmdline("").empty());
}

TEST(BridgeMessage, TakesCommandArgumentsAndThePage) {
  auto m = parse_bridge_message(R"({"cmd":"plugin:a|b","args":{"visible":true},"url":"https://x.test/p"})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->command, "plugin:a|b");
  EXPECT_EQ(m->args, nlohmann::json({{"visible", true}}));
  EXPECT_EQ(m->page_url, "https://x.test/p");
  auto no_args = parse_bridge_message(R"({"cmd":"plugin:a|b","url":"https://x.test/"})");
  ASSERT_TRUE(no_args.has_value());
  EXPECT_EQ(no_args->args, nlohmann::json::object());

  for (const char* bad : {"", "null", "[]", R"({"url":"https://x.test/"})", R"({"cmd":"","url":"u"})",
                          R"({"cmd":1,"url":"u"})", R"({"cmd":"plugin:a|b"})", R"({"cmd":"plugin:a|b","url":3})"}) {
    EXPECT_FALSE(parse_bridge_message(bad).has_value()) << bad;
  }
}

TEST(BridgeReply, CarriesAValueOrAnErrorText) {
  EXPECT_EQ(nlohmann::json::parse(bridge_reply(nlohmann::json(nullptr))), nlohmann::json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(nlohmann::json::parse(bridge_reply(std::unexpected(std::string("not allowed")))),
            nlohmann::json::parse(R"({"ok":false,"error":"not allowed"})"));
}

TEST(BridgeScripts, NativeEndOnlyInTheTopFrameOfTheBridgeWorld) {
  const auto world = bridge_world_script();
  EXPECT_NE(world.find("window.top !== window"), std::string::npos);
  EXPECT_NE(world.find(std::string(BRIDGE_HANDLER)), std::string::npos);
  EXPECT_NE(world.find("location.href"), std::string::npos);
  const auto page = bridge_page_script();
  // The page world never names the message handler: only the bridge world reaches it.
  EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
  EXPECT_NE(page.find("__tolvaneIpc"), std::string::npos);
  EXPECT_NE(page.find("writable: false"), std::string::npos);
}

TEST(AssetScheme, ExactSchemeAndHostOnly) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* path;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"tolvane-asset", "localhost", "/index.html", "/index.html"},
      {"tolvane-asset", "localhost", "/", "/index.html"},
      {"tolvane-asset", "localhost", "", "/index.html"},
      {"tolvane-asset", "LOCALHOST", "/index.html", std::nullopt},
      {"tolvane-asset", "localhost.", "/index.html", std::nullopt},
      {"tolvane", "localhost", "/index.html", std::nullopt},
      {"https", "localhost", "/index.html", std::nullopt},
      {"tolvane-asset", "", "/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key(c.scheme, c.host, c.path), c.key) << c.scheme << "://" << c.host << c.path;
  EXPECT_EQ(asset_mime_type("/index.html"), "text/html");
  EXPECT_EQ(asset_mime_type("/x.bin"), "application/octet-stream");
}

}  // namespace
