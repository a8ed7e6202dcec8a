// The stand-ins around the push plugin: blocks and protocols of the object runtime, the
// Foundation records, the remote registration's honest failure and the opener.
#include <tolvane/macos/appkit.hpp>
#include <tolvane/macos/foundation.hpp>
#include <tolvane/macos/objc.hpp>
#include <tolvane/macos/open.hpp>
#include <tolvane/macos/remote_notifications.hpp>
#include <tolvane/macos/usernotifications.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace tolvane::macos;
using namespace std::chrono_literals;

TEST(ObjectRuntimeExtras, BlocksProtocolsAndKinds) {
  EXPECT_EQ((type_encoding<void, id, id, Block<unsigned long>*>()), "v@:@@@?");
  EXPECT_EQ((type_encoding<void, id, id, Block<>*>()), "v@:@@@?");
  EXPECT_EQ((type_encoding<void, id, id>()), "v@:@@");

  Block<int> block([](int) {});
  block(1);
  block(2);
  EXPECT_EQ(block.calls(), 2);

  ASSERT_NE(objc_getProtocol("NSObject"), nullptr);
  ASSERT_NE(objc_getProtocol("UNUserNotificationCenterDelegate"), nullptr);
  EXPECT_EQ(objc_getProtocol("NSNoSuchProtocol"), nullptr);
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "ProtocolTestClass", 0);
  ASSERT_NE(cls, nullptr);
  Protocol* delegate = objc_getProtocol("UNUserNotificationCenterDelegate");
  EXPECT_TRUE(class_addProtocol(cls, delegate));
  EXPECT_FALSE(class_addProtocol(cls, delegate));
  EXPECT_FALSE(class_addProtocol(cls, nullptr));
  objc_registerClassPair(cls);
  EXPECT_TRUE(class_conformsToProtocol(cls, delegate));
  EXPECT_FALSE(class_conformsToProtocol(cls, objc_getProtocol("NSObject")));

  NSString text("x");
  NSNumber number(1);
  EXPECT_TRUE(isKindOfClass(&text, NSStringClass()));
  EXPECT_TRUE(isKindOfClass(&text, objc_getClass("NSObject")));
  EXPECT_FALSE(isKindOfClass(&number, NSStringClass()));
  EXPECT_FALSE(isKindOfClass(nil, NSStringClass()));

  NSDictionary info;
  info.set("url", std::make_unique<NSString>("https://a.example/"));
  EXPECT_EQ(static_cast<NSString*>(info.objectForKey("url"))->UTF8String(), "https://a.example/");
  EXPECT_EQ(info.objectForKey("URL"), nil);
}

std::promise<std::pair<std::string, std::thread::id>>* FAILURE = nullptr;
void record_failure(id, SEL, id, id error) {
  FAILURE->set_value({static_cast<NSError*>(error)->localizedDescription(), std::this_thread::get_id()});
}

TEST(RemoteRegistration, EndsInTheDelegatesFailureMethodOnAnotherThread) {
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "RemoteRegistrationTestDelegate", 0);
  ASSERT_NE(cls, nullptr);
  class_addMethod(cls, sel_registerName("application:didFailToRegisterForRemoteNotificationsWithError:"),
                  reinterpret_cast<IMP>(record_failure), "v@:@@");
  objc_registerClassPair(cls);
  id delegate = init(alloc(cls));
  NSApplication* app = NSApplication::sharedApplication();
  id before = app->delegate();
  app->setDelegate(delegate);

  std::promise<std::pair<std::string, std::thread::id>> failure;
  FAILURE = &failure;
  const int requests = remote_registration_requests();
  app->registerForRemoteNotifications();
  auto answer = failure.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto [text, thread] = answer.get();
  EXPECT_EQ(text, NO_REMOTE_PUSH_SERVICE);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(remote_registration_requests(), requests + 1);
  app->setDelegate(before);
  release(delegate);
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-open-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Opener, RunsTheProgramWithTheOneArgumentAndWaits) {
  TempDir dir;
  const fs::path program = dir.path / "opener";
  std::ofstream(program) << "#!/bin/sh\nsleep 0.2\nprintf '%s|' \"$#\" \"$@\" > '" << (dir.path / "args").string()
                         << "'\nexit 7\n";
  fs::permissions(program, fs::perms::owner_all);
  // Blanks, quotes and shell characters stay one argument: no shell reads it.
  const std::string url = "x-apple.systempreferences:a?id=b c;$(touch x)'\"";
  auto ran = run_and_wait(program, url);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 7);
  std::ifstream in(dir.path / "args");  // written before the program ended
  std::string args((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(args, "1|" + url + "|");
  EXPECT_FALSE(fs::exists(dir.path / "x"));

  auto missing = run_and_wait(dir.path / "missing", url);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  std::ofstream(dir.path / "plain") << "not a program";
  auto not_executable = run_and_wait(dir.path / "plain", url);
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error(), "Permission denied");

  EXPECT_EQ(open_program(), fs::path("/usr/bin/xdg-open"));
  set_open_program(program);
  EXPECT_EQ(open_program(), program);
  set_open_program(std::nullopt);
}

}  // namespace
