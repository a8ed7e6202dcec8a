// The command bridge's pieces that need no running application: the argument conversion and
// its error texts, and exactly-once answers.
#include <tolvane/shell/shell.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::shell {
namespace {

Invoke call_with(Json args, std::string command = "set_accessory_bar_visible") {
  App app{std::weak_ptr<detail::AppCore>{}};
  return Invoke(app, Window({}, "main"), "tolvane-keyboard", std::move(command), std::move(args),
                Responder([](Responder::Answer) {}));
}

// A null value pointer means the key was absent and gives the missing-key text. A present value
// gives the expected type, taken from the third argument, and the name of the JSON type actually
// found, here a string.
TEST(ArgumentError, NamesCommandKeyAndWhatWasWrong) {
  EXPECT_EQ(argument_error("set_accessory_bar_visible", "visible", "a boolean", nullptr),
            "invalid args `visible` for command `set_accessory_bar_visible`: missing required key visible");
  Json text = "yes";
  EXPECT_EQ(argument_error("set_accessory_bar_visible", "visible", "a boolean", &text),
            "invalid args `visible` for command `set_accessory_bar_visible`: expected a boolean, got a string");
}

// One parameter row: name becomes the test's name, args is the whole argument value handed to
// call_with, and expected is either the converted bool or the exact error text.
struct BoolCase {
  const char* name;
  Json args;
  std::expected<bool, std::string> expected;
};

class BoolArgument : public ::testing::TestWithParam<BoolCase> {};

// arg<bool>("visible") returns a std::expected, so one comparison checks both the success value
// and, on failure, the full error string.
TEST_P(BoolArgument, ConvertsOrAnswersTheArgumentError) {
  EXPECT_EQ(call_with(GetParam().args).arg<bool>("visible"), GetParam().expected);
}

// Every error below begins with this text; only the part after the colon differs between cases.
const std::string kPrefix = "invalid args `visible` for command `set_accessory_bar_visible`: ";

// Only real JSON booleans convert: the text "true", the number 1, arrays and objects are type
// errors. Null args, an object without the key and a key that differs only in case are all
// reported as a missing key. A null stored under the key counts as present, so it gets "got null"
// rather than the missing-key text.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoolArgument,
    ::testing::Values(
        BoolCase{"True", {{"visible", true}}, true},
        BoolCase{"False", {{"visible", false}}, false},
        BoolCase{"Missing", Json::object(), std::unexpected(kPrefix + "missing required key visible")},
        BoolCase{"NoArguments", nullptr, std::unexpected(kPrefix + "missing required key visible")},
        BoolCase{"Null", {{"visible", nullptr}}, std::unexpected(kPrefix + "expected a boolean, got null")},
        BoolCase{"Text", {{"visible", "true"}}, std::unexpected(kPrefix + "expected a boolean, got a string")},
        BoolCase{"Number", {{"visible", 1}}, std::unexpected(kPrefix + "expected a boolean, got a number")},
        BoolCase{"Array", {{"visible", Json::array({true})}},
                 std::unexpected(kPrefix + "expected a boolean, got an array")},
        BoolCase{"Object", {{"visible", Json::object()}},
                 std::unexpected(kPrefix + "expected a boolean, got an object")},
        BoolCase{"OtherKeyCase", {{"Visible", true}}, std::unexpected(kPrefix + "missing required key visible")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Each arg<T> reads the same arguments independently, so one failed conversion does not affect the
// next. The integer -5 also reads as the double -5.0, but 18446744073709551615 does not fit int64
// and 1.5 is not an integer. arg<Json> fails only when the key is absent.
TEST(Arguments, OtherTypes) {
  auto call = call_with({{"s", "text"}, {"i", -5}, {"big", 18446744073709551615ull}, {"f", 1.5}, {"n", nullptr}},
                        "web_auth");
  EXPECT_EQ(call.arg<std::string>("s"), "text");
  EXPECT_EQ(call.arg<std::string>("i"),
            std::unexpected(std::string("invalid args `i` for command `web_auth`: expected a string, got a number")));
  EXPECT_EQ(call.arg<std::int64_t>("i"), -5);
  EXPECT_FALSE(call.arg<std::int64_t>("big"));  // beyond 64-bit signed range
  EXPECT_FALSE(call.arg<std::int64_t>("f"));    // not an integer
  EXPECT_EQ(call.arg<double>("f"), 1.5);
  EXPECT_EQ(call.arg<double>("i"), -5.0);
  EXPECT_EQ(call.arg<Json>("n"), Json(nullptr));  // present, even though null
  EXPECT_FALSE(call.arg<Json>("absent"));
}

// Eight threads each hold a copy of the responder captured by value; even ones resolve and odd
// ones reject. The mutex guards the vector because the callback runs on whichever thread answers.
// Leaving the block destroys the last copy, and still only one answer is recorded, so neither the
// losing calls nor the drop add a second one. Which answer wins is not checked.
TEST(Responder, AnswersExactlyOnceFromAnyThread) {
  std::mutex mu;
  std::vector<Responder::Answer> answers;
  {
    Responder responder([&](Responder::Answer a) {
      std::lock_guard lock(mu);
      answers.push_back(std::move(a));
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([responder, i] {
        if (i % 2 == 0) {
          responder.resolve(i);
        } else {
          responder.reject("no");
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(answers.size(), 1u);
}

// With both copies destroyed and nothing sent, the callback gets this fixed error text once. When
// resolve already answered, destruction adds nothing and the single answer is the resolved null.
TEST(Responder, DroppedUnansweredStillAnswersOnce) {
  std::vector<Responder::Answer> answers;
  {
    Responder responder([&](Responder::Answer a) { answers.push_back(std::move(a)); });
    Responder copy = responder;  // every copy shares the one answer
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::unexpected(std::string("the command ended without an answer")));

  answers.clear();
  {
    Responder responder([&](Responder::Answer a) { answers.push_back(std::move(a)); });
    responder.resolve(nullptr);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Json(nullptr));
}

}  // namespace
}  // namespace tolvane::shell
