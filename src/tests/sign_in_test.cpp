// The sign-in callback's road: a "tolvane://auth-callback" deep link reaches the waiting
// web_auth command and brings the main window back without showing a hidden one.
#include "app_fixture.hpp"

#include "tolvane-auth/src/lib.hpp"

#include <future>

namespace app_test {
namespace {

using namespace std::chrono_literals;

// The error answer a web_auth call gets when a newer call or the time limit ends its wait.
const Answer CANCELLED = std::unexpected(std::string("cancelled"));

std::string start_url() {
  // The redirect target uses the same scheme that web_auth below passes as callbackScheme.
  return https(settings::API_HOST, "/auth/v1/authorize?provider=mail&redirect_to=tolvane://auth-callback");
}
// Polls with a zero wait, so a check never blocks on an answer that has not come.
bool ready(const std::future<Answer>& answer) { return answer.wait_for(0s) == std::future_status::ready; }

class SignInCallback : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(start());
  }
  std::future<Answer> web_auth() {
    // Calls the plugin command as the main window's login page would; settle lets it open the URL
    // and park its sender before the still unanswered future is returned.
    auto answer = h->ipc("main", headless::remote_origin(app_url("/login")), "plugin:tolvane-auth|web_auth",
                         {{"url", start_url()}, {"callbackScheme", "tolvane"}});
    h->settle();
    return answer;
  }
  void callback(std::string link) {
    ASSERT_TRUE(h->deep_link({std::move(link)}).has_value());
    h->settle();
  }
  // Window messages "main" got since `before`.
  std::vector<std::string> new_ops(std::size_t before) const {
    const auto all = ops("main");
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
};

TEST_F(SignInCallback, WaitingCallGetsTheExactUrlAndMainIsRaisedWithoutShowing) {
  ASSERT_TRUE(h->close_requested("main").has_value());
  ASSERT_TRUE(a().get_webview_window("main")->minimize().has_value());
  auto answer = web_auth();
  EXPECT_EQ(h->opened_urls(), std::vector<std::string>{start_url()});
  const std::size_t before = ops("main").size();

  // Query, percent-escape and fragment are all present to show that the link is handed over
  // exactly as received.
  const std::string link = "tolvane://auth-callback?code=a1b2&state=x%20y#done";
  callback(link);
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), Answer(shell::Json(link)));
  // Only unminimize and a focus that keeps the window hidden; there is no show, since the close
  // request had hidden main.
  EXPECT_EQ(new_ops(before), (std::vector<std::string>{"unminimize", "set_focus_keep_hidden"}));
  // Focusing a hidden window would show it, as on the desktop: it stays hidden and unfocused.
  const auto main = h->window("main");
  EXPECT_FALSE(main->minimized);
  EXPECT_FALSE(main->focused);
  EXPECT_FALSE(main->visible);

  // The slot is empty now: a second callback changes nothing.
  const std::size_t after = ops("main").size();
  callback(link);
  EXPECT_TRUE(new_ops(after).empty());
}

TEST_F(SignInCallback, AShownMinimisedMainIsBroughtBackAndFocused) {
  ASSERT_TRUE(a().get_webview_window("main")->minimize().has_value());
  auto answer = web_auth();
  callback("tolvane://auth-callback?code=1");
  ASSERT_TRUE(ready(answer));
  const auto main = h->window("main");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  EXPECT_TRUE(main->visible);
}

TEST_F(SignInCallback, WithNobodyWaitingTheLinkIsDropped) {
  callback("tolvane://auth-callback?code=1");
  EXPECT_TRUE(ops("main").empty());
}

TEST_F(SignInCallback, SecondCallCancelsTheFirstAndReceivesTheCallback) {
  auto first = web_auth();
  auto second = web_auth();
  ASSERT_TRUE(ready(first));
  // The first call is answered as cancelled as soon as the second one starts, before any callback
  // arrives.
  EXPECT_EQ(first.get(), CANCELLED);
  callback("tolvane://auth-callback?code=2");
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(second.get(), Answer(shell::Json("tolvane://auth-callback?code=2")));
}

TEST_F(SignInCallback, AfterTheTimeLimitTheCallbackGoesNowhereButMainIsStillRaised) {
  auto answer = web_auth();
  // Moves the test clock by the time limit, which cancels the waiting call.
  h->advance(tolvane_auth::WEB_AUTH_TIMEOUT);
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), CANCELLED);
  const std::size_t before = ops("main").size();
  callback("tolvane://auth-callback?code=late");
  // The timed-out call left its sender in the slot, so this late link still finds it and raises
  // main even though the answer already went out.
  EXPECT_EQ(new_ops(before), (std::vector<std::string>{"unminimize", "set_focus_keep_hidden"}));
  // Its sender is gone from the slot now.
  EXPECT_FALSE(tolvane_auth::take_sender(*a().state<tolvane_auth::PendingCallback>()));
}

TEST_F(SignInCallback, OnlyTheExactLowerCaseFormIsHandedOver) {
  auto answer = web_auth();
  for (const char* link : {"TOLVANE://auth-callback?code=1", "Tolvane://auth-callback?code=1",
                           "tolvane://AUTH-CALLBACK?code=1", "tolvane://auth-callbackx?code=1"}) {
    // Handled directly, without settling; a different case in scheme or host, or an extra
    // character after the host, is not taken as a sign-in callback.
    run_on_main([&] { app::desktop::handle_deep_link(a(), link); });
    EXPECT_FALSE(ready(answer)) << link;
  }
  EXPECT_TRUE(ops("main").empty());
  // The bare callback link with no query is accepted and handed over unchanged.
  callback("tolvane://auth-callback");
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), Answer(shell::Json("tolvane://auth-callback")));
}

}  // namespace
}  // namespace app_test
