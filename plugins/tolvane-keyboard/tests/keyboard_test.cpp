// The keyboard and files plugins on the headless shell, behind the real command grants.
#include "tolvane-files/src/lib.hpp"
#include "tolvane-keyboard/src/lib.hpp"

#include <tolvane/build_settings.hpp>
#include <tolvane/config.hpp>
#include <tolvane/shell/headless/harness.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace shell = tolvane::shell;
namespace headless = tolvane::shell::headless;
namespace settings = tolvane::settings;
using Answer = shell::Responder::Answer;

// The IPC key is "plugin:", the plugin name, "|" and the command; the shell's grants are checked
// against it.
constexpr const char* COMMAND = "plugin:tolvane-keyboard|set_accessory_bar_visible";

class Keyboard : public ::testing::Test {
 protected:
  // Both plugins sit behind the real shell setup, so h->invoke goes through the configured command
  // grants.
  void SetUp() override {
    shell::Builder builder;
    builder.plugin(tolvane_keyboard::init()).plugin(tolvane_files::init());
    auto setup = tolvane_config::build_shell_setup(tolvane_config::make_asset_table());
    ASSERT_TRUE(setup.has_value());
    auto started = headless::Harness::start(std::move(builder), std::move(*setup));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    h = std::move(*started);
  }
  // The app host over https, with a query and fragment that do not stop the grant from matching.
  static shell::CallOrigin app_page() {
    return headless::remote_origin("https://" + std::string(settings::APP_HOST) + "/chat?x=1#y");
  }
  std::unique_ptr<headless::Harness> h;
};

TEST_F(Keyboard, AnswersNullForEitherValue) {
  for (bool visible : {true, false}) {
    // Both the main window with the app page and the "tab-3" window with the local origin are
    // granted, and each value answers null.
    EXPECT_EQ(h->invoke("main", app_page(), COMMAND, {{"visible", visible}}), Answer(nullptr));
    EXPECT_EQ(h->invoke("tab-3", headless::local_origin(), COMMAND, {{"visible", visible}}), Answer(nullptr));
  }
  EXPECT_TRUE(h->labels().empty());
}

TEST_F(Keyboard, ArgumentThatIsNotABooleanGetsTheShellsArgumentError) {
  // None of these is coerced to a boolean; each error carries a pointer to the value received.
  const shell::Json values[] = {"true", 1, 0, nullptr, shell::Json::array({true}), shell::Json::object()};
  for (const auto& value : values) {
    EXPECT_EQ(h->invoke("main", app_page(), COMMAND, {{"visible", value}}),
              Answer(std::unexpected(shell::argument_error("set_accessory_bar_visible", "visible", "a boolean", &value))))
        << value.dump();
  }
  // Keys are case-sensitive: "Visible" leaves "visible" missing, hence nullptr.
  EXPECT_EQ(h->invoke("main", app_page(), COMMAND, {{"Visible", true}}),
            Answer(std::unexpected(shell::argument_error("set_accessory_bar_visible", "visible", "a boolean", nullptr))));
}

TEST_F(Keyboard, UngrantedCallsAreRefusedBeforeAnyPluginRuns) {
  struct Call {
    std::string window;
    shell::CallOrigin origin;
    std::string key;
  };
  // Each refusal varies one thing from a granted call: an unlisted command, command case, the API
  // host, a www host, plain http, or a window label that is not granted.
  const Call refused[] = {
      {"main", app_page(), "plugin:tolvane-files|x"},
      {"main", app_page(), "plugin:tolvane-keyboard|Set_accessory_bar_visible"},
      {"main", headless::remote_origin("https://" + std::string(settings::API_HOST) + "/"), COMMAND},
      {"main", headless::remote_origin("https://www." + std::string(settings::APP_HOST) + "/"), COMMAND},
      {"main", headless::remote_origin("http://" + std::string(settings::APP_HOST) + "/"), COMMAND},
      {"other", app_page(), COMMAND},
      {"Main", app_page(), COMMAND},
      {"tab3", app_page(), COMMAND},
  };
  for (const auto& call : refused) {
    const auto answer = h->invoke(call.window, call.origin, call.key, {{"visible", true}});
    // ASSERT stops before error() is read from an answer that holds a value.
    ASSERT_FALSE(answer.has_value()) << call.window << " " << call.key;
    // The shell's access error names the command; neither plugin answered.
    EXPECT_NE(answer.error().find(call.key), std::string::npos) << answer.error();
  }
}

TEST(Plugins, NamesAndHandlers) {
  const auto keyboard = tolvane_keyboard::init();
  EXPECT_EQ(keyboard.name, "tolvane-keyboard");
  ASSERT_TRUE(static_cast<bool>(keyboard.on_command));
  const auto files = tolvane_files::init();
  EXPECT_EQ(files.name, "tolvane-files");
  // No handler of its own: every call is "not handled".
  EXPECT_FALSE(static_cast<bool>(files.on_command));
}

TEST_F(Keyboard, HandlerDeclinesOtherNamesAndAnswersWithinTheCall) {
  const auto plugin = tolvane_keyboard::init();
  std::optional<Answer> answer;
  // Invokes built by hand skip the grants; the responder stores its answer in `answer`.
  const auto make = [&](std::string name) {
    return shell::Invoke(h->app(), shell::Window({}, "main"), "tolvane-keyboard", std::move(name), {{"visible", true}},
                         shell::Responder([&](Answer a) { answer = std::move(a); }));
  };
  const auto other = make("set_accessory_bar_visible_");
  // A declined name gets no answer at all, so the responder must stay unused.
  EXPECT_FALSE(plugin.on_command(other));
  EXPECT_FALSE(answer.has_value());
  // Answered before the handler returns: no task is involved.
  const auto own = make("set_accessory_bar_visible");
  EXPECT_TRUE(plugin.on_command(own));
  EXPECT_EQ(answer, Answer(nullptr));
}

}  // namespace
