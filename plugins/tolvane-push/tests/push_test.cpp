// The push plugin on the headless shell with the platform stand-ins: the three commands and
// their answers, the registration record, the provisioning profile, the start-up of the platform
// side and the clicks on notifications.
//
// The platform side is set up once per process and never torn down, so every case that builds
// an application runs in a process of its own (a death test that ends with status 0 when all its
// checks held; failed checks are printed by the child).
#include "tolvane-push/src/lib.hpp"
#include "tolvane-push/src/macos.hpp"

#include <tolvane/build_settings.hpp>
#include <tolvane/config.hpp>
#include <tolvane/macos/appkit.hpp>
#include <tolvane/macos/foundation.hpp>
#include <tolvane/macos/objc.hpp>
#include <tolvane/macos/open.hpp>
#include <tolvane/macos/pthread.hpp>
#include <tolvane/macos/remote_notifications.hpp>
#include <tolvane/macos/usernotifications.hpp>
#include <tolvane/navigation.hpp>
#include <tolvane/shell/headless/harness.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace shell = tolvane::shell;
namespace headless = tolvane::shell::headless;
namespace settings = tolvane::settings;
namespace push = tolvane_push;
namespace pm = tolvane_push::macos;
using namespace tolvane::macos;
using Answer = shell::Responder::Answer;
using namespace std::chrono_literals;

constexpr const char* BUNDLE_ID = "org.example.tolvane.push-test";

Answer error(std::string text) { return Answer(std::unexpected(std::move(text))); }
bool ready(const std::future<Answer>& answer) { return answer.wait_for(0s) == std::future_status::ready; }

// Whether a register call's sender sits in PENDING (read under its lock, as the plugin does).
bool slot_filled() {
  std::lock_guard lock(pm::PENDING.mutex);
  return static_cast<bool>(pm::PENDING.sender);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tolvane-push-XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made ? fs::path(made) : fs::path();
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An installed application under `root`: PREFIX/bin/tolvane with its desktop entry.
fs::path installed_layout(const fs::path& root, std::string_view identifier = BUNDLE_ID) {
  const fs::path prefix = root / "prefix";
  write(prefix / "bin" / "tolvane", "");
  write(prefix / "share" / "applications" / "tolvane.desktop",
        "[Desktop Entry]\nType=Application\nName=Tolvane\nExec=tolvane\nX-Tolvane-Identifier=" +
            std::string(identifier) + "\n");
  return prefix;
}

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The desktop's notification settings program `name`, installed in `dir`/bin, which goes first
// on PATH, on a desktop `desktop` (nullopt: XDG_CURRENT_DESKTOP unset). It records its arguments,
// one a line, in `dir`/settings-ran (whole, by a rename) and exits with `status`.
void desktop_with_settings(const fs::path& dir, std::optional<std::string> desktop, std::string_view name,
                           int status = 0) {
  const fs::path program = dir / "bin" / name;
  const std::string ran = (dir / "settings-ran").string();
  write(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + ran + ".tmp'\n" +
                     "mv '" + ran + ".tmp' '" + ran + "'\nexit " + std::to_string(status) + "\n");
  fs::permissions(program, fs::perms::owner_all);
  if (desktop) {
    setenv("XDG_CURRENT_DESKTOP", desktop->c_str(), 1);
  } else {
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  const char* path = std::getenv("PATH");
  setenv("PATH", ((dir / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

// The arguments the settings program got, once it has run (one generous deadline).
std::optional<std::vector<std::string>> settings_ran(const fs::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(dir / "settings-ran")) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return lines(dir / "settings-ran");
}

// Runs `body` in a process of its own; its failed checks go to standard error, which the
// parent shows.
// TOLVANE_PUSH_TEST_IN_PROCESS=1 runs it in the test's process instead, to debug one case.
void in_own_process(const std::function<void()>& body) {
  if (std::getenv("TOLVANE_PUSH_TEST_IN_PROCESS") != nullptr) {
    body();
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          ::testing::ScopedFakeTestPartResultReporter intercept(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          body();
        }
        int failed = 0;
        for (int i = 0; i < results.size(); ++i) {
          const auto& r = results.GetTestPartResult(i);
          if (!r.failed()) continue;
          ++failed;
          std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
        }
        std::fflush(stderr);
        std::_Exit(failed == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct Options {
  bool bundled = true;
  AuthorizationScript authorization{UNAuthorizationStatusNotDetermined, true};
  bool main_visible = true;
  bool main_thread_known = true;  // false: pthread_main_np answers 0 everywhere
};

// The application with the push plugin and a window "main" on the web app.
struct App {
  fs::path root = temp_dir();
  fs::path prefix;
  std::unique_ptr<headless::Harness> h;

  explicit App(const Options& options) {
    // No notification service: nothing this test does shows on the desktop.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvane-test-bus", 1);
    script_authorization(options.authorization);
    if (options.bundled) {
      prefix = installed_layout(root);
      set_main_executable(prefix / "bin" / "tolvane");
    } else {
      write(root / "build" / "src" / "tolvane_app", "");
      set_main_executable(root / "build" / "src" / "tolvane_app");
    }
    shell::Builder builder;
    builder.plugin(push::init());
    const bool visible = options.main_visible;
    const bool known = options.main_thread_known;
    if (!known) set_main_thread_query([] { return false; });
    builder.setup([visible, known](shell::App& app) -> shell::Result<void> {
      // As the application's setup step does: from here on the event loop's thread is the main one.
      if (known) set_main_thread_query([app] { return app.is_main_thread(); });
      auto url = tolvane::url::parse("https://" + std::string(settings::APP_HOST) + "/chat");
      auto window = shell::WindowBuilder(app, "main", *url).visible(visible).build();
      if (!window) return std::unexpected(window.error());
      return {};
    });
    auto setup = tolvane_config::build_shell_setup(tolvane_config::make_asset_table());
    EXPECT_TRUE(setup.has_value());
    auto started = headless::Harness::start(std::move(builder), std::move(*setup));
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
    if (started) h = std::move(*started);
    settle();
  }

  // Waits until the centre's thread, the runtime and the main loop are all quiet.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      on_centre_thread({}).wait();
      h->settle();
    }
  }

  // The call is still open one second before `limit` (manual time) and answers "timeout" at it.
  void expect_timeout_at(std::future<Answer>& answer, std::chrono::seconds limit) {
    h->advance(limit - 1s);
    settle();
    EXPECT_FALSE(ready(answer));
    h->advance(1s);
    settle();
    ASSERT_TRUE(ready(answer));
    EXPECT_EQ(answer.get(), error("timeout"));
  }

  std::future<Answer> call(std::string command) {
    auto answer = h->ipc("main", headless::remote_origin("https://" + std::string(settings::APP_HOST) + "/chat"),
                         "plugin:tolvane-push|" + command, shell::Json::object());
    settle();
    return answer;
  }
};

std::shared_ptr<UNNotificationRequest> notification(std::unique_ptr<objc_object> url) {
  auto info = std::make_unique<NSDictionary>();
  if (url) info->set("url", std::move(url));
  return std::make_shared<UNNotificationRequest>(
      "n1", std::make_unique<UNNotificationContent>("Neue Nachricht", "Hallo", pm::CATEGORY, std::move(info)));
}
std::shared_ptr<UNNotificationRequest> notification(std::string url) {
  return notification(std::make_unique<NSString>(std::move(url)));
}

std::string app_url(std::string_view rest) { return "https://" + std::string(settings::APP_HOST) + std::string(rest); }

// ---------------------------------------------------------------- pure functions

TEST(PushRecord, RegistrationJsonIsCompactInFixedKeyOrder) {
  EXPECT_EQ(push::registration_json({"00ab10", "macos", "sandbox", "org.example.x"}).dump(),
            R"({"token":"00ab10","platform":"macos","environment":"sandbox","bundleId":"org.example.x"})");
  EXPECT_EQ(push::registration_json({"", "macos", "production", ""}).dump(),
            R"({"token":"","platform":"macos","environment":"production","bundleId":""})");
  // A bundle identifier is the platform's text: it is escaped, never spliced in raw.
  EXPECT_EQ(push::registration_json({"ff", "macos", "production", "a\"b\\c"}).dump(),
            R"({"token":"ff","platform":"macos","environment":"production","bundleId":"a\"b\\c"})");
}

TEST(PushRecord, TokenHex) {
  const std::uint8_t three[] = {0, 171, 16};
  EXPECT_EQ(push::token_hex(three), "00ab10");
  EXPECT_EQ(push::token_hex({}), "");
  const std::uint8_t edges[] = {0xff, 0x0f, 0xf0, 0x01};
  EXPECT_EQ(push::token_hex(edges), "ff0ff001");
}

TEST(PushRecord, ApsEnvironmentFromProfile) {
  struct Case {
    std::string profile;
    std::optional<std::string> expected;
  };
  const std::string key = "<key>aps-environment</key>";
  const Case cases[] = {
      {key + "<string>development</string>", "sandbox"},
      {key + "\n\t<string>production</string>", "production"},
      {key + "<string> production</string>", std::nullopt},
      {key + "<string>development\n</string>", std::nullopt},
      {key + "<string>Production</string>", std::nullopt},
      {key + "<string>staging</string>", std::nullopt},
      {"<key>other</key><string>production</string>", std::nullopt},
      {key + "<string>production", std::nullopt},
      {key, std::nullopt},
      // A value that is no string, then another key's string: that later string counts.
      {key + "<true/><key>team</key><string>development</string>", "sandbox"},
      // Only the first key counts.
      {key + "<string>staging</string>" + key + "<string>production</string>", std::nullopt},
      // The signed container's binary parts around the property list do not matter.
      {std::string("\x30\x82\xff\xfe\xc3", 5) + key + "<string>production</string>\x80\xff", "production"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(push::aps_environment_from_profile(bytes_of(c.profile)), c.expected) << c.profile;
  }
}

TEST(PushRecord, StatusTextOfEveryAuthorisationStatus) {
  const std::pair<long, const char*> table[] = {{0, "notDetermined"}, {1, "denied"},  {2, "granted"},
                                                {3, "granted"},       {4, "granted"}, {5, "notDetermined"},
                                                {-1, "notDetermined"}};
  for (const auto& [status, text] : table) EXPECT_EQ(pm::status_text(status), text) << status;
}

TEST(PushRecord, BundleRuleOfTheInstalledApplication) {
  const fs::path root = temp_dir();
  const fs::path prefix = installed_layout(root);
  auto installed = NSBundle::bundleOfExecutable(prefix / "bin" / "tolvane");
  EXPECT_EQ(installed.bundleIdentifier(), std::optional<std::string>(BUNDLE_ID));
  EXPECT_EQ(installed.bundlePath(), prefix.string());
  // The launcher's application, installed below the prefix's libexec, is in the same bundle.
  EXPECT_EQ(NSBundle::bundleOfExecutable(prefix / "libexec" / "tolvane_app").bundleIdentifier(),
            std::optional<std::string>(BUNDLE_ID));

  write(root / "build" / "src" / "tolvane_app", "");
  auto build_tree = NSBundle::bundleOfExecutable(root / "build" / "src" / "tolvane_app");
  EXPECT_EQ(build_tree.bundleIdentifier(), std::nullopt);
  EXPECT_EQ(build_tree.bundlePath(), (root / "build" / "src").string());

  // A program elsewhere in the prefix is not the application.
  EXPECT_EQ(NSBundle::bundleOfExecutable(prefix / "share" / "tolvane").bundleIdentifier(), std::nullopt);

  // Read anew: an entry without the key has no identifier; an empty value is still one.
  set_main_executable(prefix / "bin" / "tolvane");
  EXPECT_TRUE(pm::is_bundled());
  write(prefix / "share" / "applications" / "tolvane.desktop", "[Desktop Entry]\nName=Tolvane\n");
  EXPECT_FALSE(pm::is_bundled());
  write(prefix / "share" / "applications" / "tolvane.desktop", "[Desktop Entry]\nX-Tolvane-Identifier=\n");
  EXPECT_TRUE(pm::is_bundled());
  EXPECT_EQ(pm::bundle_identifier(), std::optional<std::string>(""));
  // An entry far too big for a desktop entry is not read.
  write(prefix / "share" / "applications" / "tolvane.desktop",
        "[Desktop Entry]\nX-Tolvane-Identifier=x\nComment=" + std::string(70000, 'a') + "\n");
  EXPECT_FALSE(pm::is_bundled());
  set_main_executable(std::nullopt);
  fs::remove_all(root);
}

TEST(PushRecord, EnvironmentReadsTheProfileOfTheBundleAnew) {
  const fs::path root = temp_dir();
  const fs::path prefix = installed_layout(root);
  set_main_executable(prefix / "bin" / "tolvane");
  const fs::path profile = prefix / "Contents" / "embedded.provisionprofile";
  EXPECT_EQ(push::environment(), "production");  // missing
  write(profile, "<key>aps-environment</key><string>development</string>");
  EXPECT_EQ(push::environment(), "sandbox");
  write(profile, "<key>aps-environment</key><string>nonsense</string>");
  EXPECT_EQ(push::environment(), "production");
  // The whole profile is read, however long: here the key sits behind 5 MiB of signed container.
  std::string padding(5 * 1024 * 1024, '\xff');
  for (std::size_t i = 0; i < padding.size(); i += 7) padding[i] = 'a';
  write(profile, padding + "<key>aps-environment</key><string>development</string>");
  EXPECT_EQ(push::environment(), "sandbox");
  fs::remove(profile);
  fs::create_directories(profile);  // unreadable as a file
  EXPECT_EQ(push::environment(), "production");
  set_main_executable(std::nullopt);
  fs::remove_all(root);
}

// ---------------------------------------------------------------- outside a bundle

TEST(PushCommands, OutsideABundleOnlyOpenSettingsWorks) {
  in_own_process([] {
    const fs::path dir = temp_dir();
    desktop_with_settings(dir, "GNOME", "gnome-control-center");
    App app({.bundled = false});
    // A waiter left in the slot stays untouched.
    auto [sender, receiver] = shell::oneshot::channel<pm::RegistrationResult>();
    {
      std::lock_guard lock(pm::PENDING.mutex);
      pm::PENDING.sender = std::move(sender);
    }

    EXPECT_EQ(app.call("register").get(), error("unsupported"));
    EXPECT_EQ(app.call("status").get(), error("unsupported"));
    EXPECT_EQ(authorization_requests(), 0);
    EXPECT_TRUE(slot_filled());
    EXPECT_EQ(pm::NAVIGATE.load(), nullptr);
    EXPECT_EQ(pm::ON_MAIN.load(), nullptr);
    EXPECT_EQ(pm::DELEGATE.load(), nil);
    EXPECT_EQ(objc_getClass(pm::DELEGATE_CLASS), nullptr);
    id delegate = NSApplication::sharedApplication()->delegate();
    EXPECT_EQ(class_getInstanceMethod(object_getClass(delegate), sel_registerName(pm::DID_REGISTER)), nullptr);

    // open_settings still opens the desktop's notification settings.
    EXPECT_EQ(app.call("open_settings").get(), Answer(shell::Json(nullptr)));
    EXPECT_EQ(settings_ran(dir), std::vector<std::string>{"notifications"});
  });
}

// The desktop's own notification settings stand in for the settings URL: their program is
// started (its exit status does not matter), or the answer says why nothing opens.
TEST(PushCommands, OpenSettingsOpensTheDesktopsNotificationSettings) {
  struct Case {
    std::optional<std::string> desktop;
    std::string program;
    int status;
    Answer answer;
    std::optional<std::vector<std::string>> ran;
  };
  const Answer null(shell::Json(nullptr));
  const std::string none(NO_NOTIFICATION_SETTINGS);
  const Case cases[] = {
      {"ubuntu:GNOME", "gnome-control-center", 3, null, std::vector<std::string>{"notifications"}},
      {"KDE", "systemsettings", 0, null, std::vector<std::string>{"kcm_notifications"}},
      {"XFCE", "xfce4-notifyd-config", 1, null, std::vector<std::string>{}},
      {"X-Generic", "gnome-control-center", 0, error(none), std::nullopt},
      {std::nullopt, "gnome-control-center", 0, error(none), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desktop.value_or("(unset)"));
    in_own_process([&c] {
      const fs::path dir = temp_dir();
      desktop_with_settings(dir, c.desktop, c.program, c.status);
      App app({});
      EXPECT_EQ(app.call("open_settings").get(), c.answer);
      if (c.ran) {
        EXPECT_EQ(settings_ran(dir), c.ran);
      } else {
        EXPECT_FALSE(fs::exists(dir / "settings-ran"));
      }
    });
  }
}

TEST(PushCommands, OpenSettingsAnswersTheSystemErrorWhenItsProgramCannotStart) {
  in_own_process([] {
    const fs::path dir = temp_dir();
    desktop_with_settings(dir, "GNOME", "gnome-control-center");
    write(dir / "bin" / "gnome-control-center", "#!/nonexistent/interpreter\n");
    App app({});
    EXPECT_EQ(app.call("open_settings").get(), error("No such file or directory"));
    // Other names are left to the shell's own answer.
    EXPECT_FALSE(app.call("Open_Settings").get().has_value());
  });
}

// ---------------------------------------------------------------- start-up

TEST(PushStartup, AuthorisedOrProvisionalAtStartSetsTheCentresDelegateAndCategory) {
  for (long status : {0L, 1L, 2L, 3L, 4L, 9L}) {
    SCOPED_TRACE(status);
    in_own_process([status] {
      App app({.authorization = {status, false}});
      id delegate = pm::DELEGATE.load();
      ASSERT_NE(delegate, nil);
      Class cls = objc_getClass(pm::DELEGATE_CLASS);
      EXPECT_EQ(object_getClass(delegate), cls);
      EXPECT_EQ(class_getSuperclass(cls), objc_getClass("NSObject"));
      std::vector<std::string> protocols;
      for (Protocol* p : class_copyProtocolList(cls)) protocols.push_back(protocol_getName(p));
      EXPECT_EQ(protocols, (std::vector<std::string>{"NSObject", "UNUserNotificationCenterDelegate"}));
      EXPECT_EQ(method_getTypeEncoding(class_getInstanceMethod(cls, sel_registerName(pm::WILL_PRESENT))), "v@:@@@?");
      EXPECT_EQ(method_getTypeEncoding(class_getInstanceMethod(cls, sel_registerName(pm::DID_RECEIVE))), "v@:@@@?");

      auto* centre = UNUserNotificationCenter::currentNotificationCenter();
      const bool set = status == 2 || status == 3;
      EXPECT_EQ(centre->delegate(), set ? delegate : nil);
      EXPECT_EQ(centre->notificationCategories().size(), set ? 1u : 0u);

      // The token methods are on the application delegate's class, which was set again.
      NSApplication* application = NSApplication::sharedApplication();
      Class app_class = object_getClass(application->delegate());
      for (const char* sel : {pm::DID_REGISTER, pm::DID_FAIL}) {
        EXPECT_EQ(method_getTypeEncoding(class_getInstanceMethod(app_class, sel_registerName(sel))), "v@:@@") << sel;
      }
      EXPECT_EQ(application->delegateHistory(), (std::vector<id>{nil, application->delegate()}));
    });
  }
}

TEST(PushStartup, OffTheMainThreadTheInstallStepDoesNothing) {
  in_own_process([] {
    App app({.authorization = {UNAuthorizationStatusAuthorized, true}, .main_thread_known = false});
    EXPECT_NE(pm::NAVIGATE.load(), nullptr);
    EXPECT_NE(pm::ON_MAIN.load(), nullptr);
    EXPECT_EQ(pm::DELEGATE.load(), nil);
    EXPECT_EQ(objc_getClass(pm::DELEGATE_CLASS), nullptr);
    EXPECT_TRUE(NSApplication::sharedApplication()->delegateHistory().empty());
    // A grant then sets nothing either: there is no delegate, and no registration off the main thread.
    auto answer = app.call("register");
    EXPECT_EQ(UNUserNotificationCenter::currentNotificationCenter()->delegate(), nil);
    EXPECT_EQ(remote_registration_requests(), 0);
    EXPECT_FALSE(ready(answer));
  });
}

int OWN_CALLS = 0;
void own_did_register(id, SEL, id, id) { ++OWN_CALLS; }

TEST(PushStartup, AnExistingTokenMethodIsKeptAndTheDelegateStillSetAgain) {
  in_own_process([] {
    NSApplication* application = NSApplication::sharedApplication();
    id delegate = application->delegate();
    Class app_class = object_getClass(delegate);
    SEL did_register = sel_registerName(pm::DID_REGISTER);
    ASSERT_TRUE(class_addMethod(app_class, did_register, reinterpret_cast<IMP>(own_did_register), "v@:@@"));

    App app({});
    EXPECT_EQ(method_getImplementation(class_getInstanceMethod(app_class, did_register)),
              reinterpret_cast<IMP>(own_did_register));
    EXPECT_EQ(method_getImplementation(class_getInstanceMethod(app_class, sel_registerName(pm::DID_FAIL))),
              reinterpret_cast<IMP>(pm::did_fail));
    EXPECT_EQ(application->delegateHistory(), (std::vector<id>{nil, delegate}));

    // The platform's token reaches the delegate's own method, not the plugin.
    script_remote_registration(RemoteRegistrationScript{RemoteRegistrationScript::Ending::Token, {1, 2}, {}});
    auto answer = app.call("register");
    EXPECT_EQ(OWN_CALLS, 1);
    EXPECT_FALSE(ready(answer));
  });
}

TEST(PushStartup, WithoutAnApplicationDelegateNothingIsAdded) {
  in_own_process([] {
    NSApplication* application = NSApplication::sharedApplication();
    application->setDelegate(nil);
    App app({});
    EXPECT_NE(pm::DELEGATE.load(), nil);
    EXPECT_EQ(application->delegateHistory(), std::vector<id>{nil});
    // A register call then ends by its own time limit.
    auto answer = app.call("register");
    app.h->advance(push::REGISTER_TIMEOUT);
    app.settle();
    EXPECT_EQ(answer.get(), error("timeout"));
  });
}

TEST(PushStartup, CategoriesSetTwiceLeaveExactlyOne) {
  in_own_process([] {
    App app({.authorization = {UNAuthorizationStatusAuthorized, true}});
    ASSERT_TRUE(app.h->on_main([] { pm::set_center_delegate(); }));
    ASSERT_TRUE(app.h->on_main([] { pm::set_center_delegate(); }));
    const auto categories = UNUserNotificationCenter::currentNotificationCenter()->notificationCategories();
    ASSERT_EQ(categories.size(), 1u);
    EXPECT_EQ(categories[0], UNNotificationCategory::categoryWithIdentifier(
                                 "TOLVANE_MESSAGE",
                                 {UNNotificationAction::actionWithIdentifier("OPEN", "\u00d6ffnen", 4),
                                  UNNotificationAction::actionWithIdentifier("LATER", "Sp\u00e4ter", 0)},
                                 {}, 0));
    EXPECT_EQ(UNUserNotificationCenter::currentNotificationCenter()->delegate(), pm::DELEGATE.load());
  });
}

// ---------------------------------------------------------------- register

TEST(PushRegister, AGrantedRegistrationAnswersTheRecordWithTheToken) {
  in_own_process([] {
    App app({});
    write(app.prefix / "Contents" / "embedded.provisionprofile",
          "<key>aps-environment</key><string>development</string>");
    script_remote_registration(RemoteRegistrationScript{RemoteRegistrationScript::Ending::Token, {0, 171, 16}, {}});
    auto answer = app.call("register");
    ASSERT_TRUE(ready(answer));
    // The answer's JSON form as the page gets it: the record's keys in their order, compact.
    auto registration = answer.get();
    ASSERT_TRUE(registration) << registration.error();
    EXPECT_EQ(registration->dump(), R"({"token":"00ab10","platform":"macos","environment":"sandbox","bundleId":")" +
                                        std::string(BUNDLE_ID) + "\"}");
    EXPECT_EQ(remote_registration_requests(), 1);
    // The grant set the centre's delegate and category (they were not set at start).
    EXPECT_EQ(UNUserNotificationCenter::currentNotificationCenter()->delegate(), pm::DELEGATE.load());
    EXPECT_EQ(UNUserNotificationCenter::currentNotificationCenter()->notificationCategories().size(), 1u);
    EXPECT_FALSE(slot_filled());
  });
}

TEST(PushRegister, RefusedPermissionAnswersDeniedWithoutRemoteRegistration) {
  in_own_process([] {
    App app({.authorization = {UNAuthorizationStatusDenied, false}});
    EXPECT_EQ(app.call("register").get(), error("denied"));
    EXPECT_EQ(authorization_requests(), 1);
    EXPECT_EQ(remote_registration_requests(), 0);
    EXPECT_EQ(UNUserNotificationCenter::currentNotificationCenter()->delegate(), nil);
  });
}

TEST(PushRegister, LinuxHasNoRemotePushServiceAndSaysSo) {
  in_own_process([] {
    App app({});
    EXPECT_EQ(app.call("register").get(), error(std::string(NO_REMOTE_PUSH_SERVICE)));
    EXPECT_EQ(remote_registration_requests(), 1);
  });
}

TEST(PushRegister, ANewerCallEndsTheOlderOneAndReceivesTheNextResult) {
  in_own_process([] {
    script_remote_registration(RemoteRegistrationScript{RemoteRegistrationScript::Ending::NoAnswer, {}, {}});
    App app({});
    auto first = app.call("register");
    EXPECT_FALSE(ready(first));
    auto second = app.call("register");
    ASSERT_TRUE(ready(first));
    EXPECT_EQ(first.get(), error("timeout"));
    EXPECT_FALSE(ready(second));
    EXPECT_EQ(authorization_requests(), 2);
    // The result of whichever request reaches finish goes to the newest call.
    const std::uint8_t token[] = {0xde, 0xad};
    NSData data(std::vector<std::uint8_t>(std::begin(token), std::end(token)));
    pm::did_register(nil, nullptr, NSApplication::sharedApplication(), &data);
    app.settle();
    ASSERT_TRUE(ready(second));
    const auto answer = second.get();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["token"], "dead");
    // The answer reaches the page with its keys in the record's order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "platform", "environment", "bundleId"}));
  });
}

TEST(PushRegister, SixtySecondsWithoutResultAnswerTimeoutAndALateTokenIsDropped) {
  in_own_process([] {
    script_remote_registration(RemoteRegistrationScript{RemoteRegistrationScript::Ending::NoAnswer, {}, {}});
    App app({});
    auto answer = app.call("register");
    app.expect_timeout_at(answer, push::REGISTER_TIMEOUT);
    // The ended call's sender is still in the slot; a late token goes nowhere and empties it.
    EXPECT_TRUE(slot_filled());
    pm::finish(std::string("late"));
    EXPECT_FALSE(slot_filled());
    pm::finish(std::string("later"));  // with the slot empty: dropped
    // A later call asks again.
    auto again = app.call("register");
    EXPECT_EQ(authorization_requests(), 2);
    pm::finish(std::unexpected(std::string("Registrierung fehlgeschlagen")));
    app.settle();
    EXPECT_EQ(again.get(), error("Registrierung fehlgeschlagen"));
  });
}

// ---------------------------------------------------------------- status

TEST(PushStatus, AnswersTheMappedStatusOfTheCentre) {
  in_own_process([] {
    App app({});
    const std::pair<long, const char*> table[] = {{0, "notDetermined"}, {1, "denied"},  {2, "granted"},
                                                  {3, "granted"},       {4, "granted"}, {42, "notDetermined"}};
    for (const auto& [status, text] : table) {
      script_authorization(AuthorizationScript{status, false});
      EXPECT_EQ(app.call("status").get(), Answer(shell::Json(text))) << status;
    }
    EXPECT_EQ(authorization_requests(), 0);
  });
}

TEST(PushStatus, TenSecondsWithoutSettingsAnswerTimeout) {
  in_own_process([] {
    App app({});
    script_authorization(AuthorizationScript{std::nullopt, false});
    auto answer = app.call("status");
    app.expect_timeout_at(answer, push::STATUS_TIMEOUT);
  });
}

// ---------------------------------------------------------------- notifications

TEST(PushNotifications, AForegroundNotificationIsPresentedAsBannerListAndSound) {
  in_own_process([] {
    App app({.authorization = {UNAuthorizationStatusAuthorized, true}});
    const PresentOutcome outcome = present(notification(app_url("/chat/42"))).get();
    EXPECT_TRUE(outcome.asked_delegate);
    EXPECT_EQ(outcome.options, std::optional<unsigned long>(26));
    EXPECT_EQ(outcome.completions, 1);
  });
}

TEST(PushNotifications, AClickWithAnAllowedUrlNavigatesMainEvenWhileHidden) {
  in_own_process([] {
    App app({.authorization = {UNAuthorizationStatusAuthorized, true}, .main_visible = false});
    const auto path = tolvane_navigation::push_url_to_app_path(app_url("/chat/42?m=7#end"));
    ASSERT_TRUE(path.has_value());
    const auto script = tolvane_navigation::app_page_script(*path);
    ASSERT_TRUE(script.has_value());

    for (std::string action : {std::string(UNNotificationDefaultActionIdentifier), std::string("OPEN")}) {
      SCOPED_TRACE(action);
      ASSERT_TRUE(app.h->on_main([&] {
        (void)app.h->app().get_webview_window("main")->hide();
        (void)app.h->app().get_webview_window("main")->minimize();
      }));
      const auto before = app.h->window("main")->ops.size();
      const ResponseOutcome outcome = respond(notification(app_url("/chat/42?m=7#end")), action).get();
      EXPECT_TRUE(outcome.delivered);
      EXPECT_EQ(outcome.completions, 1);
      app.settle();
      const auto window = app.h->window("main");
      ASSERT_TRUE(window.has_value());
      EXPECT_EQ(window->evals.back(), *script);
      EXPECT_EQ(std::vector<std::string>(window->ops.begin() + static_cast<long>(before), window->ops.end()),
                (std::vector<std::string>{"show", "unminimize", "set_focus"}));
      EXPECT_TRUE(window->visible);
      EXPECT_FALSE(window->minimized);
    }
  });
}

// With another page in "main" the path is not handed to that page: the web app loads it instead.
TEST(PushNotifications, AClickWhileMainShowsAnotherPageLoadsTheWebAppThere) {
  in_own_process([] {
    App app({.authorization = {UNAuthorizationStatusAuthorized, true}});
    const auto other = tolvane::url::parse("https://" + std::string(settings::SANDBOX_HOST) + "/page");
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(app.h->page_load("main", shell::PageLoadKind::Finished, *other).has_value());
    app.settle();
    const auto evals_before = app.h->evals("main").size();
    const ResponseOutcome outcome = respond(notification(app_url("/chat/42")), "OPEN").get();
    EXPECT_EQ(outcome.completions, 1);
    app.settle();
    const auto window = app.h->window("main");
    ASSERT_TRUE(window.has_value());
    for (auto e = window->evals.begin() + static_cast<long>(evals_before); e != window->evals.end(); ++e) {
      EXPECT_FALSE(e->starts_with("if (location.origin")) << *e;
    }
    EXPECT_EQ(window->url.href(), app_url("/chat/42"));
  });
}

TEST(PushNotifications, OtherClicksAndRefusedUrlsOnlyComplete) {
  in_own_process([] {
    App app({.authorization = {UNAuthorizationStatusAuthorized, true}});
    struct Case {
      std::string what;
      std::shared_ptr<UNNotificationRequest> request;
      std::string action;
    };
    const std::string open = "OPEN";
    const Case cases[] = {
        {"LATER", notification(app_url("/chat/1")), "LATER"},
        {"a number", notification(std::make_unique<NSNumber>(42)), open},
        {"another host", notification("https://elsewhere.example/chat/1"), open},
        {"http", notification("http://" + std::string(settings::APP_HOST) + "/chat/1"), open},
        {"no url", notification(std::unique_ptr<objc_object>()), open},
        {"an unknown action", notification(app_url("/chat/1")), "open"},
    };
    const auto evals_before = app.h->evals("main").size();
    const auto ops_before = app.h->window("main")->ops.size();
    for (const auto& c : cases) {
      const ResponseOutcome outcome = respond(c.request, c.action).get();
      EXPECT_TRUE(outcome.delivered) << c.what;
      EXPECT_EQ(outcome.completions, 1) << c.what;
    }
    app.settle();
    EXPECT_EQ(app.h->evals("main").size(), evals_before);
    EXPECT_EQ(app.h->window("main")->ops.size(), ops_before);
  });
}

}  // namespace
