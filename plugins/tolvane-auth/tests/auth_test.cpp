// The sign-in plugin on the headless shell: the gate, the hand-off to the URL opener, the wait
// for the callback and its answers, and apple_sign_in's nonce check.
#include "tolvane-auth/src/lib.hpp"

#include <tolvane/build_settings.hpp>
#include <tolvane/config.hpp>
#include <tolvane/shell/headless/harness.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace {

namespace shell = tolvane::shell;
namespace headless = tolvane::shell::headless;
namespace settings = tolvane::settings;
using Answer = shell::Responder::Answer;
using namespace std::chrono_literals;

// Authorize URL on the API host with the tolvane callback; `extra` is appended to the query, e.g.
// start_url("&n=2") ends in "auth-callback&n=2", so two calls' URLs differ.
std::string start_url(std::string_view extra = "") {
  return "https://" + std::string(settings::API_HOST) +
         "/auth/v1/authorize?provider=mail&redirect_to=tolvane://auth-callback" + std::string(extra);
}

// Zero wait: true only if the answer arrived during an earlier settle.
bool ready(const std::future<Answer>& answer) { return answer.wait_for(0s) == std::future_status::ready; }

class SignIn : public ::testing::Test {
 protected:
  // Real shell setup, the opener plugin with link interception off, and the auth plugin; URLs that
  // web_auth opens show up in opened_urls.
  void SetUp() override {
    shell::Builder builder;
    builder.plugin(shell::opener(shell::OpenerOptions{.intercept_links = false})).plugin(tolvane_auth::init());
    auto setup = tolvane_config::build_shell_setup(tolvane_config::make_asset_table());
    ASSERT_TRUE(setup.has_value());
    auto started = headless::Harness::start(std::move(builder), std::move(*setup));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    h = std::move(*started);
  }

  // Calls as the app's /chat page in the main window, then settles so the spawned command task
  // runs before the future is checked.
  std::future<Answer> call(std::string command, shell::Json args) {
    auto answer = h->ipc("main", headless::remote_origin("https://" + std::string(settings::APP_HOST) + "/chat"),
                         "plugin:tolvane-auth|" + command, std::move(args));
    h->settle();
    return answer;
  }
  std::future<Answer> web_auth(std::string url, std::string scheme = "tolvane") {
    return call("web_auth", {{"url", std::move(url)}, {"callbackScheme", std::move(scheme)}});
  }

  // What the deep-link handling does with a callback: take the sender out and send the link.
  bool deliver(std::string link) {
    auto sender = tolvane_auth::take_sender(*h->app().state<tolvane_auth::PendingCallback>());
    // False both when the slot was empty and when send fails because the waiting call has already
    // ended.
    const bool sent = sender && sender.send(std::move(link));
    h->settle();
    return sent;
  }

  std::unique_ptr<headless::Harness> h;
};

// The escaped query and the fragment must come back byte for byte: nothing decodes or parses the
// link.
TEST_F(SignIn, CallbackAnswersTheWaitingCallWithTheLinkUnchanged) {
  auto answer = web_auth(start_url("&state=a%20b"));
  EXPECT_EQ(h->opened_urls(), std::vector<std::string>{start_url("&state=a%20b")});
  EXPECT_FALSE(ready(answer));

  const std::string link = "tolvane://auth-callback?code=xyz&state=a%20b#frag";
  EXPECT_TRUE(deliver(link));
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), Answer(shell::Json(link)));
  // The slot is empty again: a second callback finds nobody.
  EXPECT_FALSE(deliver(link));
}

TEST_F(SignIn, NewerCallCancelsTheOlderOneAndGetsTheCallback) {
  auto first = web_auth(start_url());
  auto second = web_auth(start_url("&n=2"));
  // The second call's replace_sender drops the first sender, which answers the first call at once.
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get(), Answer(std::unexpected(std::string("cancelled"))));
  EXPECT_FALSE(ready(second));
  EXPECT_TRUE(deliver("tolvane://auth-callback?code=2"));
  EXPECT_EQ(second.get(), Answer(shell::Json("tolvane://auth-callback?code=2")));
}

TEST_F(SignIn, GateRefusalLeavesTheWaitingCallAlone) {
  auto waiting = web_auth(start_url());
  struct Refused {
    std::string url;
    std::string scheme;
  };
  // Refused starts: a differently cased callback scheme, the app host instead of the API host,
  // plain http, a second redirect_to, and text that is no URL.
  const Refused refused[] = {
      {start_url(), "Tolvane"},
      {"https://" + std::string(settings::APP_HOST) + "/auth/v1/authorize?redirect_to=tolvane://auth-callback",
       "tolvane"},
      {"http://" + std::string(settings::API_HOST) + "/auth/v1/authorize?redirect_to=tolvane://auth-callback",
       "tolvane"},
      {start_url("&redirect_to=tolvane://auth-callback"), "tolvane"},
      {"not a url", "tolvane"},
  };
  for (const auto& r : refused) {
    auto answer = web_auth(r.url, r.scheme);
    ASSERT_TRUE(ready(answer)) << r.url;
    EXPECT_EQ(answer.get(), Answer(std::unexpected(std::string("not allowed")))) << r.url;
  }
  // Only the first URL was opened: refusals return before open_url.
  EXPECT_EQ(h->opened_urls().size(), 1u);
  EXPECT_FALSE(ready(waiting));
  EXPECT_TRUE(deliver("tolvane://auth-callback?code=1"));
  EXPECT_EQ(waiting.get(), Answer(shell::Json("tolvane://auth-callback?code=1")));
}

TEST_F(SignIn, TimeLimitAnswersCancelledAndALaterCallbackGoesNowhere) {
  auto answer = web_auth(start_url());
  // One second short of the 900-second limit the wait still runs; the final second ends it.
  h->advance(tolvane_auth::WEB_AUTH_TIMEOUT - 1s);
  EXPECT_FALSE(ready(answer));
  h->advance(1s);
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), Answer(std::unexpected(std::string("cancelled"))));
  // The ended call's sender is still in the slot; the link reaches no one.
  auto pending = h->app().state<tolvane_auth::PendingCallback>();
  // A timeout does not empty the slot; the sender is still there but its receiver is gone, so send
  // returns false.
  auto sender = tolvane_auth::take_sender(*pending);
  ASSERT_TRUE(static_cast<bool>(sender));
  EXPECT_FALSE(sender.send("tolvane://auth-callback?late=1"));
}

TEST_F(SignIn, OpenerFailureAnswersItsTextAndNoLaterCallIsCancelledByIt) {
  // The opener's error text becomes the rejection unchanged; nullopt restores normal opening.
  h->backend().fail_open_url("no handler for https");
  auto failed = web_auth(start_url());
  ASSERT_TRUE(ready(failed));
  EXPECT_EQ(failed.get(), Answer(std::unexpected(std::string("no handler for https"))));

  // The failed call's sender was left in the slot; replacing it answers nobody, and this call
  // waits normally.
  h->backend().fail_open_url(std::nullopt);
  auto next = web_auth(start_url());
  EXPECT_FALSE(ready(next));
  EXPECT_TRUE(deliver("tolvane://auth-callback?ok"));
  EXPECT_EQ(next.get(), Answer(shell::Json("tolvane://auth-callback?ok")));
}

TEST_F(SignIn, BadArgumentsGetTheShellsArgumentErrorAndOpenNothing) {
  const shell::Json number = 7;
  // A missing key is reported with nullptr, a wrong type with a pointer to the value received;
  // both are answered before any task spawns.
  auto missing = call("web_auth", {{"callbackScheme", "tolvane"}});
  EXPECT_EQ(missing.get(), Answer(std::unexpected(shell::argument_error("web_auth", "url", "a string", nullptr))));
  auto wrong = call("web_auth", {{"url", start_url()}, {"callbackScheme", number}});
  EXPECT_EQ(wrong.get(),
            Answer(std::unexpected(shell::argument_error("web_auth", "callbackScheme", "a string", &number))));
  EXPECT_TRUE(h->opened_urls().empty());
  // An empty sender converts to false: no web_auth reached the slot.
  EXPECT_FALSE(tolvane_auth::take_sender(*h->app().state<tolvane_auth::PendingCallback>()));
}

TEST_F(SignIn, AppleSignInChecksOnlyTheNonceHash) {
  const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string nonce;
    std::string answer;
  };
  // Upper, lower and mixed case pass; lengths 63, 65 and 0, the letter g, spaces and non-ASCII
  // bytes all fail.
  const Case cases[] = {
      {hex64, "unsupported"},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", "unsupported"},
      {"0123456789aBcDeF0123456789AbCdEf0123456789abcdef0123456789ABCDEF", "unsupported"},
      {hex64.substr(1), "not allowed"},
      {hex64 + "0", "not allowed"},
      {"", "not allowed"},
      {"g", "not allowed"},
      {hex64.substr(1) + "g", "not allowed"},
      {hex64.substr(1) + " ", "not allowed"},
      {std::string(64, ' '), "not allowed"},
      {hex64.substr(1) + "\xC3\xA9", "not allowed"},  // 64 characters, 65 bytes
      {hex64.substr(2) + "\xC3\xA9", "not allowed"},  // 64 bytes, one of them not ASCII
  };
  for (const auto& c : cases) {
    auto answer = call("apple_sign_in", {{"nonceHash", c.nonce}});
    EXPECT_EQ(answer.get(), Answer(std::unexpected(c.answer))) << c.nonce;
    // The predicate alone must agree with each command answer.
    EXPECT_EQ(tolvane_auth::is_sha256_hex(c.nonce), c.answer == "unsupported") << c.nonce;
  }
  auto missing = call("apple_sign_in", shell::Json::object());
  EXPECT_EQ(missing.get(), Answer(std::unexpected(shell::argument_error("apple_sign_in", "nonceHash", "a string", nullptr))));
}

TEST_F(SignIn, HandlerComparesCommandNamesExactly) {
  const auto plugin = tolvane_auth::init();
  EXPECT_EQ(plugin.name, "tolvane-auth");
  // Near misses by case, trailing space or underscore, camel case, and another plugin's command
  // name.
  for (const char* name : {"Web_Auth", "web_auth ", "webAuth", "apple_sign_in_", "register"}) {
    bool answered = false;
    // An Invoke built by hand skips the shell's grants and routing; the responder only records
    // that it was called.
    const shell::Invoke invoke(h->app(), shell::Window({}, "main"), "tolvane-auth", name,
                               {{"url", start_url()}, {"callbackScheme", "tolvane"}, {"nonceHash", ""}},
                               shell::Responder([&](Answer) { answered = true; }));
    // settle lets any task the handler might have spawned run before the answer flag is checked.
    EXPECT_FALSE(plugin.on_command(invoke)) << name;
    h->settle();
    EXPECT_FALSE(answered) << name;
  }
  // Valid URL arguments were present, yet nothing was opened.
  EXPECT_TRUE(h->opened_urls().empty());
}

}  // namespace
