// The command bridge's native side: access check first, then the window component or the
// plugin, the shell's own errors, argument errors, and exactly-once answers.
#include "arg_shapes.hpp"
#include "support.hpp"

#include <tolvane/shell/command_text.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace tolvane::shell::testing {
namespace {

using headless::local_origin;
using headless::remote_origin;

const std::vector<std::string> kGranted = {
    "plugin:test|echo",         "plugin:test|toggle",           "plugin:test|ignored",
    "plugin:test|twice",        "plugin:test|dropped",          "plugin:test|later",
    "plugin:test|wait",         "plugin:test|measure",          "plugin:test|hold",
    "plugin:ghost|x",           "plugin:files|x",
    "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize", "plugin:window|close",
};

// How deeply the arrays and objects of a value nest.
std::size_t depth_of(const Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    ++deepest;
  }
  return deepest;
}

// A plugin "test" whose commands show each way of answering, and "files" without a handler.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder builder;
    builder.plugin(PluginBuilder("test").on_command([this](const Invoke& call) { return handle(call); }).build());
    builder.plugin(PluginBuilder("files").build());
    h = start(builder, test_setup({}, kGranted));
    ASSERT_TRUE(h);
    ASSERT_TRUE(open_window(h->app(), "main"));
    ASSERT_TRUE(open_window(h->app(), "tab-2"));
  }

  bool handle(const Invoke& call) {
    ++calls;
    const auto& r = call.responder();
    if (call.command() == "echo") {
      r.resolve(Json{{"args", call.args()}, {"window", call.window().label()}});
    } else if (call.command() == "measure") {
      // What the reader made of the page's text, and where the command ran.
      r.resolve(AnswerJson{{"count", call.args().size()},
                           {"depth", depth_of(call.args())},
                           {"visible", call.arg<bool>("visible").value_or(false)},
                           {"on_main_thread", call.app().is_main_thread()}});
    } else if (call.command() == "hold") {
      // Holds its worker until the test lets go.
      ++held;
      release_.wait();
      r.resolve(nullptr);
    } else if (call.command() == "toggle") {
      auto on = call.arg<bool>("on");
      if (on) {
        r.resolve(*on);
      } else {
        r.reject(on.error());
      }
    } else if (call.command() == "twice") {
      r.resolve("first");
      r.resolve("second");
      r.reject("third");
    } else if (call.command() == "dropped") {
      // handled, but nobody ever answers
    } else if (call.command() == "later") {
      call.app().spawn([r] { r.resolve("from a worker"); });
    } else if (call.command() == "wait") {
      auto [tx, rx] = oneshot::channel<std::string>();
      waiting = std::make_shared<oneshot::Sender<std::string>>(std::move(tx));
      std::move(rx).recv_for(call.app().runtime(), 900s, [r](oneshot::RecvResult<std::string> got) {
        if (got) {
          r.resolve(*got);
        } else {
          r.reject(got.error() == oneshot::RecvError::Timeout ? "timeout" : "closed");
        }
      });
    } else {
      return false;
    }
    return true;
  }

  void TearDown() override { let_go(); }
  void let_go() {
    if (!released_.exchange(true)) release_promise_.set_value();
  }

  std::unique_ptr<Harness> h;
  std::atomic<int> calls{0};
  std::atomic<int> held{0};
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  std::atomic<bool> released_{false};
  std::shared_ptr<oneshot::Sender<std::string>> waiting;
};

struct BridgeCase {
  const char* name;
  std::string window;
  CallOrigin origin;
  std::string key;
  Json args;
  std::optional<AnswerJson> value;  // the expected success, or
  std::string error_part;           // a part of the expected error text
  int plugin_calls;
};

const std::string kArgPrefix = "invalid args `on` for command `toggle`: ";

const BridgeCase kCases[] = {
    {"LocalPage", "main", local_origin(), "plugin:test|echo", {{"a", 1}},
     Json{{"args", {{"a", 1}}}, {"window", "main"}}, "", 1},
    {"RemotePageInATab", "tab-2", remote_origin(kPage), "plugin:test|echo", Json::object(),
     Json{{"args", Json::object()}, {"window", "tab-2"}}, "", 1},
    {"UngrantedCommand", "main", local_origin(), "plugin:test|secret", {}, std::nullopt, "not allowed", 0},
    {"OtherOrigin", "main", remote_origin("https://elsewhere.example/chat"), "plugin:test|echo", {}, std::nullopt,
     "not allowed", 0},
    {"OtherScheme", "main", remote_origin("http://pages.shell-test.example/chat"), "plugin:test|echo", {},
     std::nullopt, "not allowed", 0},
    {"OtherWindow", "settings", local_origin(), "plugin:test|echo", {}, std::nullopt, "not allowed", 0},
    {"UnknownOrigin", "main", CallOrigin{false, std::nullopt}, "plugin:test|echo", {}, std::nullopt, "not allowed",
     0},
    {"MalformedKey", "main", local_origin(), "plugin:test", {}, std::nullopt, "invalid command key", 0},
    {"NotHandled", "main", local_origin(), "plugin:test|ignored", {}, std::nullopt,
     "command ignored not found in plugin test", 1},
    {"NoSuchPlugin", "main", local_origin(), "plugin:ghost|x", {}, std::nullopt, "plugin ghost not found", 0},
    {"PluginWithoutHandler", "main", local_origin(), "plugin:files|x", {}, std::nullopt,
     "command x not found in plugin files", 0},
    {"ArgumentMissing", "main", local_origin(), "plugin:test|toggle", Json::object(), std::nullopt,
     kArgPrefix + "missing required key on", 1},
    {"ArgumentMistyped", "main", local_origin(), "plugin:test|toggle", {{"on", "yes"}}, std::nullopt,
     kArgPrefix + "expected a boolean, got a string", 1},
    {"ArgumentGood", "main", local_origin(), "plugin:test|toggle", {{"on", false}}, Json(false), "", 1},
    {"OtherWindowCommand", "main", local_origin(), "plugin:window|close", {}, std::nullopt,
     "command close not found in plugin window", 0},
    {"AnsweredOnce", "main", local_origin(), "plugin:test|twice", {}, Json("first"), "", 1},
    {"DroppedUnanswered", "main", local_origin(), "plugin:test|dropped", {}, std::nullopt,
     "ended without an answer", 1},
    {"AnsweredFromAWorker", "tab-2", local_origin(), "plugin:test|later", {}, Json("from a worker"), "", 1},
};

TEST_F(BridgeTest, EveryCallIsCheckedFirstAndAnsweredOnce) {
  for (const auto& c : kCases) {
    calls = 0;
    auto answer = h->invoke(c.window, c.origin, c.key, c.args);
    if (c.value) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, *c.value) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name << ": " << answer->dump();
      EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << c.name << ": " << answer.error();
    }
    EXPECT_EQ(calls.load(), c.plugin_calls) << c.name;
  }
}

// Arguments that arrive as the page's text are read only after the access check: a refused call
// gets the access error however deep its arguments are, and a granted one a clear refusal.
TEST_F(BridgeTest, ArgumentTextIsReadAfterTheAccessCheckAndWithinLimits) {
  const std::string deep = std::string(45000, '[') + std::string(45000, ']');
  const std::string big = "{\"a\":\"" + std::string(MAX_COMMAND_ARGS_BYTES, 'x') + "\"}";
  struct Case {
    const char* name;
    const char* key;
    std::string text;
    std::optional<AnswerJson> value;
    std::string error_part;
  };
  const Case cases[] = {
      {"RefusedDeep", "plugin:test|secret", deep, std::nullopt, "not allowed"},
      {"GrantedDeep", "plugin:test|echo", deep, std::nullopt, "nested deeper than 64 levels"},
      {"GrantedLarge", "plugin:test|echo", big, std::nullopt, "larger than 1048576 bytes"},
      {"GrantedNotJson", "plugin:test|echo", "{\"a\":", std::nullopt, "not JSON"},
      {"GrantedAtTheLimit", "plugin:test|echo", std::string(64, '[') + std::string(64, ']'),
       Json{{"args", Json::parse(std::string(64, '[') + std::string(64, ']'))}, {"window", "main"}}, ""},
      {"GrantedNull", "plugin:test|echo", "null", Json{{"args", Json::object()}, {"window", "main"}}, ""},
  };
  for (const auto& c : cases) {
    calls = 0;
    auto answer = h->invoke_text("main", local_origin(), c.key, c.text);
    if (c.value) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, *c.value) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_NE(answer.error().find(c.error_part), std::string::npos) << c.name << ": " << answer.error();
      EXPECT_EQ(calls.load(), 0) << c.name;
    }
  }
}

// Texts at the size limit in the shapes that make reading slowest are each read whole and answered,
// off the main thread, so that the main loop goes on answering meanwhile; a small text is read where
// it arrives. How long each takes is measured in bench/bridge_bench.
TEST_F(BridgeTest, ArgumentsAtTheLimitAreReadOffTheMainThread) {
  struct Case {
    const char* name;
    arg_shapes::Shape shape;
    bool visible;  // the object's member "visible" is found
  };
  const Case cases[] = {
      {"MostMembers", arg_shapes::most_members(MAX_COMMAND_ARGS_BYTES), true},
      {"MostElements", arg_shapes::most_elements(MAX_COMMAND_ARGS_BYTES), false},
      {"LongKeys", arg_shapes::long_keys(MAX_COMMAND_ARGS_BYTES, 1024), true},
      {"DeepestAllowed", arg_shapes::deepest(MAX_COMMAND_ARGS_BYTES, MAX_COMMAND_ARGS_DEPTH), false},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.shape.text.size(), MAX_COMMAND_ARGS_BYTES) << c.name;
    ASSERT_GT(c.shape.text.size(), MAX_COMMAND_ARGS_BYTES - 1024) << c.name;
    auto answer = h->invoke_text("main", remote_origin(kPage), "plugin:test|measure", c.shape.text);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, (AnswerJson{{"count", c.shape.count},
                                   {"depth", c.shape.depth},
                                   {"visible", c.visible},
                                   {"on_main_thread", false}}))
        << c.name;
  }
  EXPECT_GT(cases[0].shape.count, 130000u);

  const auto small = arg_shapes::most_members(MAX_INLINE_ARGS_BYTES);
  auto answer = h->invoke_text("main", remote_origin(kPage), "plugin:test|measure", small.text);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (AnswerJson{{"count", small.count}, {"depth", 1}, {"visible", true}, {"on_main_thread", true}}));
}

// A call whose arguments are read on a worker still meets the access check first, and their
// errors are the same as for a small text.
TEST_F(BridgeTest, LargeArgumentsKeepTheAccessCheckAndTheirErrors) {
  const std::string large = arg_shapes::most_members(MAX_COMMAND_ARGS_BYTES).text;
  EXPECT_NE(h->invoke_text("main", remote_origin(kPage), "plugin:test|secret", large).error().find("not allowed"),
            std::string::npos);
  const std::string broken = large.substr(0, large.size() - 1);
  EXPECT_EQ(h->invoke_text("main", remote_origin(kPage), "plugin:test|measure", broken).error(),
            "command arguments are not JSON");
  const std::string mistyped = R"({"on":"x",)" + arg_shapes::long_keys(MAX_COMMAND_ARGS_BYTES - 9, 1024).text.substr(1);
  auto answer = h->invoke_text("main", remote_origin(kPage), "plugin:test|toggle", mistyped);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kArgPrefix + "expected a boolean, got a string");
  EXPECT_EQ(calls.load(), 1);
}

// Large calls are read one at a time: a page's flood of them holds one worker, and the runtime goes
// on with other work meanwhile.
TEST_F(BridgeTest, LargeCallsAreReadOneAtATime) {
  const std::string text = arg_shapes::most_members(2 * MAX_INLINE_ARGS_BYTES).text;
  std::vector<std::future<Responder::Answer>> flood;
  for (int i = 0; i < 8; ++i) flood.push_back(h->ipc_text("main", remote_origin(kPage), "plugin:test|hold", text));
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (held.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held.load(), 1);
  // Every call of the flood has reached the core: the main loop took them before this.
  ASSERT_TRUE(h->app().get_webview_window("main"));
  EXPECT_EQ(h->app().runtime().pending(), 1u);  // the read under way; the others wait their turn
  EXPECT_EQ(h->invoke("tab-2", local_origin(), "plugin:test|later"), AnswerJson("from a worker"));
  EXPECT_EQ(held.load(), 1);

  let_go();
  for (auto& answer : flood) {
    ASSERT_EQ(answer.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(answer.get(), AnswerJson(nullptr));
  }
  EXPECT_EQ(held.load(), 8);
}

// Quitting does not wait for a large text to be read: the reader gives up once stop is requested.
TEST(CommandText, ReadingGivesUpOnceStopIsRequested) {
  StopSource stop;
  const auto text = arg_shapes::most_members(MAX_COMMAND_ARGS_BYTES).text;
  ASSERT_TRUE(read_command_args(text, stop.token()));
  stop.request_stop();
  EXPECT_EQ(read_command_args(text, stop.token()), std::unexpected(std::string("the application has ended")));
}

TEST(CommandText, NestingCountsBracketsOutsideStrings) {
  EXPECT_EQ(json_nesting(R"({"a":[1,{"b":"[[[[{"}]})", 100), 3u);
  EXPECT_EQ(json_nesting(R"("\"[[")", 100), 0u);
  EXPECT_EQ(json_nesting("[[[[[[", 3), 4u);  // stops once past the limit
  EXPECT_EQ(json_nesting("]]][", 100), 1u);
}

TEST_F(BridgeTest, RefusedCallsUseTheAccessChecksText) {
  AccessRequest request{"plugin:test|echo", "settings", "settings", LocalPage{}};
  auto expected = check_access(h->app().setup().authority, request);
  ASSERT_FALSE(expected);
  EXPECT_EQ(h->invoke("settings", local_origin(), "plugin:test|echo"), std::unexpected(expected.error().message));
}

// The access check's answers are remembered per page, command and window: calls that switch
// between them, come back to one after many others, or follow a page's change of path, are each
// answered for their own page, command and window.
TEST_F(BridgeTest, EachCallIsAnsweredForItsOwnPageCommandAndWindow) {
  const auto elsewhere = remote_origin("https://elsewhere.example/chat");
  const auto other_path = remote_origin("https://pages.shell-test.example/settings?x=1");
  struct Step {
    std::string window;
    CallOrigin origin;
    std::string key;
    bool granted;
  };
  std::vector<Step> steps = {
      {"main", remote_origin(kPage), "plugin:test|echo", true},
      {"main", elsewhere, "plugin:test|echo", false},
      {"main", remote_origin(kPage), "plugin:test|echo", true},
      {"main", remote_origin(kPage), "plugin:test|secret", false},
      {"settings", remote_origin(kPage), "plugin:test|echo", false},
      {"tab-2", remote_origin(kPage), "plugin:test|echo", true},
      {"main", other_path, "plugin:test|echo", true},
      {"main", local_origin(), "plugin:test|echo", true},
      {"main", CallOrigin{false, std::nullopt}, "plugin:test|echo", false},
      {"main", elsewhere, "plugin:test|echo", false},
  };
  // More commands of one page than are remembered, then the first ones again.
  for (int i = 0; i < 100; ++i) steps.push_back({"main", remote_origin(kPage), "plugin:test|x" + std::to_string(i), false});
  steps.push_back({"main", remote_origin(kPage), "plugin:test|echo", true});
  steps.push_back({"main", remote_origin(kPage), "plugin:test|x0", false});
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& s = steps[i];
      auto answer = h->invoke(s.window, s.origin, s.key);
      EXPECT_EQ(bool(answer), s.granted) << "round " << round << ", step " << i << " (" << s.key << " on "
                                         << s.window << "): " << (answer ? answer->dump() : answer.error());
    }
  }
}

TEST_F(BridgeTest, WindowCommandsActOnTheCallingWindow) {
  EXPECT_EQ(h->invoke("tab-2", remote_origin(kPage), "plugin:window|start_dragging"), Json(nullptr));
  EXPECT_EQ(h->invoke("tab-2", remote_origin(kPage), "plugin:window|internal_toggle_maximize"), Json(nullptr));
  auto tab = h->window("tab-2");
  auto main = h->window("main");
  ASSERT_TRUE(tab && main);
  EXPECT_EQ(tab->ops, (std::vector<std::string>{"start_dragging", "toggle_maximize"}));
  EXPECT_TRUE(tab->maximized);
  EXPECT_TRUE(main->ops.empty());
  EXPECT_FALSE(main->maximized);

  EXPECT_EQ(h->invoke("main", local_origin(), "plugin:window|internal_toggle_maximize"), Json(nullptr));
  EXPECT_EQ(h->invoke("main", local_origin(), "plugin:window|internal_toggle_maximize"), Json(nullptr));
  EXPECT_FALSE(h->window("main")->maximized);

  // A window that is gone answers an error.
  ASSERT_TRUE(h->destroyed("tab-2"));
  EXPECT_FALSE(h->invoke("tab-2", local_origin(), "plugin:window|start_dragging"));
}

// A waiting command holds no thread; its product time limit runs in manual time.
TEST_F(BridgeTest, AWaitingCommandEndsByItsTimeLimitInManualTime) {
  auto first = h->ipc("main", local_origin(), "plugin:test|wait");
  h->settle();
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  h->advance(899s);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  h->advance(1s);
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get(), std::unexpected(std::string("timeout")));

  auto second = h->ipc("main", local_origin(), "plugin:test|wait");
  h->settle();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->send("tolvane://auth-callback?x=1"));
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(second.get(), Json("tolvane://auth-callback?x=1"));
}

TEST_F(BridgeTest, CallsAfterTheLoopEndedAreAnsweredWithAnError) {
  h->stop();
  auto answer = h->invoke("main", local_origin(), "plugin:test|echo");
  ASSERT_FALSE(answer);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tolvane::shell::testing
