// The application menu and the tray on the headless backend: what gets installed, and what
// choosing an item does — custom items raise menu events, predefined items act on the windows.
#include "support.hpp"

#include <tolvane/shell/menu.hpp>

#include <mutex>

namespace tolvane::shell::testing {
namespace {

class MenuChoices : public ::testing::Test {
 protected:
  // Two windows are opened and "two" is given the focus, so the predefined window commands in the
  // tests act on "two" and leave "one" alone.
  void SetUp() override {
    h = start(Builder{});
    ASSERT_TRUE(h);
    // Menu event ids are appended under `mu`; each test body takes the same lock before it reads
    // `events`.
    h->app().on_menu_event([this](App&, const MenuEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e.id);
    });
    ASSERT_TRUE(open_window(h->app(), "one").has_value());
    ASSERT_TRUE(open_window(h->app(), "two").has_value());
    ASSERT_TRUE(h->focus("two").has_value());
    MenuBuilder edit;
    // Each predefined kind becomes one item of the Edit submenu, and the tests choose these items
    // by their labels, such as "Select All" or "Full Screen".
    for (auto kind : {PredefinedKind::Undo, PredefinedKind::Redo, PredefinedKind::Cut, PredefinedKind::Copy,
                      PredefinedKind::Paste, PredefinedKind::SelectAll, PredefinedKind::Fullscreen,
                      PredefinedKind::Minimize, PredefinedKind::Maximize, PredefinedKind::CloseWindow,
                      PredefinedKind::Hide, PredefinedKind::HideOthers, PredefinedKind::ShowAll,
                      PredefinedKind::Services, PredefinedKind::Quit}) {
      edit.item(predefined_item(kind));
    }
    MenuBuilder top;
    // The App submenu holds an about item, an enabled custom item "go" with a shortcut, a disabled
    // custom item "off" and a separator.
    top.item(submenu("App", true,
                     {about_item("Über", AboutMetadata{"N", "1.2.3", "C", "https://n.example", "n.example"}),
                      custom_item("go", "Go", true, "Cmd+G").value(), custom_item("off", "Off", false).value(),
                      separator()}))
        .item(submenu("Edit", true, edit.items().value()));
    ASSERT_TRUE(set_app_menu(h->app(), top.build().value()).has_value());
  }

  // An item is addressed by its path of labels: the submenu's label, then the item's label.
  Result<void> choose(std::string menu, std::string item) { return h->choose_menu_item({std::move(menu), std::move(item)}); }
  // A window that does not exist yields an empty list through the default WindowState.
  std::vector<std::string> ops(std::string_view label) { return h->window(label).value_or(headless::WindowState{}).ops; }

  std::unique_ptr<Harness> h;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(MenuChoices, CustomItemsRaiseTheirIdOthersNothing) {
  ASSERT_TRUE(choose("App", "Go").has_value());
  EXPECT_FALSE(choose("App", "Off").has_value());      // disabled
  EXPECT_FALSE(choose("App", "Missing").has_value());  // no such item
  EXPECT_FALSE(h->choose_menu_item({"App"}).has_value());  // a submenu
  // The about item raises no menu event; instead the backend records the about metadata it was
  // given.
  ASSERT_TRUE(choose("App", "Über").has_value());
  // The test settles first so that the chosen items have taken effect before events and the
  // backend's records are read.
  h->settle();
  std::lock_guard lock(mu);
  // Of the five choices, only "go" raised an event: the disabled item, the missing item, the
  // submenu and the about item raised none.
  EXPECT_EQ(events, std::vector<std::string>{"go"});
  ASSERT_EQ(h->backend().abouts().size(), 1u);
  EXPECT_EQ(h->backend().abouts()[0].version, "1.2.3");
}

TEST_F(MenuChoices, PredefinedItemsActOnTheFocusedWindow) {
  // Nine items are chosen but eight operations are expected below, because Services adds no
  // operation to the window.
  for (const char* label : {"Undo", "Redo", "Cut", "Copy", "Paste", "Select All", "Full Screen", "Maximize", "Services"}) {
    ASSERT_TRUE(choose("Edit", label).has_value()) << label;
  }
  h->settle();
  EXPECT_EQ(ops("two"), (std::vector<std::string>{"undo", "redo", "cut", "copy", "paste", "select_all",
                                                  "toggle_fullscreen", "toggle_maximize"}));
  // Full Screen was chosen once, so toggling it left the window in full screen.
  EXPECT_TRUE(h->window("two")->fullscreen);
  EXPECT_TRUE(ops("one").empty());

  // Minimizing "two" leaves no window with the focus, so the Copy chosen next still succeeds but
  // adds no operation.
  ASSERT_TRUE(choose("Edit", "Minimize").has_value());
  h->settle();
  EXPECT_TRUE(h->window("two")->minimized);
  // Nothing has the focus now: window commands do nothing.
  ASSERT_TRUE(choose("Edit", "Copy").has_value());
  h->settle();
  EXPECT_EQ(ops("two").back(), "minimize");
}

TEST_F(MenuChoices, HideShowAndCloseWindows) {
  // Hide Others hides every window except the focused "two"; then Hide hides "two" itself, and
  // Show All shows both again.
  ASSERT_TRUE(choose("Edit", "Hide Others").has_value());
  h->settle();
  EXPECT_FALSE(h->window("one")->visible);
  EXPECT_TRUE(h->window("two")->visible);
  ASSERT_TRUE(choose("Edit", "Hide").has_value());
  h->settle();
  EXPECT_FALSE(h->window("two")->visible);
  ASSERT_TRUE(choose("Edit", "Show All").has_value());
  h->settle();
  EXPECT_TRUE(h->window("one")->visible);
  EXPECT_TRUE(h->window("two")->visible);

  // Close Window closes the focused window, so "one" is focused first and only "two" remains.
  ASSERT_TRUE(h->focus("one").has_value());
  ASSERT_TRUE(choose("Edit", "Close Window").has_value());
  h->settle();
  EXPECT_EQ(h->labels(), std::vector<std::string>{"two"});
}

TEST_F(MenuChoices, QuitEndsTheLoopWithZero) {
  ASSERT_TRUE(choose("Edit", "Quit").has_value());
  // Quit ends the event loop, and the exit code it reports is 0.
  EXPECT_EQ(h->wait_exit(), 0);
}

TEST(Tray, IsRecordedWithItsMenuAndIdsAreUnique) {
  auto h = start(Builder{});
  ASSERT_TRUE(h);
  std::vector<std::string> events;
  h->app().on_menu_event([&](App&, const MenuEvent& e) { events.push_back(e.id); });
  MenuBuilder items;
  items.item(custom_item("a", "A")).item(separator()).item(custom_item("b", "B"));
  TrayIcon tray{.id = "t", .menu = items.build().value(), .tooltip = "Tip", .icon = Icon{1, 1, {1, 2, 3, 4}},
                .icon_as_template = true, .menu_on_left_click = true};
  auto handle = create_tray(h->app(), tray);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->id, "t");
  // A second tray with the same id "t" is refused, and so is a tray with an empty id, so the
  // backend records only one tray.
  EXPECT_FALSE(create_tray(h->app(), tray).has_value());
  tray.id = "";
  EXPECT_FALSE(create_tray(h->app(), tray).has_value());
  ASSERT_EQ(h->backend().trays().size(), 1u);
  EXPECT_EQ(h->backend().trays()[0].tooltip, "Tip");

  // A tray item is chosen by the tray's id and the item's id; an unknown item "c" or an unknown
  // tray "u" fails, so only "b" is raised.
  ASSERT_TRUE(h->choose_tray_item("t", "b").has_value());
  EXPECT_FALSE(h->choose_tray_item("t", "c").has_value());
  EXPECT_FALSE(h->choose_tray_item("u", "a").has_value());
  h->settle();
  EXPECT_EQ(events, std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace tolvane::shell::testing
