/*
 * Implements a user notification centre over the desktop's notification service on the D-Bus
 * session bus. All bus traffic and every delegate callback run on one detached centre thread,
 * which drains a task queue and iterates its own GLib main context. Public calls post tasks to
 * that thread and answer through completion handlers or futures. present asks the delegate's
 * willPresent method for options; if they include a visible one, it sends Notify with the matching
 * category's actions and records the returned id. ActionInvoked signals for recorded ids become
 * responses to the delegate. Authorization and settings answer from a script when one is set,
 * otherwise from whether the service replies.
 */
#include <tolvane/macos/usernotifications.hpp>

#include "centre_thread.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tolvane::macos {

namespace {

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
// Each synchronous bus call blocks the centre thread for at most this long.
constexpr int CALL_TIMEOUT_MS = 5000;
// Shown notifications whose clicks are still awaited; the oldest are forgotten beyond this.
constexpr std::size_t MAX_SHOWN = 256;
// What the service may send back in an action key; longer keys are none of ours.
constexpr std::size_t MAX_ACTION_KEY = 256;

// ------------------------------------------------------------------ the centre's thread

// Tasks travel in a queue of our own under a standard lock (so that thread checkers see the
// hand-over); GLib only wakes the thread's main context, where the bus's replies and signals are
// dispatched, to run them.
struct CentreThread {
  // The context is created in the member initialiser, before the constructor body starts the
  // thread that uses it.
  GMainContext* context = g_main_context_new();
  std::mutex mu;
  std::deque<std::function<void()>> tasks;  // guarded by mu
  CentreThread() {
    std::thread([this] {
      // Making the context the thread default means a GDBus connection opened on this thread
      // dispatches its signals here.
      g_main_context_push_thread_default(context);
      for (;;) {  // never ends: the thread lives as long as the process
        // Queued tasks are drained before each blocking iteration. The wakeup in
        // post_to_centre_thread makes that iteration return, so a newly posted task runs on the
        // next round.
        run_queued();
        g_main_context_iteration(context, TRUE);
      }
    }).detach();
  }
  void run_queued() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu);
        if (tasks.empty()) return;
        // The task is taken out under the lock but run after the lock is released. A task can
        // therefore post further tasks without deadlock, and those run in the same drain.
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

CentreThread& centre_thread() {
  // Never destroyed, because the detached thread keeps using it for the life of the process.
  static auto* made = new CentreThread();
  return *made;
}

// ------------------------------------------------------------------ state (centre's thread only)

struct Shown {
  std::shared_ptr<UNNotificationRequest> request;
  std::vector<std::string> actions;  // identifiers of the category's actions
};

// This state is touched only on the centre thread, so it has no lock.
struct Bus {
  GDBusConnection* connection = nullptr;
  // Keyed by the service's notification id. The map is ordered, so begin() is the lowest id, which
  // show evicts when the map is full.
  std::map<std::uint32_t, Shown> shown;
};

Bus& bus() {
  static auto* made = new Bus();
  return *made;
}

std::mutex script_mutex;
std::optional<AuthorizationScript> script;  // guarded by script_mutex
std::atomic<int> requests{0};
// Completions of settings queries that never complete: kept, as the platform keeps them.
using SettingsCompletion = std::function<void(UNNotificationSettings*)>;
// Never freed, so parked completions stay alive and are never called.
auto* parked = new std::vector<SettingsCompletion>();

std::optional<AuthorizationScript> current_script() {
  std::lock_guard lock(script_mutex);
  return script;
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
               gpointer);

// The session bus connection, made when first needed and again after it closed.
GDBusConnection* connection(std::string& error) {
  // An open connection is reused. A closed one is released, and every shown record is dropped
  // before reconnecting.
  Bus& b = bus();
  if (b.connection != nullptr && !g_dbus_connection_is_closed(b.connection)) return b.connection;
  if (b.connection != nullptr) {
    g_object_unref(b.connection);
    b.connection = nullptr;
    b.shown.clear();
  }
  GError* gerror = nullptr;
  // Only the session bus address is looked up here. The connection below is a separate one opened
  // to that address, with flags that authenticate as a client and register on the message bus.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
  if (address == nullptr) {
    error = gerror ? gerror->message : "no session bus";
    g_clear_error(&gerror);
    return nullptr;
  }
  // A connection of our own: closing it never ends the process.
  b.connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror);
  g_free(address);
  if (b.connection == nullptr) {
    error = gerror ? gerror->message : "no session bus";
    g_clear_error(&gerror);
    return nullptr;
  }
  // Only the service's own signals; clicks on notifications of other programs never match an id of ours.
  g_dbus_connection_signal_subscribe(b.connection, SERVICE, SERVICE, nullptr, PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_signal, nullptr, nullptr);
  // The subscription follows the thread-default context at the time it is made, so on_signal runs
  // on the centre thread.
  return b.connection;
}

// Calls the service; the reply, or nullptr with `error` set.
GVariant* call(const char* method, GVariant* parameters, const GVariantType* reply, std::string& error) {
  // A failed connection leaves its reason in error.
  GDBusConnection* c = connection(error);
  if (c == nullptr) {
    // Sinking and then unreffing frees a floating parameters value that would otherwise leak when
    // no call is made.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  GError* gerror = nullptr;
  // Blocks until a reply arrives or CALL_TIMEOUT_MS runs out. A reply of a type other than the one
  // expected is also an error.
  GVariant* out = g_dbus_connection_call_sync(c, SERVICE, PATH, SERVICE, method, parameters, reply,
                                              G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &gerror);
  if (out == nullptr) {
    error = gerror ? gerror->message : "no answer";
    g_clear_error(&gerror);
  }
  return out;
}

// Whether the notification service answers; `error` says why not.
bool service_reachable(std::string& error) {
  GVariant* info = call("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"), error);
  if (info == nullptr) return false;
  g_variant_unref(info);
  return true;
}

std::string unreachable_text(const std::string& why) {
  // The reason is appended to a fixed prefix; this text becomes the description of the NSError for
  // a denied request.
  return "Der Mitteilungsdienst des Desktops ist nicht erreichbar: " + why;
}

id centre_delegate();

void deliver_response(const std::shared_ptr<UNNotificationRequest>& request, std::string action,
                      ResponseOutcome& outcome) {
  id delegate = centre_delegate();
  // If there is no delegate or it lacks this method, outcome is left unchanged, so delivered stays
  // false.
  SEL sel = sel_registerName("userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:");
  if (delegate == nil || class_getInstanceMethod(object_getClass(delegate), sel) == nullptr) return;
  UNNotificationResponse response(request, std::move(action));
  // handler.calls() is read right after the delegate returns, so it counts only completions made
  // by then.
  ResponseHandler handler({});
  msg_send<void>(delegate, sel, static_cast<id>(UNUserNotificationCenter::currentNotificationCenter()),
                 static_cast<id>(&response), &handler);
  outcome.delivered = true;
  outcome.completions = handler.calls();
}

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* parameters,
               gpointer) {
  Bus& b = bus();
  guint32 id = 0;
  // A closed notification is forgotten whatever the reason, so any later click on its id is
  // ignored.
  if (g_strcmp0(name, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    b.shown.erase(id);
    return;
  }
  if (g_strcmp0(name, "ActionInvoked") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  const gchar* key = nullptr;
  // &s borrows the string from parameters, so key is valid only while parameters lives.
  g_variant_get(parameters, "(u&s)", &id, &key);
  auto found = b.shown.find(id);
  if (found == b.shown.end() || key == nullptr) return;
  const std::string_view action(key);
  std::string identifier;
  // "default" is the key of the body click, which show always offers first.
  if (action == "default") {
    identifier = std::string(UNNotificationDefaultActionIdentifier);
  } else if (action.size() <= MAX_ACTION_KEY && std::find(found->second.actions.begin(), found->second.actions.end(),
                                                          action) != found->second.actions.end()) {
    // This is reached only for a key no longer than MAX_ACTION_KEY that names an action offered
    // for this notification; any other key is dropped.
    identifier = std::string(action);
  } else {
    return;
  }
  // The request is copied so that it outlives any change to the shown map during delivery.
  auto request = found->second.request;
  ResponseOutcome ignored;
  deliver_response(request, std::move(identifier), ignored);
}

// The body as the service reads it: a service that renders markup in bodies gets the text escaped,
// so that a message is shown as written.
std::string body_for_service(const std::string& body) {
  std::string ignored;
  // If the capabilities query fails, the body is sent unescaped.
  GVariant* caps = call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), ignored);
  if (caps == nullptr) return body;
  GVariant* list = g_variant_get_child_value(caps, 0);
  bool markup = false;
  const gchar** names = g_variant_get_strv(list, nullptr);
  for (const gchar** n = names; n != nullptr && *n != nullptr; ++n)
    markup = markup || g_strcmp0(*n, "body-markup") == 0;
  g_free(names);
  g_variant_unref(list);
  g_variant_unref(caps);
  if (!markup) return body;
  gchar* escaped = g_markup_escape_text(body.c_str(), -1);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// Shows the notification; the service's id, or an error text.
std::optional<std::uint32_t> show(const std::shared_ptr<UNNotificationRequest>& request, unsigned long options,
                                  const std::vector<UNNotificationCategory>& categories, std::string& error) {
  const UNNotificationContent* content = request->content();
  const std::string body = body_for_service(content ? content->body() : std::string());
  Shown record{request, {}};
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are sent as flat identifier and label pairs. Example: a category with one action
  // "reply" titled "Reply" gives ["default", "", "reply", "Reply"].
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "");
  for (const auto& category : categories) {
    // Every category whose identifier matches the content's contributes its actions, so a
    // duplicate identifier adds its actions twice.
    if (content == nullptr || category.identifier != content->categoryIdentifier()) continue;
    for (const auto& action : category.actions) {
      g_variant_builder_add(&actions, "s", action.identifier.c_str());
      g_variant_builder_add(&actions, "s", action.title.c_str());
      record.actions.push_back(action.identifier);
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The sound option only adds a sound-name hint; it does not by itself make anything appear.
  if ((options & UNNotificationPresentationOptionSound) != 0) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
  }
  const char* app_name = g_get_application_name();
  // A replaces_id of 0 asks for a new notification, and an expire_timeout of -1 leaves the timing
  // to the service. g_variant_new ends both builders.
  GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name ? app_name : "", 0u, "",
                                       content ? content->title().c_str() : "", body.c_str(), &actions, &hints, -1);
  // call consumes parameters whether or not the bus can be reached.
  GVariant* reply = call("Notify", parameters, G_VARIANT_TYPE("(u)"), error);
  if (reply == nullptr) return std::nullopt;
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  Bus& b = bus();
  // The lowest id is evicted, which is the oldest only as long as the service's ids keep rising.
  if (b.shown.size() >= MAX_SHOWN) b.shown.erase(b.shown.begin());
  // If the service reuses an id, the new record replaces the old one.
  b.shown.insert_or_assign(id, std::move(record));
  return id;
}

}  // namespace

namespace detail {
// Called from any thread. Tasks run one at a time in posting order on the centre thread.
void post_to_centre_thread(std::function<void()> task) {
  CentreThread& thread = centre_thread();
  {
    std::lock_guard lock(thread.mu);
    thread.tasks.push_back(std::move(task));
  }
  // Makes a waiting iteration return, or the next one not wait.
  g_main_context_wakeup(thread.context);
}
}  // namespace detail

// ------------------------------------------------------------------ records

UNNotificationAction UNNotificationAction::actionWithIdentifier(std::string identifier, std::string title,
                                                                unsigned long options) {
  return UNNotificationAction{std::move(identifier), std::move(title), options};
}

UNNotificationCategory UNNotificationCategory::categoryWithIdentifier(std::string identifier,
                                                                      std::vector<UNNotificationAction> actions,
                                                                      std::vector<std::string> intentIdentifiers,
                                                                      unsigned long options) {
  return UNNotificationCategory{std::move(identifier), std::move(actions), std::move(intentIdentifiers), options};
}

UNNotificationContent::UNNotificationContent(std::string title, std::string body, std::string categoryIdentifier,
                                             std::unique_ptr<NSDictionary> userInfo)
    : objc_object(platform_class("UNNotificationContent")),
      title_(std::move(title)),
      body_(std::move(body)),
      category_(std::move(categoryIdentifier)),
      user_info_(userInfo ? std::move(userInfo) : std::make_unique<NSDictionary>()) {}

UNNotificationRequest::UNNotificationRequest(std::string identifier, std::unique_ptr<UNNotificationContent> content)
    : objc_object(platform_class("UNNotificationRequest")),
      identifier_(std::move(identifier)),
      content_(std::move(content)) {}

UNNotification::UNNotification(std::shared_ptr<UNNotificationRequest> request)
    : objc_object(platform_class("UNNotification")), request_(std::move(request)) {}

UNNotificationResponse::UNNotificationResponse(std::shared_ptr<UNNotificationRequest> request,
                                               std::string actionIdentifier)
    : objc_object(platform_class("UNNotificationResponse")),
      notification_(std::make_unique<UNNotification>(std::move(request))),
      action_(std::move(actionIdentifier)) {}

UNNotificationSettings::UNNotificationSettings(long status)
    : objc_object(platform_class("UNNotificationSettings")), status_(status) {}

// ------------------------------------------------------------------ the centre

struct UNUserNotificationCenter::State {
  // Atomic, so the delegate can be set from any thread while the centre thread reads it.
  std::atomic<id> delegate{nil};
  mutable std::mutex mu;
  std::vector<UNNotificationCategory> categories;  // guarded by mu
};

namespace {
id centre_delegate() { return UNUserNotificationCenter::currentNotificationCenter()->delegate(); }
}  // namespace

UNUserNotificationCenter::UNUserNotificationCenter()
    : objc_object(platform_class("UNUserNotificationCenter")), state_(std::make_shared<State>()) {}

UNUserNotificationCenter* UNUserNotificationCenter::currentNotificationCenter() {
  static auto* centre = new UNUserNotificationCenter();
  return centre;
}

id UNUserNotificationCenter::delegate() const { return state_->delegate.load(); }

void UNUserNotificationCenter::setDelegate(id delegate) { state_->delegate.store(delegate); }

void UNUserNotificationCenter::requestAuthorizationWithOptions(unsigned long,
                                                               std::function<void(bool, NSError*)> completionHandler) {
  ++requests;
  // Each call counts once on the calling thread; the answer comes later on the centre thread.
  detail::post_to_centre_thread([completion = std::move(completionHandler)] {
    bool granted = false;
    std::string why;
    if (auto scripted = current_script()) {
      granted = scripted->granted;
      // With a script set, the service is never contacted, and a denial carries this fixed text.
      why = "abgelehnt";
    } else {
      granted = service_reachable(why);
      // Without a script, permission is granted exactly when GetServerInformation answers.
      why = unreachable_text(why);
    }
    // The null check comes after the work, so the service is queried even when no handler was
    // given.
    if (!completion) return;
    if (granted) {
      completion(true, nullptr);
    } else {
      NSError error("UNErrorDomain", 1, why);
      completion(false, &error);
    }
  });
}

void UNUserNotificationCenter::getNotificationSettingsWithCompletionHandler(
    std::function<void(UNNotificationSettings*)> completionHandler) {
  detail::post_to_centre_thread([completion = std::move(completionHandler)] {
    long status = UNAuthorizationStatusDenied;
    if (auto scripted = current_script()) {
      if (!scripted->status) {
        // The completion is kept but never called.
        parked->push_back(completion);  // this query never completes
        return;
      }
      status = *scripted->status;
    } else {
      std::string ignored;
      // Without a script, the status is only Authorized or Denied, depending on whether the
      // service answers.
      status = service_reachable(ignored) ? UNAuthorizationStatusAuthorized : UNAuthorizationStatusDenied;
    }
    UNNotificationSettings settings(status);
    if (completion) completion(&settings);
  });
}

void UNUserNotificationCenter::setNotificationCategories(std::vector<UNNotificationCategory> categories) {
  std::lock_guard lock(state_->mu);
  state_->categories = std::move(categories);
}

std::vector<UNNotificationCategory> UNUserNotificationCenter::notificationCategories() const {
  std::lock_guard lock(state_->mu);
  return state_->categories;
}

// ------------------------------------------------------------------ the platform's part

void script_authorization(std::optional<AuthorizationScript> next) {
  std::lock_guard lock(script_mutex);
  script = std::move(next);
}

int authorization_requests() { return requests.load(); }

std::future<PresentOutcome> present(std::shared_ptr<UNNotificationRequest> request) {
  auto promise = std::make_shared<std::promise<PresentOutcome>>();
  auto future = promise->get_future();
  // The promise sits in a shared_ptr because std::function needs a copyable callable and
  // std::promise cannot be copied.
  detail::post_to_centre_thread([promise, request = std::move(request)] {
    PresentOutcome outcome;
    auto* centre = UNUserNotificationCenter::currentNotificationCenter();
    id delegate = centre->delegate();
    SEL sel = sel_registerName("userNotificationCenter:willPresentNotification:withCompletionHandler:");
    // With no request, or no delegate implementing willPresent, options stay empty and nothing is
    // shown.
    if (request && delegate != nil && class_getInstanceMethod(object_getClass(delegate), sel) != nullptr) {
      UNNotification notification(request);
      std::optional<unsigned long> chosen;
      PresentationHandler handler([&chosen](unsigned long options) {
        // Only the first completion call chooses the options. Later calls still count in
        // handler.calls() but change nothing.
        if (!chosen) chosen = options;
      });
      msg_send<void>(delegate, sel, static_cast<id>(centre), static_cast<id>(&notification), &handler);
      outcome.asked_delegate = true;
      outcome.options = chosen;
      outcome.completions = handler.calls();
    }
    constexpr unsigned long visible = UNNotificationPresentationOptionAlert | UNNotificationPresentationOptionList |
                                      UNNotificationPresentationOptionBanner;
    // Example: Sound alone is not visible, so nothing is shown; Banner with Sound is shown with a
    // sound hint.
    if (outcome.options && (*outcome.options & visible) != 0) {
      std::string error;
      // The categories are copied under the centre's lock at the moment of presenting.
      outcome.shown = show(request, *outcome.options, centre->notificationCategories(), error);
      if (!outcome.shown) outcome.error = error;
    }
    promise->set_value(std::move(outcome));
  });
  return future;
}

std::future<ResponseOutcome> respond(std::shared_ptr<UNNotificationRequest> request, std::string actionIdentifier) {
  auto promise = std::make_shared<std::promise<ResponseOutcome>>();
  auto future = promise->get_future();
  detail::post_to_centre_thread([promise, request = std::move(request), action = std::move(actionIdentifier)] {
    ResponseOutcome outcome;
    deliver_response(request, action, outcome);
    // The future completes after the delegate returns, with delivered false when no delegate takes
    // responses.
    promise->set_value(outcome);
  });
  return future;
}

std::future<void> on_centre_thread(std::function<void()> task) {
  auto promise = std::make_shared<std::promise<void>>();
  auto future = promise->get_future();
  detail::post_to_centre_thread([promise, task = std::move(task)] {
    // An empty task still completes the future. Because the queue runs in order, the future also
    // means that every earlier posted task has finished.
    if (task) task();
    promise->set_value();
  });
  return future;
}

}  // namespace tolvane::macos
