// The default window icon, drawn at compile time and stored as raw pixels so that nothing is
// decoded at start: a dark blue-grey square with rounded corners and a white "T", on transparent.

#include <tolvane/config.hpp>

namespace tolvane_config {
namespace {

constexpr std::uint32_t SIZE = 32;

// Share of the pixel (px, py) inside the rounded square, from 4 x 4 samples.
constexpr double coverage(std::uint32_t px, std::uint32_t py) {
  constexpr double left = 1, top = 1, right = 31, bottom = 31, radius = 7;
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      double x = px + (sx + 0.5) / 4;
      double y = py + (sy + 0.5) / 4;
      double dx = x < left + radius ? left + radius - x : (x > right - radius ? x - (right - radius) : 0);
      double dy = y < top + radius ? top + radius - y : (y > bottom - radius ? y - (bottom - radius) : 0);
      bool in_box = x >= left && x <= right && y >= top && y <= bottom;
      if (in_box && dx * dx + dy * dy <= radius * radius) ++inside;
    }
  }
  return inside / 16.0;
}

constexpr bool in_letter(std::uint32_t x, std::uint32_t y) {
  bool bar = x >= 9 && x < 23 && y >= 8 && y < 12;
  bool stem = x >= 14 && x < 18 && y >= 8 && y < 24;
  return bar || stem;
}

constexpr std::array<std::uint8_t, SIZE * SIZE * 4> draw() {
  std::array<std::uint8_t, SIZE * SIZE * 4> rgba{};
  for (std::uint32_t y = 0; y < SIZE; ++y) {
    for (std::uint32_t x = 0; x < SIZE; ++x) {
      std::size_t i = (y * SIZE + x) * 4;
      double c = coverage(x, y);
      if (c == 0) continue;  // transparent black
      bool white = in_letter(x, y);
      rgba[i + 0] = white ? 0xFF : 0x18;
      rgba[i + 1] = white ? 0xFF : 0x21;
      rgba[i + 2] = white ? 0xFF : 0x3A;
      rgba[i + 3] = static_cast<std::uint8_t>(c * 255 + 0.5);
    }
  }
  return rgba;
}

constexpr auto PIXELS = draw();

}  // namespace

shell::Icon default_window_icon() {
  return shell::Icon{SIZE, SIZE, std::vector<std::uint8_t>(PIXELS.begin(), PIXELS.end())};
}

}  // namespace tolvane_config
