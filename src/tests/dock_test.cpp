// The dock menu. Its state is made once per process, so every case runs in a process of its own
// (a death test that ends with status 0 when all its checks held).
#include "mac_dock.hpp"

#include <tolvane/macos/appkit.hpp>
#include <tolvane/macos/objc.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace dock = tolvane_app_lib::mac_dock;
using namespace tolvane::macos;

// Checks inside the child process: each failure is written to standard error, and the child ends
// with status 1 if there was one.
struct Checks {
  // Count of failed checks; finish turns any non-zero count into exit status 1, which the death
  // tests read as failure.
  int failed = 0;
  // Records a failure without stopping, so one run reports every failed check on standard error,
  // not only the first.
  void operator()(bool ok, const std::string& what) {
    if (ok) return;
    ++failed;
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
  }
  // _Exit skips atexit handlers and stdio flushing, so standard error is flushed by hand first;
  // status 0 is what each EXPECT_EXIT below requires.
  [[noreturn]] void finish() const {
    std::fflush(stderr);
    std::_Exit(failed == 0 ? 0 : 1);
  }
};

// Menu ids handed to the first installed callback, in the order the items were chosen.
std::vector<std::string>* CHOSEN = new std::vector<std::string>();
// Menu ids handed to the second install's callback; the first case expects it to stay empty.
std::vector<std::string>* CHOSEN_LATER = new std::vector<std::string>();

// A fresh menu item with only the dock action and a tag, so dock_action can be given tags the real
// menu lacks, such as 3 and -1.
NSMenuItem* item_with_tag(long tag) {
  NSMenuItem* item = NSMenuItem::alloc()->initWithTitle("x", sel_registerName(dock::ACTION_SELECTOR), "");
  item->setTag(tag);
  return item;
}

// Checks the state before and after the first install, the menu and its target class, what each
// item does, and that a second install changes nothing.
void first_install_and_its_menu() {
  Checks check;
  NSApplication* app = NSApplication::sharedApplication();
  id delegate = app->delegate();
  SEL dock_sel = sel_registerName(dock::DOCK_MENU_SELECTOR);
  // Before install MENU is still null, so the dock-menu function answers nil even when called
  // directly.
  check(dock::dock_menu(delegate, dock_sel, app) == nil, "no menu before install");
  dock::dock_action(nil, nil, item_with_tag(0));  // no callback yet: nothing
  check(dock_menu_of(app) == nil, "the delegate has no dock menu method yet");

  dock::install([](std::string id) { CHOSEN->push_back(std::move(id)); });
  auto* menu = static_cast<NSMenu*>(dock_menu_of(app));
  // The delegate must return the very object stored in MENU.
  check(menu != nil && menu == dock::MENU.load(), "the delegate answers with MENU itself");
  // @@:@ is the Objective-C encoding of a method returning an object and taking self, _cmd and one
  // object argument; v@:@ below has no result.
  check(method_getTypeEncoding(class_getInstanceMethod(object_getClass(delegate), dock_sel)) == "@@:@",
        "applicationDockMenu: has the types @@:@");
  check(app->delegateHistory() == std::vector<id>{nil, delegate}, "the delegate was set to nil and back");
  // The checks below dereference menu, so a missing menu ends the child here with status 1.
  if (menu == nil) check.finish();

  check(menu->numberOfItems() == 3, "three items");
  Class target_class = objc_getClass(dock::TARGET_CLASS);
  check(target_class != nullptr && class_getSuperclass(target_class) == objc_getClass("NSObject"),
        "TolvaneDockTarget is a registered subclass of NSObject");
  check(method_getTypeEncoding(class_getInstanceMethod(target_class, sel_registerName(dock::ACTION_SELECTOR))) ==
            "v@:@",
        "tolvaneDockAction: has the types v@:@");
  const std::vector<std::string> labels = {"Neuer Chat", "Support-Ticket er\u00f6ffnen \u2026", "Tolvane-Hilfe"};
  for (std::size_t i = 0; i < 3; ++i) {
    NSMenuItem* item = menu->itemArray()[i];
    check(item->title() == labels[i], "label " + labels[i]);
    check(item->tag() == static_cast<long>(i), "tag " + std::to_string(i));
    check(item->keyEquivalent().empty(), "no key equivalent");
    check(item->action() == sel_registerName(dock::ACTION_SELECTOR), "action");
    check(object_getClass(item->target()) == target_class, "target is a TolvaneDockTarget");
    check(item->target() == menu->itemArray()[0]->target(), "one target for all items");
    // Chosen in tag order 0, 1, 2, so CHOSEN must read new_chat, new_ticket, help.
    perform_item(item);
  }
  check(*CHOSEN == std::vector<std::string>{"new_chat", "new_ticket", "help"}, "the items' menu ids in tag order");

  // Tags outside the table do nothing.
  for (long tag : {3L, -1L}) dock::dock_action(nil, nil, item_with_tag(tag));
  check(CHOSEN->size() == 3, "tags 3 and -1 do nothing");

  // A second install changes nothing: same menu, first callback, no further delegate reset.
  dock::install([](std::string id) { CHOSEN_LATER->push_back(std::move(id)); });
  check(dock::MENU.load() == menu, "the menu stays");
  check(app->delegateHistory().size() == 2, "no second delegate reset");
  perform_item(menu->itemArray()[2]);
  // Three ids from the loop plus this one make four; row 2 is help, and CHOSEN_LATER staying empty
  // shows the second callback was not stored.
  check(CHOSEN->back() == "help" && CHOSEN->size() == 4 && CHOSEN_LATER->empty(), "the first callback stays");
  check.finish();
}

// Only its address matters: the check compares implementations by this pointer.
id own_dock_menu(id, SEL, id) { return nil; }

void existing_method_stays() {
  Checks check;
  NSApplication* app = NSApplication::sharedApplication();
  id delegate = app->delegate();
  SEL dock_sel = sel_registerName(dock::DOCK_MENU_SELECTOR);
  // The delegate's class gets its own applicationDockMenu: before install runs, with the same type
  // encoding.
  class_addMethod(object_getClass(delegate), dock_sel, reinterpret_cast<IMP>(own_dock_menu), "@@:@");
  dock::install([](std::string) {});
  check(method_getImplementation(class_getInstanceMethod(object_getClass(delegate), dock_sel)) ==
            reinterpret_cast<IMP>(own_dock_menu),
        "the delegate's own method stays");
  check(app->delegateHistory() == std::vector<id>{nil, delegate}, "the delegate was still set to nil and back");
  check(dock::MENU.load() != nullptr && dock::MENU.load()->numberOfItems() == 3, "the menu was made");
  check.finish();
}

// The delegate is remembered before it is cleared, so its class can still be checked for an added
// method afterwards.
void without_a_delegate() {
  Checks check;
  NSApplication* app = NSApplication::sharedApplication();
  id delegate = app->delegate();
  app->setDelegate(nil);
  dock::install([](std::string) {});
  check(dock::MENU.load() != nullptr, "the menu exists");
  check(class_getInstanceMethod(object_getClass(delegate), sel_registerName(dock::DOCK_MENU_SELECTOR)) == nullptr,
        "nothing was added anywhere");
  // The only delegate change is the test's own setDelegate(nil); install did not set nil and back.
  check(app->delegateHistory() == std::vector<id>{nil}, "no further delegate change");
  check.finish();
}

// A class named TARGET_CLASS is registered first, so install finds the name taken; no finish
// follows, as the process must die inside install.
void class_name_taken() {
  Class taken = objc_allocateClassPair(objc_getClass("NSObject"), dock::TARGET_CLASS, 0);
  objc_registerClassPair(taken);
  dock::install([](std::string) {});
}

TEST(DockMenuDeathTest, FirstInstallBuildsTheMenuAndLaterOnesChangeNothing) {
  // The threadsafe style re-executes the test binary for this one test, so each case starts with
  // MENU, ON_ACTION and the run-time classes unset.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_install_and_its_menu(), ::testing::ExitedWithCode(0), "");
}

TEST(DockMenuDeathTest, AnExistingDockMenuMethodStays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(existing_method_stays(), ::testing::ExitedWithCode(0), "");
}

TEST(DockMenuDeathTest, WithoutADelegateTheMenuStaysUnattached) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(without_a_delegate(), ::testing::ExitedWithCode(0), "");
}

TEST(DockMenuDeathTest, ATakenClassNameIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death message on standard error must name the class.
  EXPECT_DEATH(class_name_taken(), "TolvaneDockTarget");
}

}  // namespace
