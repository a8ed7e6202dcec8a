// The stand-ins around the push plugin: blocks and protocols of the object runtime, the
// Foundation records, the remote registration's honest failure and the opener with the desktop's
// notification settings.
#include <tolvane/macos/appkit.hpp>
#include <tolvane/macos/foundation.hpp>
#include <tolvane/macos/objc.hpp>
#include <tolvane/macos/open.hpp>
#include <tolvane/macos/remote_notifications.hpp>
#include <tolvane/macos/usernotifications.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tolvane::macos;
using namespace std::chrono_literals;

// Block pointers encode as "@?" whatever their parameters, so both block types give the same
// string. After "v@:" (void result, self, selector) each id adds one "@". Example: two ids and a
// block give "v@:" + "@@" + "@?". The Block wrapper counts every call made through it.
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
  // Protocols are added while the class pair is still unregistered; registration follows once the
  // class is complete.
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "ProtocolTestClass", 0);
  ASSERT_NE(cls, nullptr);
  Protocol* delegate = objc_getProtocol("UNUserNotificationCenterDelegate");
  EXPECT_TRUE(class_addProtocol(cls, delegate));
  // Adding a protocol the class already has is refused, as is a null protocol, so the second add
  // of the delegate protocol returns false.
  EXPECT_FALSE(class_addProtocol(cls, delegate));
  EXPECT_FALSE(class_addProtocol(cls, nullptr));
  objc_registerClassPair(cls);
  EXPECT_TRUE(class_conformsToProtocol(cls, delegate));
  // Conformance is looked up in the protocols added to this class. NSObject was never added, so it
  // is not reported even though the superclass is NSObject.
  EXPECT_FALSE(class_conformsToProtocol(cls, objc_getProtocol("NSObject")));

  NSString text("x");
  NSNumber number(1);
  EXPECT_TRUE(isKindOfClass(&text, NSStringClass()));
  // Kind checks walk the superclass chain, so an NSString is also of kind NSObject. A nil object
  // is of no kind at all.
  EXPECT_TRUE(isKindOfClass(&text, objc_getClass("NSObject")));
  EXPECT_FALSE(isKindOfClass(&number, NSStringClass()));
  EXPECT_FALSE(isKindOfClass(nil, NSStringClass()));

  NSDictionary info;
  info.set("url", std::make_unique<NSString>("https://a.example/"));
  EXPECT_EQ(static_cast<NSString*>(info.objectForKey("url"))->UTF8String(), "https://a.example/");
  // Keys match case-sensitively: "URL" does not find the value stored under "url".
  EXPECT_EQ(info.objectForKey("URL"), nil);
}

// The runtime calls the delegate's method as a plain function with no closure, so the promise it
// fulfils is reached through this pointer. A promise can hold only one value, so the failure
// method must run once per promise.
std::promise<std::pair<std::string, std::thread::id>>* FAILURE = nullptr;
// The parameters follow the "v@:@@" encoding registered below: self, selector, the application and
// the NSError.
void record_failure(id, SEL, id, id error) {
  FAILURE->set_value({static_cast<NSError*>(error)->localizedDescription(), std::this_thread::get_id()});
}

// Registering for remote pushes can only fail here. The test checks that the failure reaches the
// delegate's failure method with NO_REMOTE_PUSH_SERVICE, on a thread other than the caller's, and
// that the request counter rises by exactly one.
TEST(RemoteRegistration, EndsInTheDelegatesFailureMethodOnAnotherThread) {
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "RemoteRegistrationTestDelegate", 0);
  ASSERT_NE(cls, nullptr);
  class_addMethod(cls, sel_registerName("application:didFailToRegisterForRemoteNotificationsWithError:"),
                  reinterpret_cast<IMP>(record_failure), "v@:@@");
  objc_registerClassPair(cls);
  id delegate = init(alloc(cls));
  NSApplication* app = NSApplication::sharedApplication();
  // The shared application outlives this test, so its previous delegate is kept and put back
  // before the test delegate is released.
  id before = app->delegate();
  app->setDelegate(delegate);

  std::promise<std::pair<std::string, std::thread::id>> failure;
  // The pointer is set before the registration call because the failure may arrive on the other
  // thread at any moment after that call.
  FAILURE = &failure;
  const int requests = remote_registration_requests();
  app->registerForRemoteNotifications();
  auto answer = failure.get_future();
  // Bounded at ten seconds so that a callback that never comes fails the test instead of hanging
  // it.
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto [text, thread] = answer.get();
  EXPECT_EQ(text, NO_REMOTE_PUSH_SERVICE);
  EXPECT_NE(thread, std::this_thread::get_id());
  // The counter is read before the call and compared after it, so registrations made by earlier
  // tests do not matter.
  EXPECT_EQ(remote_registration_requests(), requests + 1);
  app->setDelegate(before);
  release(delegate);
}

// Creates a private, uniquely named folder and removes it with all its contents on destruction.
// mkdtemp fills in the "XXXXXX" inside the writable buffer, so that same buffer holds the
// resulting path.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-open-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Writes `text` to a new file and replaces its permissions. The default owner_all makes it
// executable; passing owner read and write only gives a file that cannot be run.
void write_program(const fs::path& program, std::string_view text, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(program.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its permissions change.
  std::ofstream(program) << text;
  fs::permissions(program, perms);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  // Reads the whole file into a string. The extra parentheses keep the declaration from being
  // parsed as a function. A file that cannot be opened yields an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits until `file` exists (a program writes it whole, by a rename), with one generous deadline.
bool wait_for_file(const fs::path& file) {
  // Polls every 10 ms and gives up after 60 s, returning false.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether process `pid` is gone, zombie state included (a zombie keeps its /proc entry).
bool wait_until_gone(const std::string& pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Relies on the Linux /proc filesystem; the loop ends as soon as the process's entry is removed.
  while (fs::exists("/proc/" + pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// run_and_wait hands back the program's exit status. The script sleeps before writing its
// arguments, so finding the file right after the call shows the caller waited for the end.
TEST(Opener, RunsTheProgramWithItsArgumentsAndWaits) {
  TempDir dir;
  const fs::path program = dir.path / "opener";
  write_program(program, "#!/bin/sh\nsleep 0.2\nprintf '%s|' \"$#\" \"$@\" > '" + (dir.path / "args").string() +
                             "'\nexit 7\n");
  // Blanks, quotes and shell characters stay one argument: no shell reads it.
  const std::string url = "x-apple.systempreferences:a?id=b c;$(touch x)'\"";
  // The empty string is passed as an argument of its own. The script prints $# and then each
  // argument followed by "|", so it writes "2|" + url + "|" + "" + "|", which is "2|url||".
  auto ran = run_and_wait({program, {url, ""}});
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 7);
  EXPECT_EQ(read_text(dir.path / "args"), "2|" + url + "||");  // written before the program ended
  EXPECT_FALSE(fs::exists(dir.path / "x"));

  auto missing = run_and_wait({dir.path / "missing", {url}});
  ASSERT_FALSE(missing.has_value());
  // Start failures come back as the system's error text: ENOENT for a missing file, EACCES for a
  // file without execute permission.
  EXPECT_EQ(missing.error(), "No such file or directory");
  write_program(dir.path / "plain", "not a program", fs::perms::owner_read | fs::perms::owner_write);
  auto not_executable = run_and_wait({dir.path / "plain", {url}});
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error(), "Permission denied");
}

// Every URL here goes through the configured opener, and a non-zero exit such as 4 still counts as
// success. The third URL extends the settings URL by one letter and still goes to the opener.
TEST(Opener, OtherUrlsGoToTheOpenerWhateverItsExitStatus) {
  TempDir dir;
  const fs::path program = dir.path / "opener";
  write_program(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir.path / "args").string() + "'\nexit 4\n");
  // Without an override the opener is /usr/bin/xdg-open; set_open_program replaces it, and nullopt
  // puts the default back for later tests.
  EXPECT_EQ(open_program(), fs::path("/usr/bin/xdg-open"));
  set_open_program(program);
  for (const std::string url : {"https://example.org/a b", "x-apple.systempreferences:com.apple.Other",
                                "x-apple.systempreferences:com.apple.Notifications-Settings.extensionX"}) {
    EXPECT_TRUE(run_open(url).has_value()) << url;
    // The arguments file is read right after run_open returns, so this also checks that run_open
    // waits for the opener.
    EXPECT_EQ(read_text(dir.path / "args"), url + "\n");  // waited for
  }
  set_open_program(dir.path / "missing");
  EXPECT_EQ(run_open("https://example.org/"), std::unexpected(std::string("No such file or directory")));
  set_open_program(std::nullopt);

  EXPECT_TRUE(is_notification_settings_url(NOTIFICATION_SETTINGS_URL));
  EXPECT_TRUE(is_notification_settings_url(std::string(NOTIFICATION_SETTINGS_URL) + "?id=org.example.x"));
  EXPECT_FALSE(is_notification_settings_url("x-apple.systempreferences:com.apple.Notifications-Settings.extensio"));
  // The settings URL is matched case-sensitively and must be complete; a query such as "?id=..."
  // may follow it.
  EXPECT_FALSE(is_notification_settings_url("X-apple.systempreferences:com.apple.Notifications-Settings.extension"));
}

// Every desktop against what is installed: the program that opens its notification settings,
// with its arguments, or nothing.
TEST(Opener, NotificationSettingsOfEachDesktop) {
  // The desktops string is a colon-separated list. Installed names become empty executable scripts
  // in one bin folder. An expected value of nullopt means no command at all.
  struct Case {
    std::string desktops;
    std::vector<std::string> installed;
    std::optional<std::vector<std::string>> expected;  // the program's name, then its arguments
  };
  using Run = std::vector<std::string>;
  // With every program installed, a case shows which program a desktop prefers when there is a
  // choice. For KDE that is systemsettings over systemsettings5.
  const std::vector<std::string> every = {"gnome-control-center",         "systemsettings",
                                          "systemsettings5",              "xfce4-notifyd-config",
                                          "cinnamon-settings",            "mate-notification-properties",
                                          "lxqt-config-notificationd"};
  // Worked example: "KDE:GNOME" with everything installed picks systemsettings. With only
  // gnome-control-center installed it falls through to GNOME. Empty entries as in "::GNOME:" are
  // skipped, "xfce" matches like "XFCE", and unknown or unlisted desktops give nothing.
  const Case cases[] = {
      {"GNOME", every, Run{"gnome-control-center", "notifications"}},
      {"ubuntu:GNOME", {"gnome-control-center"}, Run{"gnome-control-center", "notifications"}},
      {"Budgie:GNOME", {"gnome-control-center"}, Run{"gnome-control-center", "notifications"}},
      {"GNOME", {}, std::nullopt},
      {"GNOME", {"systemsettings", "xfce4-notifyd-config"}, std::nullopt},
      {"KDE", every, Run{"systemsettings", "kcm_notifications"}},
      {"KDE", {"systemsettings5"}, Run{"systemsettings5", "kcm_notifications"}},
      {"KDE", {"gnome-control-center"}, std::nullopt},
      {"XFCE", every, Run{"xfce4-notifyd-config"}},
      {"xfce", {"xfce4-notifyd-config"}, Run{"xfce4-notifyd-config"}},
      {"XFCE", {}, std::nullopt},
      {"X-Cinnamon", every, Run{"cinnamon-settings", "notifications"}},
      {"MATE", every, Run{"mate-notification-properties"}},
      {"LXQt", every, Run{"lxqt-config-notificationd"}},
      // The most specific desktop first; the next one when its program is missing.
      {"KDE:GNOME", every, Run{"systemsettings", "kcm_notifications"}},
      {"KDE:GNOME", {"gnome-control-center"}, Run{"gnome-control-center", "notifications"}},
      {"::GNOME:", {"gnome-control-center"}, Run{"gnome-control-center", "notifications"}},
      {"", every, std::nullopt},
      {"X-Generic", every, std::nullopt},
      {"GNOME-Flashback", every, std::nullopt},
      {"Unity", every, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // Each case gets a fresh folder, so programs installed for one case cannot satisfy the next.
    // That folder's bin is the whole search path.
    for (const auto& name : c.installed) write_program(dir.path / "bin" / name, "#!/bin/sh\n");
    std::optional<Command> expected;
    if (c.expected) {
      // The expected command runs the program found in bin, followed by the remaining names as its
      // arguments.
      expected = Command{dir.path / "bin" / c.expected->front(), {c.expected->begin() + 1, c.expected->end()}};
    }
    EXPECT_EQ(notification_settings_command(c.desktops, (dir.path / "bin").string()), expected)
        << c.desktops << " with " << c.installed.size() << " programs";
  }
}

// Which folder of PATH a settings program is taken from.
TEST(Opener, NotificationSettingsProgramFromThePath) {
  // The search path is read left to right and the first usable program wins. Entries that cannot
  // supply an executable file are passed over; so are empty and relative entries, even when the
  // relative one holds a usable program.
  TempDir dir;
  const std::string name = "gnome-control-center";
  write_program(dir.path / "first" / name, "#!/bin/sh\n");
  write_program(dir.path / "second" / name, "#!/bin/sh\n");
  write_program(dir.path / "plain" / name, "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir.path / "folder" / name);
  // The relative form of the first folder is taken from the current directory, and asserted not
  // absolute, so that the relative entry really is relative.
  const std::string relative = fs::relative(dir.path / "first", fs::current_path()).string();
  ASSERT_FALSE(relative.starts_with('/'));
  // Reduces the GNOME command to the program it would run, or nullopt when none is found.
  const auto found = [&](const std::string& path) -> std::optional<fs::path> {
    auto command = notification_settings_command("GNOME", path);
    if (!command) return std::nullopt;
    return command->program;
  };
  const std::string first = (dir.path / "first").string(), second = (dir.path / "second").string();
  EXPECT_EQ(found(first + ":" + second), dir.path / "first" / name);
  EXPECT_EQ(found(second + ":" + first), dir.path / "second" / name);
  // Not executable, a folder, a folder that does not exist, empty and relative entries: passed over.
  EXPECT_EQ(found((dir.path / "plain").string() + ":" + (dir.path / "folder").string() + ":" +
                  (dir.path / "missing").string() + "::" + relative + ":" + second),
            dir.path / "second" / name);
  EXPECT_EQ(found(relative), std::nullopt);
  EXPECT_EQ(found(""), std::nullopt);
}

// A started program is not waited for; once it ends it is reaped, and leaves no zombie behind.
TEST(Opener, StartDoesNotWaitAndReapsTheProgram) {
  TempDir dir;
  const fs::path program = dir.path / "settings";
  const fs::path fifo = dir.path / "release";
  // Reading a FIFO blocks until a writer opens it, so the script stays alive until the test writes
  // to it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // It reports its process id and its arguments, then runs until the test releases it.
  write_program(program, "#!/bin/sh\nprintf '%s\\n' $$ \"$@\" > '" + (dir.path / "ran.tmp").string() + "'\nmv '" +
                             (dir.path / "ran.tmp").string() + "' '" + (dir.path / "ran").string() +
                             "'\nread line < '" + fifo.string() + "'\nexit 3\n");
  // start runs on another thread, and the result must arrive within 60 s while the program is
  // still blocked on the FIFO; a start that waited for the program's end would fail here.
  auto started = std::async(std::launch::async, [&] { return start({program, {"notifications"}}); });
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "start waited for the program's end";
  ASSERT_TRUE(started.get().has_value());
  ASSERT_TRUE(wait_for_file(dir.path / "ran"));
  // The script writes its process id ($$) first, then its arguments one per line, into a temporary
  // file that it renames into place, so the file is read only once complete.
  std::istringstream ran(read_text(dir.path / "ran"));
  std::string pid, argument;
  std::getline(ran, pid);
  std::getline(ran, argument);
  EXPECT_EQ(argument, "notifications");
  EXPECT_TRUE(fs::exists("/proc/" + pid));  // still running
  // Opening the FIFO for writing releases the script's read; it then exits with 3, and nothing in
  // the test waits for it.
  std::ofstream(fifo) << "go\n";
  EXPECT_TRUE(wait_until_gone(pid)) << "process " << pid << " was not reaped";

  EXPECT_EQ(start({dir.path / "missing", {}}), std::unexpected(std::string("No such file or directory")));
  // A program whose interpreter is missing cannot be started either; that is known at its start.
  write_program(dir.path / "broken", "#!/nonexistent/interpreter\n");
  // The missing interpreter is reported by start itself with the same ENOENT text as a missing
  // program.
  EXPECT_EQ(start({dir.path / "broken", {}}), std::unexpected(std::string("No such file or directory")));
}

}  // namespace
