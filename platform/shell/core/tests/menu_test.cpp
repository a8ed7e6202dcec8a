// Menu records: accelerators, the first error of a menu build, submenu roles, lookups, and PNG
// decoding for tray icons.
#include <tolvane/shell/menu.hpp>

#include <gtest/gtest.h>
#include <png.h>

#include <array>

using namespace tolvane::shell;

namespace {

// Each row pairs an input with the canonical text to_string prints back, or nullptr when parsing
// must fail. Case is ignored, CmdOrCtrl becomes Cmd and Option becomes Alt, and Cmd is printed
// before Shift whatever the input order. A plus right after "Cmd+" is read as the plus key itself.
// F11 and F24 parse while F0 and F25 do not. An empty key, a lone or unknown or repeated modifier,
// a multi-character key, a non-ASCII letter and a space are all rejected.
TEST(Accelerator, ParsesTheShellsSyntax) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: an error
  };
  const Case cases[] = {
      {"Cmd+,", "Cmd+,"},          {"Cmd+N", "Cmd+N"},     {"cmd+t", "Cmd+T"},
      {"CmdOrCtrl+Shift+z", "Cmd+Shift+Z"}, {"Ctrl+Alt+Delete", "Ctrl+Alt+Delete"},
      {"F11", "F11"},              {"Cmd++", "Cmd++"} /* "+" as the key */,
      {"Option+f24", "Alt+F24"},   {"Shift+Cmd+Q", "Cmd+Shift+Q"},
      {"", nullptr},               {"Cmd+", nullptr},      {"Cmd", nullptr},
      {"Hyper+N", nullptr},        {"Cmd+Cmd+N", nullptr}, {"Cmd+NN", nullptr},
      {"Cmd+F25", nullptr},        {"Cmd+F0", nullptr},    {"Cmd+ü", nullptr},
      {"Cmd+ ", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      if (!parsed) {
        // Each error message must quote the rejected text, so it is clear which accelerator
        // failed.
        EXPECT_NE(parsed.error().message.find(c.text), std::string::npos) << parsed.error().message;
      }
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
      EXPECT_EQ(to_string(*parsed), c.canonical) << c.text;
    }
  }
}

// The builder keeps taking items after a failure, but build() returns no menu and reports only the
// first error, the bad accelerator on item b. Nothing from the later items is reported.
TEST(MenuBuild, KeepsTheFirstErrorAndDropsTheItems) {
  MenuBuilder builder;
  builder.item(custom_item("a", "A", true, "Cmd+A"))
      .item(custom_item("b", "B", true, "Cmd+Nope"))
      .item(custom_item("", "C"))
      .item(custom_item("d", "D"));
  auto menu = builder.build();
  ASSERT_FALSE(menu.has_value());
  EXPECT_NE(menu.error().message.find("Cmd+Nope"), std::string::npos) << menu.error().message;

  // A submenu built from a failing builder fails the menu that takes it.
  MenuBuilder inner;
  // An empty accelerator string is itself an error here. items() therefore returns the error, and
  // the outer builder receives it through the std::unexpected branch.
  inner.item(custom_item("x", "X", true, ""));
  auto items = inner.items();
  ASSERT_FALSE(items.has_value());
  MenuBuilder outer;
  outer.item(items ? submenu("S", true, *items) : std::unexpected(items.error()));
  EXPECT_FALSE(outer.build().has_value());
  // A submenu with an empty label fails even when it has no children.
  EXPECT_FALSE(submenu("", true, {}).has_value());
}

// Predefined items get an empty id. A given label replaces the default, while Copy keeps its
// default label. Quit gets Cmd+Q and Services gets no accelerator. about_item keeps the metadata
// so it compares equal to what was passed.
TEST(MenuBuild, PredefinedItemsCarryLabelAndStandardKeys) {
  const auto quit = predefined_item(PredefinedKind::Quit, "Beenden");
  EXPECT_EQ(quit.kind, MenuItemKind::Predefined);
  EXPECT_EQ(quit.label, "Beenden");
  EXPECT_EQ(quit.id, "");
  ASSERT_TRUE(quit.accelerator.has_value());
  EXPECT_EQ(to_string(*quit.accelerator), "Cmd+Q");
  EXPECT_EQ(predefined_item(PredefinedKind::Copy).label, "Copy");
  EXPECT_FALSE(predefined_item(PredefinedKind::Services).accelerator.has_value());
  const AboutMetadata about{"N", "1.0.0", "(c)", "https://x.example", "x.example"};
  EXPECT_EQ(about_item("Über", about).about, about);
}

// Submenus are addressed by their label, and set_submenu_role fails when no submenu has that
// label. Giving a role already held elsewhere moves it and resets the old holder to None.
// find_item walks a path of labels and find_item_by_id matches ids case-sensitively; both return a
// pointer into the menu, the same one for the same item.
TEST(MenuBuild, RolesAndLookups) {
  MenuBuilder builder;
  builder.item(submenu("Ablage", true, {custom_item("new_tab", "Neuer Tab", true, "Cmd+T").value(), separator()}))
      .item(submenu("Fenster", true, {predefined_item(PredefinedKind::Minimize)}));
  auto menu = builder.build().value();
  EXPECT_TRUE(set_submenu_role(menu, "Fenster", SubmenuRole::Windows).has_value());
  EXPECT_FALSE(set_submenu_role(menu, "Hilfe", SubmenuRole::Help).has_value());
  EXPECT_EQ(menu.items[1].role, SubmenuRole::Windows);
  // A role moves: one submenu holds it at a time.
  EXPECT_TRUE(set_submenu_role(menu, "Ablage", SubmenuRole::Windows).has_value());
  EXPECT_EQ(menu.items[0].role, SubmenuRole::Windows);
  EXPECT_EQ(menu.items[1].role, SubmenuRole::None);

  const std::array<std::string_view, 2> path{"Ablage", "Neuer Tab"};
  const MenuItem* item = find_item(menu, path);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->id, "new_tab");
  EXPECT_EQ(find_item_by_id(menu, "new_tab"), item);
  EXPECT_EQ(find_item_by_id(menu, "New_Tab"), nullptr);
  const std::array<std::string_view, 2> missing{"Ablage", "Neuer Chat"};
  EXPECT_EQ(find_item(menu, missing), nullptr);
}

// Writes a width by height image in the given libpng simplified format and returns the PNG bytes.
// Pixel byte i holds i*7 cut to eight bits, so decoded bytes can be predicted. The first write,
// with a null buffer, only reports the needed size. The second fills the buffer and sets size to
// the bytes written, which the final resize applies.
std::vector<std::uint8_t> encode(std::uint32_t width, std::uint32_t height, std::uint32_t format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::vector<std::uint8_t> out(size);
  EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

// Three by two RGBA is 24 bytes, and byte 7, the second pixel's alpha, reads 7*7 = 49 unchanged.
// Two by two grey expands to 16 RGBA bytes with alpha 255.
TEST(DecodePng, GivesStraightRgbaOrAnError) {
  auto rgba = decode_png(encode(3, 2, PNG_FORMAT_RGBA));
  ASSERT_TRUE(rgba.has_value()) << rgba.error().message;
  EXPECT_EQ(rgba->width, 3u);
  EXPECT_EQ(rgba->height, 2u);
  ASSERT_EQ(rgba->rgba.size(), 24u);
  EXPECT_EQ(rgba->rgba[7], 49);
  // Grey without alpha comes out opaque RGBA.
  auto grey = decode_png(encode(2, 2, PNG_FORMAT_GRAY));
  ASSERT_TRUE(grey.has_value());
  EXPECT_EQ(grey->rgba.size(), 16u);
  EXPECT_EQ(grey->rgba[3], 255);

  auto bytes = encode(4, 4, PNG_FORMAT_RGBA);
  // Empty input, three bytes that are no PNG signature, and a valid file cut after 40 bytes must
  // each give an error instead of an image.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {1, 2, 3},
      std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40),  // cut inside the image data
  };
  for (const auto& b : bad) {
    auto decoded = decode_png(b);
    EXPECT_FALSE(decoded.has_value()) << b.size();
  }
}

}  // namespace
