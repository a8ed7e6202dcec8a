// Stand-in for the part of AppKit that the application uses: the shared application and its
// delegate, menus and menu items. The records are objects of the object runtime (objc.hpp), so
// that their class can be asked for methods and they can be passed where an object is expected;
// their messages are member functions named after the selectors.
//
// There is no dock on Linux, so nothing here asks the delegate for a dock menu by itself. The
// functions under "the platform's part" do what the platform would do — ask the delegate's class
// for applicationDockMenu: and call it, choose a menu item — for tests and for any shell that
// wants to offer the same menu elsewhere.
//
// Main thread only, like AppKit.
#pragma once

#include <tolvane/macos/objc.hpp>

#include <string>
#include <vector>

namespace tolvane::macos {

class NSMenuItem final : public objc_object {
 public:
  static NSMenuItem* alloc();
  NSMenuItem* initWithTitle(std::string title, SEL action, std::string keyEquivalent);
  void setTag(long tag) { tag_ = tag; }
  long tag() const { return tag_; }
  void setTarget(id target) { target_ = target; }
  id target() const { return target_; }
  SEL action() const { return action_; }
  const std::string& title() const { return title_; }
  const std::string& keyEquivalent() const { return key_equivalent_; }

 private:
  NSMenuItem();
  std::string title_;
  SEL action_ = nullptr;
  std::string key_equivalent_;
  long tag_ = 0;
  id target_ = nil;
};

class NSMenu final : public objc_object {
 public:
  static NSMenu* alloc();
  NSMenu* init() { return this; }
  // The menu keeps the item (items are never released while their menu lives).
  void addItem(NSMenuItem* item);
  const std::vector<NSMenuItem*>& itemArray() const { return items_; }
  long numberOfItems() const { return static_cast<long>(items_.size()); }

 private:
  NSMenu();
  std::vector<NSMenuItem*> items_;
};

class NSApplication final : public objc_object {
 public:
  // The one application object. It starts with the window shell's delegate, an instance of the
  // class "TolvaneAppDelegate" (a subclass of NSObject without methods of its own).
  static NSApplication* sharedApplication();
  id delegate() const { return delegate_; }
  void setDelegate(id delegate);
  // Every delegate ever set, in order (the platform re-reads a delegate's methods when it is set).
  const std::vector<id>& delegateHistory() const { return history_; }
  // Linux has no remote push service for this application: the registration ends, on another
  // thread, in the delegate's application:didFailToRegisterForRemoteNotificationsWithError: with
  // NO_REMOTE_PUSH_SERVICE (see remote_notifications.hpp for what tests make it end in).
  void registerForRemoteNotifications();

 private:
  NSApplication();
  id delegate_ = nil;
  std::vector<id> history_;
};

// ---------------------------------------------------------------- the platform's part

// What the dock shows on a secondary click on the application's icon: the delegate's answer to
// applicationDockMenu: (types "@@:@"), or nil when there is no delegate or it has no such method.
id dock_menu_of(NSApplication* app);
// The user chose the item: its action goes to its target with the item as sender; nothing happens
// without an action or a target.
void perform_item(NSMenuItem* item);

}  // namespace tolvane::macos
