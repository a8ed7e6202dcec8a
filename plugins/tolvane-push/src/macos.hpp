// The push plugin's platform side: permission and status from the notification centre, the
// device token or the registration error from the application delegate, the notification
// delegate TolvanePushDelegate with the category "TOLVANE_MESSAGE", and the navigation of the
// main window when a notification is clicked. Nothing of it is set up unless the application
// runs from a bundle with an identifier.
#pragma once

#include <tolvane/macos/objc.hpp>
#include <tolvane/macos/usernotifications.hpp>
#include <tolvane/shell/shell.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane_push::macos {

namespace objc = tolvane::macos;
namespace shell = tolvane::shell;

// A registration result: the token text, or an error text.
using RegistrationResult = std::expected<std::string, std::string>;
using ResultSender = shell::oneshot::Sender<RegistrationResult>;

// The waiter of the newest "register" call. The lock is held only to swap or take the sender,
// never while sending.
struct Pending {
  std::mutex mutex;
  ResultSender sender;  // empty: nobody waits
};
inline Pending PENDING;

using Navigate = std::function<void(std::string url)>;
using Task = std::function<void()>;
using OnMain = std::function<void(Task)>;

// Set once by setup, read afterwards from any thread.
inline std::atomic<const Navigate*> NAVIGATE{nullptr};
inline std::atomic<const OnMain*> ON_MAIN{nullptr};
// The one notification delegate; never released.
inline std::atomic<objc::id> DELEGATE{nullptr};

inline constexpr const char* DELEGATE_CLASS = "TolvanePushDelegate";
inline constexpr const char* CATEGORY = "TOLVANE_MESSAGE";
inline constexpr const char* ACTION_OPEN = "OPEN";
inline constexpr const char* ACTION_LATER = "LATER";
inline constexpr unsigned long AUTHORIZATION_OPTIONS = 7;  // badge, sound, alert
inline constexpr unsigned long PRESENTATION_OPTIONS = 26;  // sound, list, banner
inline constexpr const char* WILL_PRESENT = "userNotificationCenter:willPresentNotification:withCompletionHandler:";
inline constexpr const char* DID_RECEIVE =
    "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:";
inline constexpr const char* DID_REGISTER = "application:didRegisterForRemoteNotificationsWithDeviceToken:";
inline constexpr const char* DID_FAIL = "application:didFailToRegisterForRemoteNotificationsWithError:";
inline constexpr const char* TOKEN_METHOD_TYPES = "v@:@@";

// The main bundle, read anew at every call.
bool is_bundled();
std::optional<std::string> bundle_identifier();
std::string bundle_path();

// Main thread, from the plugin's setup hook.
void setup(const shell::App& app);
// Main thread only.
void install();
void set_center_delegate();

// "register"'s platform part: a fresh waiter in PENDING (ending the older one), then the
// authorisation request. The receiver of the result.
shell::oneshot::Receiver<RegistrationResult> begin_register();
void request_authorization();
void query_status(shell::oneshot::Sender<std::string> sender);
void finish(RegistrationResult result);

// The answer of "status" for an authorisation status.
std::string status_text(long status);

// Methods added to the application delegate's class.
void did_register(objc::id self, objc::SEL cmd, objc::id app, objc::id token);
void did_fail(objc::id self, objc::SEL cmd, objc::id app, objc::id error);
// Methods of TolvanePushDelegate.
void will_present(objc::id self, objc::SEL cmd, objc::id center, objc::id notification,
                  objc::PresentationHandler* handler);
void did_receive(objc::id self, objc::SEL cmd, objc::id center, objc::id response, objc::ResponseHandler* handler);

// The navigation step for a clicked notification's URL (main thread).
void navigate_main(const shell::App& app, const std::string& url);

// "open_settings": the system's notification settings of this application.
std::expected<void, std::string> open_settings();
// Its URL for the application identifier.
std::string settings_url(std::string_view identifier);

}  // namespace tolvane_push::macos
