// The notification centre over a real session bus (the test runs under dbus-run-session) with a
// small notification service of the test's own: permission and status follow whether the service
// is there, a presented notification is shown with its category's actions, and the service's
// action signals come back to the centre's delegate off the main thread.
#include <tolvane/macos/foundation.hpp>
#include <tolvane/macos/objc.hpp>
#include <tolvane/macos/usernotifications.hpp>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tolvane::macos;
using namespace std::chrono_literals;

// Introspection data for the notification interface the test service registers. Notify takes an
// app name, the id to replace, an icon, a summary, a body, a flat list of actions, hints and a
// timeout, and returns the notification id.
constexpr const char* INTROSPECTION = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
    </method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/>
    </method>
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// What a single Notify call carried. `sound` is true when the hints held a string "sound-name".
struct Shown {
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  bool sound = false;
};

// The desktop's notification service, on a thread and bus connection of its own.
class Service {
 public:
  // The thread starts run(), and the constructor blocks until run() has either taken the bus name
  // or given up, so owned() is settled once construction returns.
  Service() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return owned_ || failed_; });
  }
  // The quit is queued on the service's own context, so the loop stops on the service thread; join
  // then waits for run() to close the connection.
  ~Service() {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  // Returns a copy under the lock, because on_call appends to the list on the service thread.
  std::vector<Shown> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // A null destination broadcasts the signal. The flush puts it on the bus before returning, so
  // signals leave in the order they are emitted.
  void emit(const char* signal, GVariant* parameters) {
    GError* error = nullptr;
    EXPECT_TRUE(g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", signal, parameters, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  // The service's context is made this thread's default so that the connection's and the
  // registered object's callbacks are dispatched on this thread. The connection is a new one of
  // its own rather than the process's shared bus.
  void run() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    // Without a bus the failure is recorded and failed_ releases the waiting constructor.
    if (connection_ == nullptr) {
      ADD_FAILURE() << "no session bus: " << (error ? error->message : "");
      g_clear_error(&error);
      finish_start(false);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    // Every method call on the object goes to on_call; no property handlers are given.
    static const GDBusInterfaceVTable vtable = {&Service::on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a call arriving as soon as the
    // name is owned finds its handler.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // result stays 0 if the call failed. Only a reply of 1 (primary owner) counts as owning the
    // name.
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    finish_start(result == 1);
    // The loop runs until the destructor quits it; the connection is then closed and released on
    // this same thread.
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_context_pop_thread_default(context_);
  }
  // Sets exactly one of owned_ and failed_, which ends the constructor's wait either way.
  void finish_start(bool owned) {
    std::lock_guard lock(mu_);
    owned_ = owned;
    failed_ = !owned;
    cv_.notify_all();
  }
  // Runs on the service thread. Notify records what it was given and answers with an id.
  // CloseNotification and any other method get an empty reply.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<Service*>(self_ptr);
    const std::string name(method);
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tolvane", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      // The "&s" strings are borrowed from `parameters` and copied into Shown before the call
      // returns. The action iterator and the hints reference must be freed below.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Shown shown{summary, body, {}, false};
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) shown.actions.emplace_back(action);
      g_variant_iter_free(actions);
      GVariant* sound = g_variant_lookup_value(hints, "sound-name", G_VARIANT_TYPE_STRING);
      shown.sound = sound != nullptr;
      if (sound) g_variant_unref(sound);
      g_variant_unref(hints);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mu_);
        self->shown_.push_back(std::move(shown));
        // The id is derived from the list size after the push, under the same lock: the first
        // notification gets 101, the second 102.
        id = static_cast<guint32>(self->shown_.size()) + 100;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<Shown> shown_;
};

// ------------------------------------------------------------------ a delegate of the test's own

struct Received {
  // The action identifier, the "url" from the notification's user info (empty when absent) and the
  // thread the delegate ran on.
  std::string action;
  std::string url;
  std::thread::id thread;
};
std::mutex received_mu;
std::condition_variable received_cv;
std::vector<Received> received;  // guarded by received_mu
// The presentation options will_present answers with. The last step of the click test sets this to
// sound only.
unsigned long present_with = 26;

// Answers the presentation question at once, with present_with.
void will_present(id, SEL, id, id, PresentationHandler* handler) { (*handler)(present_with); }

// Records the response under the lock and notifies waiters after unlocking, then calls the
// completion handler.
void did_receive(id, SEL, id, id response, ResponseHandler* handler) {
  auto* r = static_cast<UNNotificationResponse*>(response);
  id url = r->notification()->request()->content()->userInfo()->objectForKey("url");
  {
    std::lock_guard lock(received_mu);
    received.push_back(
        {r->actionIdentifier(), url ? static_cast<NSString*>(url)->UTF8String() : "", std::this_thread::get_id()});
  }
  received_cv.notify_all();
  (*handler)();
}

// Waits up to 10 s for at least `count` responses and returns a copy of whatever arrived, so
// callers must still check the size.
std::vector<Received> wait_received(std::size_t count) {
  std::unique_lock lock(received_mu);
  received_cv.wait_for(lock, 10s, [&] { return received.size() >= count; });
  return received;
}

// The delegate class is built and instantiated once per process, because a class name can be
// registered only once. The method encodings come from type_encoding, so they match the handler
// types.
id test_delegate() {
  static id made = [] {
    Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "CentreTestDelegate", 0);
    class_addMethod(cls, sel_registerName("userNotificationCenter:willPresentNotification:withCompletionHandler:"),
                    reinterpret_cast<IMP>(will_present), type_encoding<void, id, id, PresentationHandler*>().c_str());
    class_addMethod(cls,
                    sel_registerName("userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:"),
                    reinterpret_cast<IMP>(did_receive), type_encoding<void, id, id, ResponseHandler*>().c_str());
    objc_registerClassPair(cls);
    return init(alloc(cls));
  }();
  return made;
}

// The category identifier matches the category the click test registers. The body holds markup
// characters to show how the body is escaped.
std::shared_ptr<UNNotificationRequest> message(std::string url) {
  auto info = std::make_unique<NSDictionary>();
  info->set("url", std::make_unique<NSString>(std::move(url)));
  return std::make_shared<UNNotificationRequest>(
      "m", std::make_unique<UNNotificationContent>("Neue Nachricht", "Hallo <b>Welt</b> & mehr", "TOLVANE_MESSAGE",
                                                   std::move(info)));
}

struct Authorisation {
  bool granted = false;
  std::string error;
  std::thread::id thread;
};

// Blocks for the authorisation answer for up to 20 s and records which thread delivered it.
Authorisation request() {
  std::promise<Authorisation> done;
  UNUserNotificationCenter::currentNotificationCenter()->requestAuthorizationWithOptions(
      7, [&done](bool granted, NSError* error) {
        done.set_value({granted, error ? error->localizedDescription() : "", std::this_thread::get_id()});
      });
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.get();
}

// Blocks for up to 20 s for the current settings and returns their authorisation status.
long status() {
  std::promise<long> done;
  UNUserNotificationCenter::currentNotificationCenter()->getNotificationSettingsWithCompletionHandler(
      [&done](UNNotificationSettings* settings) { done.set_value(settings->authorizationStatus()); });
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.get();
}

// Runs while no test service owns the notification name. Both the status and the request come back
// refused, the refusal carries a "nicht erreichbar" text, and the answer arrives off the calling
// thread.
TEST(NotificationCentre, WithoutTheServiceNothingIsAuthorised) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  EXPECT_EQ(status(), UNAuthorizationStatusDenied);
  const Authorisation refused = request();
  EXPECT_FALSE(refused.granted);
  EXPECT_NE(refused.error.find("nicht erreichbar"), std::string::npos) << refused.error;
  EXPECT_NE(refused.thread, std::this_thread::get_id());
}

// Once the service owns the name, the centre reports authorisation, shows one notification with
// its category's actions and sound hint, and maps the service's click signals back to the
// delegate.
TEST(NotificationCentre, ShowsNotificationsWithTheirActionsAndReportsClicks) {
  Service service;
  ASSERT_TRUE(service.owned());
  EXPECT_EQ(status(), UNAuthorizationStatusAuthorized);
  const Authorisation granted = request();
  EXPECT_TRUE(granted.granted);
  EXPECT_NE(granted.thread, std::this_thread::get_id());

  auto* centre = UNUserNotificationCenter::currentNotificationCenter();
  centre->setDelegate(test_delegate());
  centre->setNotificationCategories({UNNotificationCategory::categoryWithIdentifier(
      "TOLVANE_MESSAGE",
      {UNNotificationAction::actionWithIdentifier("OPEN", "\u00d6ffnen", UNNotificationActionOptionForeground),
       UNNotificationAction::actionWithIdentifier("LATER", "Sp\u00e4ter", UNNotificationActionOptionNone)},
      {}, UNNotificationCategoryOptionNone)});

  // present must ask the delegate and receive exactly one completion. `shown` holds the service's
  // notification id, and `error` explains its absence.
  const PresentOutcome outcome = present(message("https://app.example/chat/1")).get();
  EXPECT_TRUE(outcome.asked_delegate);
  EXPECT_EQ(outcome.completions, 1);
  ASSERT_TRUE(outcome.shown.has_value()) << outcome.error.value_or("");
  const auto shown = service.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Neue Nachricht");
  // The service renders markup, so the body is escaped: it shows as written.
  EXPECT_EQ(shown[0].body, "Hallo &lt;b&gt;Welt&lt;/b&gt; &amp; mehr");
  // Actions are sent as key and label pairs: "default" with an empty label for clicks on the body,
  // then each category action with its label, in order.
  EXPECT_EQ(shown[0].actions, (std::vector<std::string>{"default", "", "OPEN", "\u00d6ffnen", "LATER", "Sp\u00e4ter"}));
  EXPECT_TRUE(shown[0].sound);

  // The user's clicks: a button, the body, then keys and ids that are none of ours.
  const guint32 id = *outcome.shown;
  // Five signals go out and only three belong to this notification: the unknown key DELETE_ALL and
  // the id that is 1000 off are dropped. The body click "default" arrives as
  // UNNotificationDefaultActionIdentifier.
  service.emit("ActionInvoked", g_variant_new("(us)", id, "OPEN"));
  service.emit("ActionInvoked", g_variant_new("(us)", id, "default"));
  service.emit("ActionInvoked", g_variant_new("(us)", id, "DELETE_ALL"));
  service.emit("ActionInvoked", g_variant_new("(us)", id + 1000, "OPEN"));
  service.emit("ActionInvoked", g_variant_new("(us)", id, "LATER"));
  const auto got = wait_received(3);
  // A call through the centre's thread that is waited for lets work already queued there finish,
  // so a wrongly delivered fourth response would show up in the size check below.
  on_centre_thread({}).get();
  // Held while reading, because the delegate appends from another thread.
  std::lock_guard lock(received_mu);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].action, "OPEN");
  EXPECT_EQ(received[1].action, UNNotificationDefaultActionIdentifier);
  EXPECT_EQ(received[2].action, "LATER");
  for (const auto& r : received) {
    EXPECT_EQ(r.url, "https://app.example/chat/1");
    EXPECT_NE(r.thread, std::this_thread::get_id());
  }

  // A delegate that chooses no visible presentation: nothing is shown.
  present_with = UNNotificationPresentationOptionSound;
  // With sound only and nothing visible chosen, no notification is shown and the service's list
  // stays at one.
  const PresentOutcome quiet = present(message("https://app.example/chat/2")).get();
  EXPECT_FALSE(quiet.shown.has_value());
  EXPECT_EQ(service.shown().size(), 1u);
}

}  // namespace
