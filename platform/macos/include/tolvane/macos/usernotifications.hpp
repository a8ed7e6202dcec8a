// Stand-in for UserNotifications over the desktop's notification service (the freedesktop
// interface org.freedesktop.Notifications on the session bus, through GIO's D-Bus API).
//
// Linux asks the user no permission to notify; what the platform calls permission is here whether
// the service is reachable:
//   service answers on the session bus   -> authorization status 2 (authorized), requests granted
//   no session bus, or no service on it  -> authorization status 1 (denied), requests refused with
//                                           an error naming the reason
// The statuses 0 (not determined), 3 (provisional) and 4 (ephemeral) do not occur on Linux; tests
// play them through script_authorization.
//
// A notification presented while the application runs is shown by the service with its
// category's actions as buttons; a click on its body comes back as the default action, a click on
// a button as that action, each as a response to the centre's delegate. Dismissals are not
// reported (no category asks for them).
//
// As on the platform, completion handlers and delegate calls arrive on a thread of the centre's
// own, never on the main thread.
#pragma once

#include <tolvane/macos/foundation.hpp>
#include <tolvane/macos/objc.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::macos {

// UNAuthorizationStatus
inline constexpr long UNAuthorizationStatusNotDetermined = 0;
inline constexpr long UNAuthorizationStatusDenied = 1;
inline constexpr long UNAuthorizationStatusAuthorized = 2;
inline constexpr long UNAuthorizationStatusProvisional = 3;
inline constexpr long UNAuthorizationStatusEphemeral = 4;

// UNAuthorizationOptions
inline constexpr unsigned long UNAuthorizationOptionBadge = 1;
inline constexpr unsigned long UNAuthorizationOptionSound = 2;
inline constexpr unsigned long UNAuthorizationOptionAlert = 4;

// UNNotificationPresentationOptions
inline constexpr unsigned long UNNotificationPresentationOptionBadge = 1;
inline constexpr unsigned long UNNotificationPresentationOptionSound = 2;
inline constexpr unsigned long UNNotificationPresentationOptionAlert = 4;
inline constexpr unsigned long UNNotificationPresentationOptionList = 8;
inline constexpr unsigned long UNNotificationPresentationOptionBanner = 16;

inline constexpr unsigned long UNNotificationActionOptionNone = 0;
inline constexpr unsigned long UNNotificationActionOptionForeground = 4;
inline constexpr unsigned long UNNotificationCategoryOptionNone = 0;

inline constexpr std::string_view UNNotificationDefaultActionIdentifier =
    "com.apple.UNNotificationDefaultActionIdentifier";

// The completion handlers that the delegate methods receive.
using PresentationHandler = Block<unsigned long>;
using ResponseHandler = Block<>;

struct UNNotificationAction {
  std::string identifier;
  std::string title;
  unsigned long options = 0;
  static UNNotificationAction actionWithIdentifier(std::string identifier, std::string title, unsigned long options);
  friend bool operator==(const UNNotificationAction&, const UNNotificationAction&) = default;
};

struct UNNotificationCategory {
  std::string identifier;
  std::vector<UNNotificationAction> actions;
  std::vector<std::string> intentIdentifiers;
  unsigned long options = 0;
  static UNNotificationCategory categoryWithIdentifier(std::string identifier,
                                                       std::vector<UNNotificationAction> actions,
                                                       std::vector<std::string> intentIdentifiers,
                                                       unsigned long options);
  friend bool operator==(const UNNotificationCategory&, const UNNotificationCategory&) = default;
};

class UNNotificationContent final : public objc_object {
 public:
  UNNotificationContent(std::string title, std::string body, std::string categoryIdentifier,
                        std::unique_ptr<NSDictionary> userInfo);
  const std::string& title() const { return title_; }
  const std::string& body() const { return body_; }
  const std::string& categoryIdentifier() const { return category_; }
  NSDictionary* userInfo() const { return user_info_.get(); }

 private:
  std::string title_;
  std::string body_;
  std::string category_;
  std::unique_ptr<NSDictionary> user_info_;
};

class UNNotificationRequest final : public objc_object {
 public:
  UNNotificationRequest(std::string identifier, std::unique_ptr<UNNotificationContent> content);
  const std::string& identifier() const { return identifier_; }
  UNNotificationContent* content() const { return content_.get(); }

 private:
  std::string identifier_;
  std::unique_ptr<UNNotificationContent> content_;
};

class UNNotification final : public objc_object {
 public:
  explicit UNNotification(std::shared_ptr<UNNotificationRequest> request);
  UNNotificationRequest* request() const { return request_.get(); }

 private:
  std::shared_ptr<UNNotificationRequest> request_;
};

class UNNotificationResponse final : public objc_object {
 public:
  UNNotificationResponse(std::shared_ptr<UNNotificationRequest> request, std::string actionIdentifier);
  UNNotification* notification() const { return notification_.get(); }
  const std::string& actionIdentifier() const { return action_; }

 private:
  std::unique_ptr<UNNotification> notification_;
  std::string action_;
};

class UNNotificationSettings final : public objc_object {
 public:
  explicit UNNotificationSettings(long status);
  long authorizationStatus() const { return status_; }

 private:
  long status_;
};

class UNUserNotificationCenter final : public objc_object {
 public:
  static UNUserNotificationCenter* currentNotificationCenter();

  id delegate() const;
  void setDelegate(id delegate);

  // Both return at once; the completion runs later on the centre's thread. The error of a refused
  // request names the reason; it lives only for the completion's call.
  void requestAuthorizationWithOptions(unsigned long options,
                                       std::function<void(bool granted, NSError* error)> completionHandler);
  void getNotificationSettingsWithCompletionHandler(
      std::function<void(UNNotificationSettings* settings)> completionHandler);

  // Replaces the whole set of categories.
  void setNotificationCategories(std::vector<UNNotificationCategory> categories);
  std::vector<UNNotificationCategory> notificationCategories() const;

 private:
  UNUserNotificationCenter();
  struct State;
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------- the platform's part

// What tests make the user and the desktop answer, instead of the notification service:
// `status` for settings queries (nullopt: a query never completes) and `granted` for requests.
struct AuthorizationScript {
  std::optional<long> status;
  bool granted = false;
};
// nullopt: the notification service decides again.
void script_authorization(std::optional<AuthorizationScript> script);
// How many authorisation requests the centre received (tests).
int authorization_requests();

struct PresentOutcome {
  bool asked_delegate = false;           // the delegate implements willPresent and was asked
  std::optional<unsigned long> options;  // what its completion handler was called with first
  int completions = 0;                   // how often it was called
  std::optional<std::uint32_t> shown;    // the service's id of the shown notification
  std::optional<std::string> error;      // why it was not shown, when it should have been
};
// A notification arrives while the application runs: the delegate (if it implements
// userNotificationCenter:willPresentNotification:withCompletionHandler:) chooses the presentation;
// with banner, list or alert it is shown through the notification service. Runs on the centre's
// thread; the future is ready once that is done.
std::future<PresentOutcome> present(std::shared_ptr<UNNotificationRequest> request);

struct ResponseOutcome {
  bool delivered = false;  // the delegate implements didReceiveNotificationResponse and was called
  int completions = 0;     // how often it called its completion handler before returning
};
// The user acted on the notification: the response goes to the delegate on the centre's thread.
// (Clicks on shown notifications take this road by themselves.)
std::future<ResponseOutcome> respond(std::shared_ptr<UNNotificationRequest> request, std::string actionIdentifier);

// Runs `task` on the centre's thread (tests wait with it for what was queued before).
std::future<void> on_centre_thread(std::function<void()> task);

}  // namespace tolvane::macos
