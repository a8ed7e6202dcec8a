// The object runtime and AppKit stand-ins: classes defined at run time, method lookup and
// sends, and the platform's part of dock menus and menu items.
#include <tolvane/macos/appkit.hpp>
#include <tolvane/macos/objc.hpp>

#include <gtest/gtest.h>

namespace {

using namespace tolvane::macos;

// Set by remember_sender on each call. The value -100 is a tag no test item uses, so a value still
// at -100 shows that no action reached a target.
long LAST_TAG = -100;
id LAST_SELF = nil;

// Registered with the types "v@:@": receiver, selector and one object, with no result. The sender
// is read as a menu item, so only items may be passed to it.
void remember_sender(id self, SEL, id sender) {
  LAST_SELF = self;
  LAST_TAG = static_cast<NSMenuItem*>(sender)->tag();
}
// Two implementations for the same "@@:@" selector with different results, the shared application
// or nil, so the answer of a send shows which one ran.
id answer_menu(id, SEL, id) { return static_cast<id>(NSApplication::sharedApplication()); }
id other_answer(id, SEL, id) { return nil; }

TEST(ObjectRuntime, ClassesAreNamedOnceAndMethodsAreNeverReplaced) {
  Class base = objc_allocateClassPair(objc_getClass("NSObject"), "RuntimeTestBase", 0);
  ASSERT_NE(base, nullptr);
  // Allocation already reserves the name. Until registration the class cannot be found by it, yet
  // a second allocation under that name returns null.
  EXPECT_EQ(objc_getClass("RuntimeTestBase"), nullptr);  // not registered yet
  EXPECT_EQ(objc_allocateClassPair(objc_getClass("NSObject"), "RuntimeTestBase", 0), nullptr);
  objc_registerClassPair(base);
  EXPECT_EQ(objc_getClass("RuntimeTestBase"), base);
  EXPECT_EQ(objc_allocateClassPair(objc_getClass("NSObject"), "RuntimeTestBase", 0), nullptr);
  // An empty class name is refused.
  EXPECT_EQ(objc_allocateClassPair(objc_getClass("NSObject"), "", 0), nullptr);
  EXPECT_EQ(class_getSuperclass(base), objc_getClass("NSObject"));

  SEL sel = sel_registerName("menuFor:");
  EXPECT_EQ(sel, sel_registerName("menuFor:"));
  EXPECT_EQ(class_getInstanceMethod(base, sel), nullptr);
  EXPECT_TRUE(class_addMethod(base, sel, reinterpret_cast<IMP>(answer_menu), "@@:@"));
  // Adding a selector that the class already has returns false and keeps the first implementation.
  EXPECT_FALSE(class_addMethod(base, sel, reinterpret_cast<IMP>(other_answer), "@@:@"));
  EXPECT_EQ(method_getImplementation(class_getInstanceMethod(base, sel)), reinterpret_cast<IMP>(answer_menu));

  // A subclass finds the superclass's method and may override it in itself.
  Class sub = objc_allocateClassPair(base, "RuntimeTestSub", 0);
  objc_registerClassPair(sub);
  id object = init(alloc(sub));
  EXPECT_EQ(object_getClass(object), sub);
  EXPECT_EQ(msg_send<id>(object, sel, nil), static_cast<id>(NSApplication::sharedApplication()));
  // The check is per class, so the subclass may add a selector its superclass already has. Later
  // sends to the object reach the subclass's implementation.
  EXPECT_TRUE(class_addMethod(sub, sel, reinterpret_cast<IMP>(other_answer), "@@:@"));
  EXPECT_EQ(msg_send<id>(object, sel, nil), nil);
  EXPECT_EQ(msg_send<id>(nil, sel, nil), nil);  // nil answers nothing
  release(object);
}

TEST(ObjectRuntimeDeathTest, UnknownOrMistypedMessagesStop) {
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "RuntimeTestStrict", 0);
  objc_registerClassPair(cls);
  SEL sel = sel_registerName("strictAction:");
  class_addMethod(cls, sel, reinterpret_cast<IMP>(remember_sender), "v@:@");
  id object = init(alloc(cls));
  // The class has no method for this selector, so the send stops with a message that names the
  // class and the selector.
  EXPECT_DEATH(msg_send<void>(object, sel_registerName("nothing:"), nil), "RuntimeTestStrict nothing:.*unrecognized");
  // The method exists but was added as "v@:@"; a send that expects an object result stops on the
  // type mismatch.
  EXPECT_DEATH((void)msg_send<id>(object, sel, nil), "types v@:@ expected @@:@");
  release(object);
}

TEST(AppKit, MenuItemsReachTheirTargetWithThemselvesAsSender) {
  Class cls = objc_allocateClassPair(objc_getClass("NSObject"), "AppKitTestTarget", 0);
  SEL action = sel_registerName("appKitTestAction:");
  class_addMethod(cls, action, reinterpret_cast<IMP>(remember_sender), type_encoding<void, id>().c_str());
  objc_registerClassPair(cls);
  id target = init(alloc(cls));

  NSMenu* menu = NSMenu::alloc()->init();
  NSMenuItem* item = NSMenuItem::alloc()->initWithTitle("Neuer Chat", action, "");
  item->setTag(7);
  item->setTarget(target);
  menu->addItem(item);
  EXPECT_EQ(menu->numberOfItems(), 1);
  EXPECT_EQ(item->title(), "Neuer Chat");
  EXPECT_EQ(class_getName(object_getClass(menu)), "NSMenu");

  // The item's action goes to its target with the item itself as sender, so remember_sender reads
  // tag 7 from it.
  perform_item(item);
  EXPECT_EQ(LAST_TAG, 7);
  EXPECT_EQ(LAST_SELF, target);
  LAST_TAG = -100;
  item->setTarget(nil);
  perform_item(item);  // no target: nothing
  EXPECT_EQ(LAST_TAG, -100);
  for (id object : {static_cast<id>(item), static_cast<id>(menu), target}) release(object);
}

TEST(AppKit, TheDockAsksTheDelegatesClass) {
  NSApplication* app = NSApplication::sharedApplication();
  EXPECT_EQ(app, NSApplication::sharedApplication());
  id delegate = app->delegate();
  ASSERT_NE(delegate, nil);
  EXPECT_EQ(class_getName(object_getClass(delegate)), "TolvaneAppDelegate");
  EXPECT_EQ(dock_menu_of(app), nil);  // the delegate has no dock menu method

  app->setDelegate(nil);
  EXPECT_EQ(dock_menu_of(app), nil);
  app->setDelegate(delegate);
  EXPECT_EQ(app->delegateHistory(), (std::vector<id>{nil, delegate}));
}

}  // namespace
