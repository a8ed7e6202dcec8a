/*
 * Wires the push plugin to the platform. setup stores two hooks once (navigation and hand-off to
 * the main thread) and asks the main thread to run install. install defines the notification
 * delegate class and adds the token methods to the application delegate's class. A "register" call
 * leaves its sender in PENDING; the authorisation request, then the token or error callbacks, end
 * in finish, which takes that sender and sends. A click runs did_receive, which passes an allowed
 * URL through NAVIGATE to navigate_main on the main thread.
 */
#include "macos.hpp"

#include "lib.hpp"

#include <tolvane/build_settings.hpp>
#include <tolvane/macos/appkit.hpp>
#include <tolvane/macos/foundation.hpp>
#include <tolvane/macos/open.hpp>
#include <tolvane/macos/pthread.hpp>
#include <tolvane/navigation.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace tolvane_push::macos {

using namespace tolvane::macos;
namespace nav = tolvane_navigation;

namespace {

// The class can be defined only once per process, because a second objc_allocateClassPair with the
// same name returns null and the code aborts.
std::once_flag DELEGATE_CLASS_DEFINED;

// Stores `value` in an empty cell; a cell that holds a function keeps it.
template <class F>
void set_once(std::atomic<const F*>& cell, F value) {
  // The value is allocated before the swap: if another call already filled the cell, the new copy
  // is deleted and the stored one stays for the life of the process.
  auto* made = new F(std::move(value));
  const F* none = nullptr;
  if (!cell.compare_exchange_strong(none, made)) delete made;
}

void define_delegate_class() {
  // Null here means some code already registered a class with this name.
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), DELEGATE_CLASS, 0);
  if (cls == nullptr) {
    std::fprintf(stderr, "Objective-C-Klasse %s existiert bereits\n", DELEGATE_CLASS);
    std::abort();
  }
  // A protocol the runtime does not know is skipped, not treated as an error.
  for (const char* name : {"NSObject", "UNUserNotificationCenterDelegate"}) {
    if (Protocol* protocol = objc_getProtocol(name)) class_addProtocol(cls, protocol);
  }
  class_addMethod(cls, sel_registerName(WILL_PRESENT), reinterpret_cast<IMP>(will_present),
                  type_encoding<void, id, id, PresentationHandler*>().c_str());
  class_addMethod(cls, sel_registerName(DID_RECEIVE), reinterpret_cast<IMP>(did_receive),
                  type_encoding<void, id, id, ResponseHandler*>().c_str());
  objc_registerClassPair(cls);
}

// Before setup has stored ON_MAIN, or outside a bundle, the task is dropped without running.
void hand_to_main(Task task) {
  if (const OnMain* on_main = ON_MAIN.load()) (*on_main)(std::move(task));
}

}  // namespace

bool is_bundled() { return NSBundle::mainBundle().bundleIdentifier().has_value(); }

std::optional<std::string> bundle_identifier() { return NSBundle::mainBundle().bundleIdentifier(); }

std::string bundle_path() { return NSBundle::mainBundle().bundlePath(); }

void setup(const shell::App& app) {
  // Outside a bundle NAVIGATE, ON_MAIN and DELEGATE stay empty, so clicks navigate nothing and
  // later main-thread hand-offs are dropped.
  if (!is_bundled()) return;
  set_once(NAVIGATE, Navigate([app](std::string url) {
             (void)app.run_on_main_thread([app, url = std::move(url)] { navigate_main(app, url); });
           }));
  set_once(ON_MAIN, OnMain([app](Task task) { (void)app.run_on_main_thread(std::move(task)); }));
  hand_to_main([] {
    // When the thread is not the main one, nothing is installed, and later grants find DELEGATE
    // nil.
    if (pthread_main_np() == 1) install();
  });
}

void install() {
  std::call_once(DELEGATE_CLASS_DEFINED, define_delegate_class);
  // A second install would replace the stored delegate without releasing the first.
  DELEGATE.exchange(init(alloc(objc_getClass(DELEGATE_CLASS))));

  UNUserNotificationCenter::currentNotificationCenter()->getNotificationSettingsWithCompletionHandler(
      [](UNNotificationSettings* settings) {
        // A null settings object counts as not determined. Only authorised or provisional sets the
        // delegate here; ephemeral does not, although status_text reports it as "granted".
        const long status = settings ? settings->authorizationStatus() : UNAuthorizationStatusNotDetermined;
        if (status == UNAuthorizationStatusAuthorized || status == UNAuthorizationStatusProvisional) {
          hand_to_main(set_center_delegate);
        }
      });

  NSApplication* app = NSApplication::sharedApplication();
  id delegate = app->delegate();
  if (delegate == nil) return;
  Class cls = object_getClass(delegate);
  const std::pair<const char*, IMP> methods[] = {
      {DID_REGISTER, reinterpret_cast<IMP>(did_register)},
      {DID_FAIL, reinterpret_cast<IMP>(did_fail)},
  };
  for (const auto& [name, imp] : methods) {
    SEL sel = sel_registerName(name);
    // An existing method is kept, so the delegate's own method gets the token, finish is never
    // called, and the register call ends by its time limit.
    if (class_getInstanceMethod(cls, sel) == nullptr) class_addMethod(cls, sel, imp, TOKEN_METHOD_TYPES);
  }
  // AppKit reads the delegate's methods when the delegate is set.
  app->setDelegate(nil);
  app->setDelegate(delegate);
}

void set_center_delegate() {
  id delegate = DELEGATE.load();
  if (delegate == nil) return;
  UNUserNotificationCenter* centre = UNUserNotificationCenter::currentNotificationCenter();
  centre->setDelegate(delegate);
  auto open =
      UNNotificationAction::actionWithIdentifier(ACTION_OPEN, "\u00d6ffnen", UNNotificationActionOptionForeground);
  auto later = UNNotificationAction::actionWithIdentifier(ACTION_LATER, "Sp\u00e4ter", UNNotificationActionOptionNone);
  auto category = UNNotificationCategory::categoryWithIdentifier(CATEGORY, {std::move(open), std::move(later)}, {},
                                                                 UNNotificationCategoryOptionNone);
  // The list is replaced as a whole, so repeated calls still leave one category.
  centre->setNotificationCategories({std::move(category)});
}

shell::oneshot::Receiver<RegistrationResult> begin_register() {
  auto [sender, receiver] = shell::oneshot::channel<RegistrationResult>();
  ResultSender replaced;
  {
    std::lock_guard lock(PENDING.mutex);
    replaced = std::exchange(PENDING.sender, std::move(sender));
  }
  replaced = ResultSender{};  // the older call ends with "timeout", outside the lock
  // The request starts only after the new sender is in place, so an answer that arrives
  // immediately still finds a waiter.
  request_authorization();
  return std::move(receiver);
}

void request_authorization() {
  UNUserNotificationCenter::currentNotificationCenter()->requestAuthorizationWithOptions(
      AUTHORIZATION_OPTIONS, [](bool granted, NSError*) {
        if (!granted) {
          // A refusal ends the call at once, without a remote registration.
          finish(std::unexpected(std::string("denied")));
          return;
        }
        hand_to_main([] {
          set_center_delegate();
          // Off the main thread nothing registers, and the call waits for its time limit.
          if (pthread_main_np() == 1) NSApplication::sharedApplication()->registerForRemoteNotifications();
        });
      });
}

void query_status(shell::oneshot::Sender<std::string> sender) {
  struct Slot {
    std::mutex mutex;
    shell::oneshot::Sender<std::string> sender;
  };
  // The shared slot keeps the sender alive inside the completion handler; taking it under the
  // mutex means only the first invocation sends.
  auto slot = std::make_shared<Slot>();
  slot->sender = std::move(sender);
  UNUserNotificationCenter::currentNotificationCenter()->getNotificationSettingsWithCompletionHandler(
      [slot](UNNotificationSettings* settings) {
        const std::string text =
            status_text(settings ? settings->authorizationStatus() : UNAuthorizationStatusNotDetermined);
        shell::oneshot::Sender<std::string> taken;
        {
          std::lock_guard lock(slot->mutex);
          taken = std::move(slot->sender);
        }
        if (taken) (void)taken.send(text);
      });
}

// With an empty slot the result is dropped. After a timeout the ended call's sender is still
// stored, so the first late result only empties the slot.
void finish(RegistrationResult result) {
  ResultSender taken;
  {
    std::lock_guard lock(PENDING.mutex);
    taken = std::exchange(PENDING.sender, ResultSender{});
  }
  if (taken) (void)taken.send(std::move(result));
}

// For example, 1 gives "denied", 2, 3 and 4 give "granted", and 0, 5 or -1 give "notDetermined".
std::string status_text(long status) {
  switch (status) {
    case UNAuthorizationStatusDenied:
      return "denied";
    case UNAuthorizationStatusAuthorized:
    case UNAuthorizationStatusProvisional:
    case UNAuthorizationStatusEphemeral:
      return "granted";
    default:
      return "notDetermined";
  }
}

void did_register(id, SEL, id, id token) {
  const auto* data = dynamic_cast<const NSData*>(token);
  // A token that is not NSData becomes an empty span, which still finishes as a success with token
  // text "".
  finish(token_hex(data ? std::span<const std::uint8_t>(data->bytes()) : std::span<const std::uint8_t>()));
}

void did_fail(id, SEL, id, id error) {
  const auto* e = dynamic_cast<const NSError*>(error);
  // An error object that is not an NSError finishes with an empty error text.
  finish(std::unexpected(e ? e->localizedDescription() : std::string()));
}

void will_present(id, SEL, id, id, PresentationHandler* handler) {
  if (handler != nullptr) (*handler)(PRESENTATION_OPTIONS);
}

void did_receive(id, SEL, id, id response, ResponseHandler* handler) {
  const auto* r = dynamic_cast<const UNNotificationResponse*>(response);
  if (r != nullptr) {
    const std::string& action = r->actionIdentifier();
    // Only OPEN or the default click navigates; LATER, a dismissal or a differently cased "open"
    // only completes.
    if (action == ACTION_OPEN || action == UNNotificationDefaultActionIdentifier) {
      const UNNotification* notification = r->notification();
      const UNNotificationRequest* request = notification ? notification->request() : nullptr;
      const UNNotificationContent* content = request ? request->content() : nullptr;
      const NSDictionary* info = content ? content->userInfo() : nullptr;
      id value = info ? info->objectForKey("url") : nil;
      // The URL must be an NSString and must pass is_allowed_push_url, and NAVIGATE must be set.
      // The handler below runs exactly once in every case.
      if (value != nil && isKindOfClass(value, NSStringClass())) {
        const std::string& url = static_cast<const NSString*>(value)->UTF8String();
        const Navigate* navigate = NAVIGATE.load();
        if (tolvane_navigation::is_allowed_push_url(url) && navigate != nullptr) (*navigate)(url);
      }
    }
  }
  if (handler != nullptr) (*handler)();
}

void navigate_main(const shell::App& app, const std::string& url) {
  const auto path = nav::push_url_to_app_path(url);
  const auto script = path ? nav::app_page_script(*path) : std::nullopt;
  const auto window = app.get_webview_window("main");
  // If the URL yields no path or script, or there is no "main" window, nothing happens, not even
  // show.
  if (!script || !window) return;
  // Only the web app's own page gets the path as a script; another page in "main" could read it.
  const auto page = window->url();
  if (page && nav::is_web_app_page(page->href())) {
    (void)window->eval(*script);
  } else if (const auto target = nav::web_app_url(*path)) {
    if (const auto parsed = tolvane::url::parse(*target)) (void)window->load_url(*parsed);
  }
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

std::string settings_url(std::string_view identifier) {
  // The identifier is appended as given, without escaping.
  return std::string(NOTIFICATION_SETTINGS_URL) + "?id=" + std::string(identifier);
}

std::expected<void, std::string> open_settings() {
  const std::string identifier =
      NSBundle::mainBundle().bundleIdentifier().value_or(std::string(tolvane::settings::APP_IDENTIFIER));
  return run_open(settings_url(identifier));
}

}  // namespace tolvane_push::macos
