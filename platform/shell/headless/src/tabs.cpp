// Native windows of the headless backend: measures computed from a window's size, title bar and
// tab group (or pinned by a test), and tab groups.
#include <tolvane/shell/headless/backend.hpp>

#include <algorithm>

namespace tolvane::shell::headless {

namespace {
// Error for a label with no window, shared by the lookups below.
Error missing(std::string_view label) { return Error{"window \"" + std::string(label) + "\" not found"}; }
}  // namespace

// Linear search. A label belongs to at most one group, since add_tabbed_window removes the child
// from its old group before inserting it.
HeadlessBackend::TabGroup* HeadlessBackend::group_of(std::string_view label) {
  for (auto& g : groups_) {
    if (std::find(g.tabs.begin(), g.tabs.end(), label) != g.tabs.end()) return &g;
  }
  return nullptr;
}

const HeadlessBackend::TabGroup* HeadlessBackend::group_of(std::string_view label) const {
  for (const auto& g : groups_) {
    if (std::find(g.tabs.begin(), g.tabs.end(), label) != g.tabs.end()) return &g;
  }
  return nullptr;
}

// The newly selected tab takes the place of the one before it: shown when that one was.
void HeadlessBackend::select_tab(TabGroup& group, const std::string& label) {
  // Reselecting the selected tab changes nothing, including its visibility.
  if (group.selected == label) return;
  auto* before = find(group.selected);
  auto* after = find(label);
  // Visibility passes over only when both windows exist: with a shown tab a selected and b newly
  // selected, b becomes shown and a hidden.
  if (before != nullptr && after != nullptr && before->visible) after->visible = true;
  if (before != nullptr) before->visible = false;
  group.selected = label;
}

// Runs under mu_ held by its caller, add_tabbed_window.
void HeadlessBackend::leave_group(std::string_view label) {
  auto* group = group_of(label);
  if (group == nullptr) return;
  auto& tabs = group->tabs;
  const auto at = std::find(tabs.begin(), tabs.end(), label);
  // The index is taken before erase so the neighbour can be found afterwards.
  const auto index = static_cast<std::size_t>(at - tabs.begin());
  tabs.erase(at);
  if (group->selected == label && !tabs.empty()) {
    // Its neighbour takes its place, shown when it was.
    const std::string next = tabs[std::min(index, tabs.size() - 1)];
    auto* leaving = find(label);
    auto* taking = find(next);
    if (leaving != nullptr && taking != nullptr && leaving->visible) taking->visible = true;
    group->selected = next;
  }
  // A group with fewer than two tabs is dissolved, so a lone window never has a group. The
  // comparison is by address because labels may already be gone from it.
  if (tabs.size() < 2) {
    std::erase_if(groups_, [&](const TabGroup& g) { return &g == group; });
  }
}

// The checks run in order: unknown window, then an injected native error, then pinned measures,
// and only then computed ones.
Result<NativeMeasures> HeadlessBackend::native_measures(std::string_view label) {
  std::lock_guard lock(mu_);
  const auto* w = find(label);
  if (w == nullptr) return std::unexpected(missing(label));
  if (w->native_error) return fail(*w->native_error);
  if (w->pinned_measures) return *w->pinned_measures;
  const Size inner = w->settings.inner_size.value_or(DEFAULT_INNER_SIZE);
  const bool overlay = w->settings.title_bar_style == TitleBarStyle::Overlay;
  // The content's top offset is the title bar height, plus the tab bar height when the window is
  // in a group.
  const double chrome = TITLE_BAR_HEIGHT + (group_of(label) != nullptr ? TAB_BAR_HEIGHT : 0);
  // An overlaid title bar lies over the page; a visible one sits above it.
  const double height = overlay ? inner.height : inner.height + TITLE_BAR_HEIGHT;
  NativeMeasures m;
  m.frame = Rect{0, 0, inner.width, height};
  // With inner size 800×600, no overlay and no group, the frame is 600 + TITLE_BAR_HEIGHT high and
  // the content starts at TITLE_BAR_HEIGHT with height 600. max keeps the height from going
  // negative under an overlay.
  m.content_layout = Rect{0, chrome, inner.width, std::max(0.0, height - chrome)};
  return m;
}

Result<void> HeadlessBackend::add_tabbed_window(std::string_view parent, std::string_view child,
                                                TabPlacement placement) {
  std::lock_guard lock(mu_);
  auto* p = find(parent);
  auto* c = find(child);
  if (p == nullptr) return std::unexpected(missing(parent));
  if (c == nullptr) return std::unexpected(missing(child));
  if (parent == child) return fail("a window cannot be a tab of itself");
  // Both windows must have the same identifier, and a parent without one is refused even when the
  // child also lacks one.
  if (!p->settings.tabbing_identifier || p->settings.tabbing_identifier != c->settings.tabbing_identifier) {
    return fail("the windows \"" + std::string(parent) + "\" and \"" + std::string(child) +
                "\" do not share a tabbing identifier");
  }
  c->ops.emplace_back("add_tabbed_window");
  // If the child and the parent were the only two tabs of a group, leaving dissolves that group,
  // and a new one is made below.
  leave_group(child);
  auto* group = group_of(parent);
  if (group == nullptr) {
    // A new group starts with the parent as its only tab and its selected tab.
    groups_.push_back(TabGroup{{std::string(parent)}, std::string(parent)});
    group = &groups_.back();
  }
  auto at = std::find(group->tabs.begin(), group->tabs.end(), parent);
  // Above puts the child just after the parent in tabs; any other placement puts it just before.
  if (placement == TabPlacement::Above) ++at;
  group->tabs.insert(at, std::string(child));
  // Behind the selected tab until it is selected.
  bool had_focus = c->focused;
  c->visible = false;
  c->focused = false;
  // The lost focus is reported through emit_later, and only if the child had focus.
  if (had_focus) emit_later(std::string(child), WindowEventKind::Unfocused);
  return {};
}

Result<void> HeadlessBackend::make_key_and_order_front(std::string_view label) {
  // Selects the window's tab if it is grouped, shows it and unminimizes it; focus moves only when
  // the operation succeeded.
  auto done = op(label, "make_key_and_order_front", [this](WindowState& w) {
    if (auto* group = group_of(w.label)) select_tab(*group, w.label);
    w.visible = true;
    w.minimized = false;
  });
  if (done) move_focus(std::string(label));
  return done;
}

// nullopt unpins; an unknown label is ignored.
void HeadlessBackend::pin_measures(std::string_view label, std::optional<NativeMeasures> measures) {
  std::lock_guard lock(mu_);
  if (auto* w = find(label)) w->pinned_measures = measures;
}

// nullopt clears the injected error so measures are computed again.
void HeadlessBackend::fail_native(std::string_view label, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  if (auto* w = find(label)) w->native_error = std::move(error);
}

std::vector<std::string> HeadlessBackend::tab_group(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto* g = group_of(label);
  // An ungrouped window gives an empty list, never a list of only itself.
  return g ? g->tabs : std::vector<std::string>{};
}

std::optional<std::string> HeadlessBackend::selected_tab(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto* g = group_of(label);
  if (g == nullptr) return std::nullopt;
  return g->selected;
}

}  // namespace tolvane::shell::headless
