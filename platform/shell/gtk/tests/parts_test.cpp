// The GTK backend's display-free parts: rendering environment, arguments, bridge messages and
// the asset scheme.
#include "bridge_script.hpp"
#include "parts.hpp"

#include <tolvane/shell/command_text.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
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

TEST(BridgeMessage, KeepsPageCommandAndArgumentTextWithinLimits) {
  using namespace std::string_literals;
  auto m = bridge_message("https://x.test/p", "plugin:a|b", R"({"visible":true})");
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->page_url, "https://x.test/p");
  EXPECT_EQ(m->command, "plugin:a|b");
  EXPECT_EQ(m->args_text, R"({"visible":true})");
  // The arguments are not read here: even 45,000 levels pass through as text, untouched.
  const std::string deep(45000, '[');
  auto d = bridge_message("https://x.test/", "plugin:a|b", deep);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->args_text.size(), deep.size());
  // Exactly at the limits is within them.
  const std::string max_args(tolvane::shell::MAX_COMMAND_ARGS_BYTES, ' ');
  const std::string max_key(tolvane::shell::MAX_COMMAND_KEY_BYTES, 'k');
  EXPECT_TRUE(bridge_message("https://x.test/", max_key, max_args).has_value());

  const std::string big_args(tolvane::shell::MAX_COMMAND_ARGS_BYTES + 1, ' ');
  const std::string long_key(tolvane::shell::MAX_COMMAND_KEY_BYTES + 1, 'k');
  const std::string long_url(MAX_PAGE_URL_BYTES + 1, 'u');
  struct Bad {
    std::string url, key, args, error;
  };
  const Bad bad[] = {
      {"", "plugin:a|b", "{}", "without a page"},
      {long_url, "plugin:a|b", "{}", "page URL that is too long"},
      {"https://x.test/", "", "{}", "without a command"},
      {"https://x.test/", long_key, "{}", "command key longer than 256 bytes"},
      {"https://x.test/", "plugin:a|b", big_args, "command arguments larger than 1048576 bytes"},
  };
  for (const auto& [url, key, args, error] : bad) {
    auto r = bridge_message(url, key, args);
    ASSERT_FALSE(r.has_value()) << url.substr(0, 40) << " " << key.substr(0, 40);
    EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
  }
}

TEST(BridgeReply, CarriesAValueOrAnErrorText) {
  EXPECT_EQ(nlohmann::json::parse(bridge_reply(nlohmann::json(nullptr))), nlohmann::json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(nlohmann::json::parse(bridge_reply(std::unexpected(std::string("not allowed")))),
            nlohmann::json::parse(R"({"ok":false,"error":"not allowed"})"));
  // A record's keys reach the page in the order the command gave them.
  EXPECT_EQ(bridge_reply(nlohmann::ordered_json::parse(R"({"token":"ab","platform":"macos"})")),
            R"({"ok":true,"value":{"token":"ab","platform":"macos"}})");
  // Text is escaped, and bytes that are not UTF-8 reach the page as U+FFFD rather than failing.
  EXPECT_EQ(nlohmann::json::parse(bridge_reply(std::unexpected(std::string("a \"b\"\n\xff")))),
            nlohmann::json::parse(R"({"ok":false,"error":"a \"b\"\n\ufffd"})"));
  EXPECT_EQ(nlohmann::json::parse(bridge_reply(nlohmann::ordered_json("x\xff"))),
            nlohmann::json::parse(R"({"ok":true,"value":"x\ufffd"})"));
}

TEST(BridgeScripts, ThePageNeverHoldsTheNativeEnd) {
  const auto page = bridge_page_script();
  // The native post is the closure's own argument, in strict code: no page script can name it,
  // and no function of the bridge gives it away through .caller or .arguments.
  EXPECT_TRUE(page.starts_with("(function (post) {\n  'use strict';")) << page.substr(0, 60);
  EXPECT_EQ(page.find("messageHandlers"), std::string::npos);
  EXPECT_EQ(page.find("dispatchEvent"), std::string::npos);
  EXPECT_NE(page.find("__tolvaneIpc"), std::string::npos);
  EXPECT_NE(page.find("writable: false"), std::string::npos);
  // The limits are written into the page's own check.
  EXPECT_NE(page.find("1048576"), std::string::npos);
  EXPECT_EQ(page.find("MAX_BYTES"), std::string::npos);
}

// The web-process extension is found beside the program as installed, or in the build tree for a
// program that runs from there, never elsewhere.
TEST(WebExtensionDir, BesideTheProgramOrInItsOwnBuildTree) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("tolvane-ext-" + std::to_string(::getpid()));
  const fs::path prefix = root / "prefix", build = root / "build", bare = root / "bare";
  for (const auto& dir : {prefix, build}) {
    fs::create_directories(dir / "lib/tolvane/web-extensions");
    std::ofstream(dir / "lib/tolvane/web-extensions/libtolvane-web-extension.so") << "module";
  }
  fs::create_directories(bare / "bin");
  EXPECT_EQ(web_extension_dir(prefix / "bin/tolvane", build), prefix / "lib/tolvane/web-extensions");
  EXPECT_EQ(web_extension_dir(build / "src/tolvane_app", build), build / "lib/tolvane/web-extensions");
  EXPECT_EQ(web_extension_dir(build / "platform/shell/gtk/tests", build), build / "lib/tolvane/web-extensions");
  // An installed program without its module does not take the build tree's.
  EXPECT_EQ(web_extension_dir(bare / "bin/tolvane", build), std::nullopt);
  EXPECT_EQ(web_extension_dir(bare / "bin/tolvane", ""), std::nullopt);
  fs::remove_all(root);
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
  EXPECT_TRUE(is_asset_page("tolvane-asset://localhost/index.html"));
  for (const char* page : {"https://localhost/index.html", "tolvane-asset://localhost.evil/x", "tolvane-asset://localhostx/",
                           "tolvane-asset:/localhost/x", ""}) {
    EXPECT_FALSE(is_asset_page(page)) << page;
  }
  EXPECT_EQ(asset_mime_type("/index.html"), "text/html");
  EXPECT_EQ(asset_mime_type("/x.bin"), "application/octet-stream");
}

}  // namespace
