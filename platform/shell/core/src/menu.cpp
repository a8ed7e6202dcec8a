// Menus and the tray: the item records, accelerators, installation through the backend, and the
// standard actions of the predefined items.
#include "app_core.hpp"

#include <tolvane/shell/menu.hpp>

#include <png.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tolvane::shell {

// ---------------------------------------------------------------- accelerators

namespace {

// The canonical spellings of named keys; canonical_key returns a match in this exact case.
constexpr std::array<std::string_view, 16> KEY_NAMES = {"Space", "Enter",    "Tab", "Backspace", "Delete", "Escape",
                                                        "Home",  "End",      "PageUp", "PageDown", "Up",  "Down",
                                                        "Left",  "Right",    "Plus", "Insert"};

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A key's canonical spelling, or nothing.
std::optional<std::string> canonical_key(std::string_view token) {
  if (token.size() == 1) {
    const auto c = static_cast<unsigned char>(token[0]);
    // A single character must be printable ASCII other than space, and letters are upper-cased:
    // "a" gives "A", "+" stays "+".
    if (c < 0x21 || c > 0x7E) return std::nullopt;
    return std::string(1, static_cast<char>(std::toupper(c)));
  }
  for (auto name : KEY_NAMES) {
    if (equals_ignore_case(token, name)) return std::string(name);
  }
  // Function keys F1 to F24, any case: "f5" gives "F5". "F25" stops once the number passes 24,
  // "F0" fails the n >= 1 test and "F05" fails the leading-zero test. A lone "F" is caught by the
  // single-character branch above.
  if (token.size() >= 2 && (token[0] == 'F' || token[0] == 'f')) {
    int n = 0;
    for (char c : token.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
      if (n > 24) return std::nullopt;
    }
    if (n >= 1 && token[1] != '0') return "F" + std::to_string(n);
  }
  return std::nullopt;
}

std::unexpected<Error> bad_accelerator(std::string_view text, std::string_view why) {
  return fail("invalid accelerator \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty()) return bad_accelerator(text, "it is empty");
  // Split on '+', where a '+' that is the last character is the key itself ("Cmd++").
  std::vector<std::string_view> tokens;
  // "Cmd++" splits into "Cmd" and "+"; "Ctrl+" into "Ctrl" and an empty token, reported as no key;
  // "+" alone is the key +.
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == start && plus + 1 == text.size()) {
      tokens.push_back(text.substr(plus, 1));
      break;
    }
    if (plus == std::string_view::npos) {
      tokens.push_back(text.substr(start));
      break;
    }
    tokens.push_back(text.substr(start, plus - start));
    start = plus + 1;
    if (start == text.size()) {
      tokens.emplace_back();
      break;
    }
  }
  Accelerator out;
  // Every token but the last is a modifier, and the last is the key.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto token = tokens[i];
    bool* flag = nullptr;
    if (equals_ignore_case(token, "Cmd") || equals_ignore_case(token, "Command") ||
        equals_ignore_case(token, "CmdOrCtrl") || equals_ignore_case(token, "CommandOrControl")) {
      flag = &out.primary;
    } else if (equals_ignore_case(token, "Ctrl") || equals_ignore_case(token, "Control")) {
      flag = &out.ctrl;
    } else if (equals_ignore_case(token, "Shift")) {
      flag = &out.shift;
    } else if (equals_ignore_case(token, "Alt") || equals_ignore_case(token, "Option")) {
      flag = &out.alt;
    } else if (equals_ignore_case(token, "Super") || equals_ignore_case(token, "Meta")) {
      flag = &out.super;
    } else {
      return bad_accelerator(text, "unknown modifier \"" + std::string(token) + "\"");
    }
    // Aliases set the same flag, so "Cmd+Command+X" counts as a repeat.
    if (*flag) return bad_accelerator(text, "the modifier \"" + std::string(token) + "\" is repeated");
    *flag = true;
  }
  const auto key = canonical_key(tokens.back());
  if (!key) {
    return bad_accelerator(text, tokens.back().empty() ? std::string("no key")
                                                       : "unknown key \"" + std::string(tokens.back()) + "\"");
  }
  out.key = *key;
  return out;
}

// Modifiers come out in a fixed order whatever the input order: "shift+cmd+z" becomes
// "Cmd+Shift+Z", which parse_accelerator reads back to the same value.
std::string to_string(const Accelerator& a) {
  std::string out;
  if (a.primary) out += "Cmd+";
  if (a.ctrl) out += "Ctrl+";
  if (a.alt) out += "Alt+";
  if (a.shift) out += "Shift+";
  if (a.super) out += "Super+";
  return out + a.key;
}

// ---------------------------------------------------------------- items

namespace {
// Builds an accelerator with the primary modifier, plus Shift if asked.
Accelerator accel(bool shift, std::string key) {
  return Accelerator{.primary = true, .ctrl = false, .shift = shift, .alt = false, .super = false, .key = std::move(key)};
}
}  // namespace

std::string standard_label(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::About: return "About";
    case PredefinedKind::Separator: return "";
    case PredefinedKind::Services: return "Services";
    case PredefinedKind::Hide: return "Hide";
    case PredefinedKind::HideOthers: return "Hide Others";
    case PredefinedKind::ShowAll: return "Show All";
    case PredefinedKind::Quit: return "Quit";
    case PredefinedKind::CloseWindow: return "Close Window";
    case PredefinedKind::Undo: return "Undo";
    case PredefinedKind::Redo: return "Redo";
    case PredefinedKind::Cut: return "Cut";
    case PredefinedKind::Copy: return "Copy";
    case PredefinedKind::Paste: return "Paste";
    case PredefinedKind::SelectAll: return "Select All";
    case PredefinedKind::Fullscreen: return "Full Screen";
    case PredefinedKind::Minimize: return "Minimize";
    case PredefinedKind::Maximize: return "Maximize";
  }
  return "";
}

// The Linux desktop's usual keys; Hide, Services, Minimize and Maximize have none there.
std::optional<Accelerator> standard_accelerator(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::Quit: return accel(false, "Q");
    case PredefinedKind::CloseWindow: return accel(false, "W");
    case PredefinedKind::Undo: return accel(false, "Z");
    case PredefinedKind::Redo: return accel(true, "Z");
    case PredefinedKind::Cut: return accel(false, "X");
    case PredefinedKind::Copy: return accel(false, "C");
    case PredefinedKind::Paste: return accel(false, "V");
    case PredefinedKind::SelectAll: return accel(false, "A");
    case PredefinedKind::Fullscreen: return Accelerator{.key = "F11"};
    default: return std::nullopt;
  }
}

Result<MenuItem> custom_item(std::string id, std::string label, bool enabled, std::optional<std::string_view> accelerator) {
  // The id is what menu_item_chosen reports for a custom item, so it must not be empty; the label
  // may be.
  if (id.empty()) return fail("the menu item \"" + label + "\" has no id");
  MenuItem item;
  item.kind = MenuItemKind::Custom;
  item.id = std::move(id);
  item.label = std::move(label);
  item.enabled = enabled;
  if (accelerator) {
    auto parsed = parse_accelerator(*accelerator);
    // An accelerator that does not parse makes the whole item fail, with the parser's message.
    if (!parsed) return std::unexpected(parsed.error());
    item.accelerator = std::move(*parsed);
  }
  return item;
}

MenuItem predefined_item(PredefinedKind kind, std::optional<std::string> label) {
  MenuItem item;
  item.kind = MenuItemKind::Predefined;
  item.predefined = kind;
  item.label = label ? std::move(*label) : standard_label(kind);
  // The standard accelerator is always used; only the label can be replaced.
  item.accelerator = standard_accelerator(kind);
  return item;
}

MenuItem about_item(std::optional<std::string> label, AboutMetadata metadata) {
  MenuItem item = predefined_item(PredefinedKind::About, std::move(label));
  item.about = std::move(metadata);
  return item;
}

MenuItem separator() { return predefined_item(PredefinedKind::Separator); }

Result<MenuItem> submenu(std::string label, bool enabled, std::vector<MenuItem> items) {
  if (label.empty()) return fail("a submenu has no label");
  MenuItem item;
  item.kind = MenuItemKind::Submenu;
  item.label = std::move(label);
  item.enabled = enabled;
  item.items = std::move(items);
  return item;
}

MenuBuilder& MenuBuilder::item(Result<MenuItem> item) {
  // The first error sticks: later items are ignored, good ones included, and items() and build()
  // report that first error.
  if (error_) return *this;
  if (!item) {
    error_ = item.error();
  } else {
    items_.push_back(std::move(*item));
  }
  return *this;
}

Result<std::vector<MenuItem>> MenuBuilder::items() const {
  if (error_) return std::unexpected(*error_);
  return items_;
}

Result<Menu> MenuBuilder::build() const {
  auto items = this->items();
  if (!items) return std::unexpected(items.error());
  return Menu{std::move(*items)};
}

Result<void> set_submenu_role(Menu& menu, std::string_view label, SubmenuRole role) {
  // Only top-level submenus are searched, and the first with the label is taken.
  auto found = std::find_if(menu.items.begin(), menu.items.end(), [&](const MenuItem& item) {
    return item.kind == MenuItemKind::Submenu && item.label == label;
  });
  if (found == menu.items.end()) return fail("the menu has no submenu \"" + std::string(label) + "\"");
  // A role other than None is held by at most one top-level item, so it is taken from any other
  // item first.
  if (role != SubmenuRole::None) {
    for (auto& item : menu.items) {
      if (item.role == role) item.role = SubmenuRole::None;
    }
  }
  found->role = role;
  return {};
}

const MenuItem* find_item(const Menu& menu, std::span<const std::string_view> path) {
  const std::vector<MenuItem>* level = &menu.items;
  const MenuItem* found = nullptr;
  // Each label is looked up at the current level; separators are skipped because they carry no
  // label. A path that goes on past an item that is not a submenu finds nothing, and an empty path
  // returns null.
  for (auto label : path) {
    if (level == nullptr) return nullptr;
    auto it = std::find_if(level->begin(), level->end(), [&](const MenuItem& i) {
      return i.label == label && !(i.kind == MenuItemKind::Predefined && i.predefined == PredefinedKind::Separator);
    });
    if (it == level->end()) return nullptr;
    found = &*it;
    level = found->kind == MenuItemKind::Submenu ? &found->items : nullptr;
  }
  return found;
}

namespace {
// Depth-first in menu order, so the first custom item with the id wins; only custom items are
// matched by id.
const MenuItem* find_id_in(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.kind == MenuItemKind::Custom && item.id == id) return &item;
    if (item.kind == MenuItemKind::Submenu) {
      if (const auto* inner = find_id_in(item.items, id)) return inner;
    }
  }
  return nullptr;
}
}  // namespace

const MenuItem* find_item_by_id(const Menu& menu, std::string_view id) { return find_id_in(menu.items, id); }

// ---------------------------------------------------------------- installing

Result<void> set_app_menu(const App& app, Menu menu) {
  auto core = detail::Access::core(app);
  if (!core) return fail(std::string(detail::kAppEnded));
  return core->on_main<void>([&]() -> Result<void> { return core->backend_->set_app_menu(menu); });
}

Result<TrayHandle> create_tray(const App& app, TrayIcon tray) {
  // The returned handle holds only this id, so it must be present.
  if (tray.id.empty()) return fail("a tray icon needs an id");
  auto core = detail::Access::core(app);
  if (!core) return fail(std::string(detail::kAppEnded));
  auto made = core->on_main<void>([&]() -> Result<void> { return core->backend_->create_tray(tray); });
  if (!made) return std::unexpected(made.error());
  return TrayHandle{tray.id};
}

Result<Icon> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("the PNG image does not decode: " + why);
  }
  // Four bytes per pixel with tight rows (row stride 0): a 16 by 16 icon needs 1024 bytes, as
  // PNG_IMAGE_SIZE computes.
  image.format = PNG_FORMAT_RGBA;
  Icon icon;
  icon.width = image.width;
  icon.height = image.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return fail("the PNG image does not decode: " + why);
  }
  return icon;
}

// ---------------------------------------------------------------- predefined actions

namespace detail {

void AppCore::menu_item_chosen(const MenuItem& item) {
  // A custom item reports its id; submenus do nothing.
  if (item.kind == MenuItemKind::Custom) {
    menu_event(item.id);
    return;
  }
  if (item.kind != MenuItemKind::Predefined) return;
  Backend& b = *backend_;
  const auto labels = b.window_labels();
  std::optional<std::string> focused;
  // The focused window is the first focused one in label order; a window whose focus cannot be
  // read counts as not focused.
  for (const auto& label : labels) {
    if (auto f = b.is_focused(label); f && *f) {
      focused = label;
      break;
    }
  }
  guarded("a predefined menu item", [&] {
    switch (item.predefined) {
      case PredefinedKind::About:
        // Without metadata on the item, About shows the package name and version.
        b.show_about(item.about.value_or(AboutMetadata{.name = setup_.package.name,
                                                       .version = semver::to_string(setup_.package.version),
                                                       .copyright = {},
                                                       .website = {},
                                                       .website_label = {}}));
        return;
      case PredefinedKind::Separator:
      case PredefinedKind::Services:
        return;
      case PredefinedKind::Quit:
        b.quit(0);
        return;
      case PredefinedKind::Hide:
        for (const auto& label : labels) (void)b.hide(label);
        return;
      case PredefinedKind::HideOthers:
        for (const auto& label : labels) {
          // With no focused window, the comparison never matches, so every window is hidden.
          if (label != focused) (void)b.hide(label);
        }
        return;
      case PredefinedKind::ShowAll:
        for (const auto& label : labels) (void)b.show(label);
        return;
      default:
        break;
    }
    // The remaining actions act on the focused window and do nothing without one.
    if (!focused) return;
    switch (item.predefined) {
      case PredefinedKind::CloseWindow:
        (void)b.close(*focused);
        return;
      case PredefinedKind::Fullscreen:
        (void)b.toggle_fullscreen(*focused);
        return;
      case PredefinedKind::Minimize:
        (void)b.minimize(*focused);
        return;
      case PredefinedKind::Maximize:
        (void)b.toggle_maximize(*focused);
        return;
      default:
        (void)b.edit(*focused, item.predefined);
        return;
    }
  });
}

}  // namespace detail
}  // namespace tolvane::shell
