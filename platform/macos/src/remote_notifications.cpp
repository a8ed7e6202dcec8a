/*
 * Simulates registration for remote notifications. Each request is counted, and its ending comes
 * from the script set by script_remote_registration; without one it is a failure carrying the
 * NO_REMOTE_PUSH_SERVICE text. The centre thread reports the ending to the application delegate as
 * a device token or an NSError, or reports nothing for a NoAnswer script.
 */
#include <tolvane/macos/appkit.hpp>
#include <tolvane/macos/foundation.hpp>
#include <tolvane/macos/remote_notifications.hpp>

#include "centre_thread.hpp"

#include <atomic>
#include <mutex>

namespace tolvane::macos {

namespace {

std::mutex script_mutex;
std::optional<RemoteRegistrationScript> script;  // guarded by script_mutex
std::atomic<int> requests{0};

void call_delegate(id delegate, id app, const char* selector, id argument) {
  SEL sel = sel_registerName(selector);
  // The delegate is called only if its class or one of its superclasses has the method.
  if (delegate == nil || class_getInstanceMethod(object_getClass(delegate), sel) == nullptr) return;
  msg_send<void>(delegate, sel, app, argument);
}

}  // namespace

void script_remote_registration(std::optional<RemoteRegistrationScript> next) {
  std::lock_guard lock(script_mutex);
  script = std::move(next);
}

int remote_registration_requests() { return requests.load(); }

void NSApplication::registerForRemoteNotifications() {
  ++requests;
  std::optional<RemoteRegistrationScript> scripted;
  {
    std::lock_guard lock(script_mutex);
    // The script is copied under the lock, so a change to it during this call does not affect this
    // request.
    scripted = script;
  }
  RemoteRegistrationScript ending = scripted.value_or(
      RemoteRegistrationScript{RemoteRegistrationScript::Ending::Failure, {}, std::string(NO_REMOTE_PUSH_SERVICE)});
  if (ending.ending == RemoteRegistrationScript::Ending::NoAnswer) return;
  // Read here, on the main thread, where the delegate lives; the answer comes from elsewhere.
  id delegate = delegate_;
  id app = this;
  detail::post_to_centre_thread([delegate, app, ending = std::move(ending)] {
    if (ending.ending == RemoteRegistrationScript::Ending::Token) {
      // The token and error live on the task's stack, and the delegate only borrows them for the
      // length of the call.
      NSData token(ending.token);
      call_delegate(delegate, app, "application:didRegisterForRemoteNotificationsWithDeviceToken:", &token);
    } else {
      NSError error("NSCocoaErrorDomain", 3010, ending.failure);
      call_delegate(delegate, app, "application:didFailToRegisterForRemoteNotificationsWithError:", &error);
    }
  });
}

}  // namespace tolvane::macos
