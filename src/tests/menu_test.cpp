// The application menu and the tray as the application builds them, on the headless shell:
// the exact table, the decoded tray image, and what choosing items does.
#include "app_fixture.hpp"

#include <tolvane/navigation.hpp>
#include <tolvane/shell/menu.hpp>

#include <array>

namespace app_test {
namespace {

using shell::MenuItemKind;
using shell::PredefinedKind;

// One menu item flattened for comparison; custom rows keep the Separator default of predefined,
// and operator== ignores it there.
struct Row {
  MenuItemKind kind;
  std::string label;  // "-" for a separator
  std::string id;
  std::string accelerator;  // as the shell writes it; empty: none
  PredefinedKind predefined = PredefinedKind::Separator;
};

// The tray's custom items are written without an accelerator, so the default empty string is what
// they must show.
Row custom(std::string label, std::string id, std::string accelerator = "") {
  return {MenuItemKind::Custom, std::move(label), std::move(id), std::move(accelerator)};
}
// The expected shortcut is not in the table but taken from the shell's standard accelerator for
// the kind, in the text form row_of produces, or empty when there is none.
Row predefined(PredefinedKind kind, std::string label) {
  const auto standard = shell::standard_accelerator(kind);
  return {MenuItemKind::Predefined, std::move(label), "", standard ? shell::to_string(*standard) : "", kind};
}
// Separators compare by kind and the label "-" only.
Row sep() { return {MenuItemKind::Predefined, "-", "", "", PredefinedKind::Separator}; }

// Builds a Row the way the expectations are built: the accelerator through to_string, and a
// separator's label, whatever the shell set, replaced by "-".
Row row_of(const shell::MenuItem& item) {
  Row row{item.kind, item.label, item.id, item.accelerator ? shell::to_string(*item.accelerator) : "", item.predefined};
  if (item.kind == MenuItemKind::Predefined && item.predefined == PredefinedKind::Separator) row.label = "-";
  return row;
}

// Lets gtest print both sides of a failed row comparison; the enums appear as integers.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << static_cast<int>(r.kind) << " \"" << r.label << "\" " << r.id << " " << r.accelerator << " "
            << static_cast<int>(r.predefined) << "}";
}
// The predefined kind counts only for predefined rows, because custom() leaves it at its default.
bool operator==(const Row& a, const Row& b) {
  return a.kind == b.kind && a.label == b.label && a.id == b.id && a.accelerator == b.accelerator &&
         (a.kind != MenuItemKind::Predefined || a.predefined == b.predefined);
}

struct Submenu {
  std::string label;
  shell::SubmenuRole role;
  std::vector<Row> rows;
};

const std::string ELLIPSIS = " \u2026";  // a normal space, then the ellipsis character

// The six top-level submenus in menu-bar order; only Fenster and Hilfe carry a role, Windows and
// Help. Custom ids are the menu ids the dispatcher receives.
std::vector<Submenu> expected_menu() {
  return {
      {"Tolvane",
       shell::SubmenuRole::None,
       {predefined(PredefinedKind::About, "\u00dcber Tolvane"), sep(),
        custom("Einstellungen" + ELLIPSIS, "settings", "Cmd+,"), custom("Nach Updates suchen" + ELLIPSIS, "check_updates"),
        sep(), predefined(PredefinedKind::Services, "Dienste"), sep(),
        predefined(PredefinedKind::Hide, "Tolvane ausblenden"), predefined(PredefinedKind::HideOthers, "Andere ausblenden"),
        predefined(PredefinedKind::ShowAll, "Alle einblenden"), sep(), predefined(PredefinedKind::Quit, "Tolvane beenden")}},
      {"Ablage",
       shell::SubmenuRole::None,
       {custom("Neuer Chat", "new_chat", "Cmd+N"), custom("Neuer Tab", "new_tab", "Cmd+T"), sep(),
        predefined(PredefinedKind::CloseWindow, "Fenster schlie\u00dfen")}},
      {"Bearbeiten",
       shell::SubmenuRole::None,
       {predefined(PredefinedKind::Undo, "Widerrufen"), predefined(PredefinedKind::Redo, "Wiederholen"), sep(),
        predefined(PredefinedKind::Cut, "Ausschneiden"), predefined(PredefinedKind::Copy, "Kopieren"),
        predefined(PredefinedKind::Paste, "Einsetzen"), predefined(PredefinedKind::SelectAll, "Alles ausw\u00e4hlen")}},
      {"Darstellung", shell::SubmenuRole::None, {predefined(PredefinedKind::Fullscreen, "Vollbildmodus")}},
      {"Fenster",
       shell::SubmenuRole::Windows,
       {predefined(PredefinedKind::Minimize, "Im Dock ablegen"), predefined(PredefinedKind::Maximize, "Zoomen")}},
      {"Hilfe",
       shell::SubmenuRole::Help,
       {custom("Tolvane-Hilfe", "help"), custom("API-Dokumentation", "api_docs"), sep(),
        custom("Support-Ticket er\u00f6ffnen" + ELLIPSIS, "new_ticket"), custom("Meine Tickets", "tickets"), sep(),
        custom("Was ist neu", "changelog")}},
  };
}

class Menus : public AppFixture {};

// Compares each submenu by kind, label, enabled state and role, then its rows as one vector, so a
// missing, extra or reordered item fails.
TEST_F(Menus, TheApplicationMenuIsExactlyTheTable) {
  ASSERT_TRUE(start());
  const auto menu = h->backend().app_menu();
  ASSERT_TRUE(menu.has_value());
  const auto expected = expected_menu();
  // Asserted, not expected, so the loop never indexes past the shorter list.
  ASSERT_EQ(menu->items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& sub = menu->items[i];
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(sub.kind, MenuItemKind::Submenu);
    EXPECT_EQ(sub.label, expected[i].label);
    EXPECT_TRUE(sub.enabled);
    EXPECT_EQ(sub.role, expected[i].role);
    std::vector<Row> rows;
    for (const auto& item : sub.items) {
      EXPECT_TRUE(item.enabled) << item.label;
      rows.push_back(row_of(item));
    }
    EXPECT_EQ(rows, expected[i].rows);
  }

  // The About panel.
  const std::string host(settings::APP_HOST);
  // Menu items are chosen by their path of labels: the submenu, then the item.
  ASSERT_TRUE(h->choose_menu_item({"Tolvane", "\u00dcber Tolvane"}).has_value());
  const auto abouts = h->backend().abouts();
  ASSERT_EQ(abouts.size(), 1u);
  EXPECT_EQ(abouts[0], (shell::AboutMetadata{"Tolvane", "0.5.0", std::string(settings::COPYRIGHT), "https://" + host, host}));
}

TEST_F(Menus, TheTrayHasItsItemsImageAndSettings) {
  ASSERT_TRUE(start());
  const auto trays = h->backend().trays();
  ASSERT_EQ(trays.size(), 1u);
  const auto& tray = trays[0];
  EXPECT_EQ(tray.id, "tolvane");
  EXPECT_EQ(tray.tooltip, "Tolvane");
  EXPECT_TRUE(tray.icon_as_template);
  EXPECT_TRUE(tray.menu_on_left_click);
  ASSERT_TRUE(tray.icon.has_value());
  // A 44 by 44 RGBA image has four bytes per pixel: 44 * 44 * 4 = 7744 bytes.
  EXPECT_EQ(tray.icon->width, 44u);
  EXPECT_EQ(tray.icon->height, 44u);
  EXPECT_EQ(tray.icon->rgba.size(), 44u * 44u * 4u);
  std::vector<Row> rows;
  for (const auto& item : tray.menu.items) rows.push_back(row_of(item));
  EXPECT_EQ(rows, (std::vector<Row>{custom("Neuer Chat", "new_chat"), custom("Support-Ticket er\u00f6ffnen" + ELLIPSIS, "new_ticket"),
                                    custom("Tolvane-Hilfe", "help"), sep(), custom("Fenster zeigen", "show_window"),
                                    custom("Tolvane beenden", "quit")}));
}

TEST_F(Menus, TrayQuitEndsTheApplicationWithZero) {
  ASSERT_TRUE(start());
  // Tray items are chosen by the tray's id and the item's menu id, not by label.
  ASSERT_TRUE(h->choose_tray_item("tolvane", "quit").has_value());
  EXPECT_EQ(h->wait_exit(), 0);
}

TEST_F(Menus, MenuQuitIsTheShellsPredefinedQuit) {
  ASSERT_TRUE(start());
  // The predefined Quit from the table must end the process with status 0, as the tray's quit
  // does.
  ASSERT_TRUE(h->choose_menu_item({"Tolvane", "Tolvane beenden"}).has_value());
  EXPECT_EQ(h->wait_exit(), 0);
}

TEST_F(Menus, ChoicesReachTheDispatcher) {
  ASSERT_TRUE(start());
  // After main finishes loading /chat on the web app's host, the two choices reach its page as
  // app_page_script calls: /chat for new_chat, /support?neu=1 for new_ticket.
  finish_load("main", app_url("/chat"));
  ASSERT_TRUE(h->choose_menu_item({"Ablage", "Neuer Chat"}).has_value());
  ASSERT_TRUE(h->choose_tray_item("tolvane", "new_ticket").has_value());
  h->settle();
  EXPECT_EQ(bridge_evals("main"), (std::vector<std::string>{tolvane_navigation::app_page_script("/chat").value(),
                                                        tolvane_navigation::app_page_script("/support?neu=1").value()}));

  ASSERT_TRUE(h->choose_menu_item({"Ablage", "Neuer Tab"}).has_value());
  h->settle();
  const auto labels = h->labels();
  ASSERT_EQ(labels.size(), 2u);
  // The order of labels is not fixed, so the new tab is whichever label is not main.
  const std::string tab = labels[0] == "main" ? labels[1] : labels[0];
  EXPECT_TRUE(tab.starts_with("tab-")) << tab;
  EXPECT_EQ(h->window(tab)->url.href(), app::start_url());

  ASSERT_TRUE(h->choose_menu_item({"Hilfe", "API-Dokumentation"}).has_value());
  h->settle();
  // A trailing slash on DOCS_URL is dropped before /api is appended, so the expected URL has a
  // single slash at the join.
  std::string docs(settings::DOCS_URL);
  if (docs.ends_with('/')) docs.pop_back();
  EXPECT_EQ(h->opened_urls(), std::vector<std::string>{docs + "/api"});
}

TEST_F(Menus, AnImageThatDoesNotDecodeAbortsStartUp) {
  static constexpr std::array<std::uint8_t, 12> NOT_PNG = {0x89, 'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0};
  // Swapped before start, since start hands the hooks to make_builder; this also replaces the
  // journaled build_tray.
  auto direct = [&] {
    hooks.build_tray = [](const shell::App& a) { return app::desktop::build_tray_with(a, NOT_PNG); };
  };
  direct();
  ASSERT_TRUE(start());
  // The harness starts, but the application ends itself with status 1 and a fatal message naming
  // PNG.
  EXPECT_EQ(h->wait_exit(), 1);
  ASSERT_TRUE(h->fatal_message().has_value());
  EXPECT_NE(h->fatal_message()->find("PNG"), std::string::npos) << *h->fatal_message();
  // Neither a window nor a tray is left after the failed image.
  EXPECT_TRUE(h->labels().empty());
  EXPECT_TRUE(h->backend().trays().empty());
}

}  // namespace
}  // namespace app_test
