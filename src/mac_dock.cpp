#include "mac_dock.hpp"

#include "startup.hpp"

#include <mutex>

namespace tolvane_app_lib::mac_dock {

using namespace tolvane::macos;

namespace {

std::once_flag TARGET_CLASS_DEFINED;

void define_target_class() {
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), TARGET_CLASS, 0);
  if (cls == nullptr) fatal(std::string("Objective-C-Klasse ") + TARGET_CLASS + " existiert bereits");
  class_addMethod(cls, sel_registerName(ACTION_SELECTOR), reinterpret_cast<IMP>(dock_action), "v@:@");
  objc_registerClassPair(cls);
}

}  // namespace

void install(DockCallback on_action) {
  // 1. Once per process: a later callback is dropped.
  auto* callback = new DockCallback(std::move(on_action));
  const DockCallback* none = nullptr;
  if (!ON_ACTION.compare_exchange_strong(none, callback)) {
    delete callback;
    return;
  }

  // 2. The target's class.
  std::call_once(TARGET_CLASS_DEFINED, define_target_class);

  // 3. The target of every item; it lives as long as the process.
  id target = init(alloc(objc_getClass(TARGET_CLASS)));

  // 4. and 5. The menu.
  NSMenu* menu = NSMenu::alloc()->init();
  SEL action = sel_registerName(ACTION_SELECTOR);
  for (const auto& row : DOCK_ITEMS) {
    NSMenuItem* item = NSMenuItem::alloc()->initWithTitle(std::string(row.label), action, "");
    item->setTag(row.tag);
    item->setTarget(target);
    menu->addItem(item);
  }

  // 6. Kept for the life of the process.
  MENU.store(menu);

  // 7. Without a delegate nothing ever asks for the menu.
  NSApplication* app = NSApplication::sharedApplication();
  id delegate = app->delegate();
  if (delegate == nil) return;

  // 8. The dock asks the delegate's class; a method it has already stays.
  Class cls = object_getClass(delegate);
  SEL dock_sel = sel_registerName(DOCK_MENU_SELECTOR);
  if (class_getInstanceMethod(cls, dock_sel) == nullptr) {
    class_addMethod(cls, dock_sel, reinterpret_cast<IMP>(dock_menu), "@@:@");
  }

  // 9. The application reads its delegate's methods when the delegate is set.
  app->setDelegate(nil);
  app->setDelegate(delegate);
}

void dock_action(id, SEL, id sender) {
  const auto* item = dynamic_cast<const NSMenuItem*>(sender);
  if (item == nullptr) return;
  const long tag = item->tag();
  const DockCallback* callback = ON_ACTION.load();
  if (tag < 0 || tag >= static_cast<long>(DOCK_ITEMS.size()) || callback == nullptr || !*callback) return;
  (*callback)(std::string(DOCK_ITEMS[static_cast<std::size_t>(tag)].id));
}

id dock_menu(id, SEL, id) { return MENU.load(); }

}  // namespace tolvane_app_lib::mac_dock
