/*
 * Emulates a small part of AppKit on top of the local object runtime. Menu items and menus only
 * hold plain fields. There is a single application object whose delegate is an instance of a
 * runtime class. Two helpers ask that delegate for a dock menu or fire a menu item's action, and
 * they dispatch through msg_send only when the receiver, selector and method are all present.
 */
#include <tolvane/macos/appkit.hpp>

#include <utility>

namespace tolvane::macos {

NSMenuItem::NSMenuItem() : objc_object(platform_class("NSMenuItem")) {}

NSMenuItem* NSMenuItem::alloc() { return new NSMenuItem(); }

NSMenuItem* NSMenuItem::initWithTitle(std::string title, SEL action, std::string keyEquivalent) {
  title_ = std::move(title);
  action_ = action;
  key_equivalent_ = std::move(keyEquivalent);
  return this;
}

NSMenu::NSMenu() : objc_object(platform_class("NSMenu")) {}

NSMenu* NSMenu::alloc() { return new NSMenu(); }

void NSMenu::addItem(NSMenuItem* item) {
  if (item != nullptr) items_.push_back(item);
}

NSApplication::NSApplication() : objc_object(platform_class("NSApplication")) {}

NSApplication* NSApplication::sharedApplication() {
  // This runs once, under C++ static initialisation. The first delegate is a bare instance of a
  // class that platform_class creates on demand, so it has no methods until some are added to that
  // class.
  static NSApplication* app = [] {
    auto* made = new NSApplication();
    made->delegate_ = init(alloc(platform_class("TolvaneAppDelegate")));
    return made;
  }();
  return app;
}

void NSApplication::setDelegate(id delegate) {
  delegate_ = delegate;
  // Every delegate passed here is appended to history_, duplicates included. The delegate made in
  // sharedApplication is never recorded there.
  history_.push_back(delegate);
}

id dock_menu_of(NSApplication* app) {
  if (app == nullptr) return nil;
  id delegate = app->delegate();
  if (delegate == nil) return nil;
  SEL sel = sel_registerName("applicationDockMenu:");
  // The method is looked up on the delegate's class and its superclasses first, so a delegate
  // without the method gives nil instead of a dispatch.
  if (class_getInstanceMethod(object_getClass(delegate), sel) == nullptr) return nil;
  return msg_send<id>(delegate, sel, static_cast<id>(app));
}

void perform_item(NSMenuItem* item) {
  if (item == nullptr || item->action() == nullptr || item->target() == nil) return;
  msg_send<void>(item->target(), item->action(), static_cast<id>(item));
}

}  // namespace tolvane::macos
