// Writes the tray image: 44 x 44 RGBA PNG, a black speech bubble with a transparent "T" cut out
// (drawn as a template image: only its alpha matters), with an sRGB chunk and an eXIf chunk that
// says "upright". Run by the build; the output is embedded into tolvane_config.

#include <png.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int SIZE = 44;

bool in_bubble(double x, double y) {
  // Body: a rounded rectangle; tail: a triangle below its lower left.
  constexpr double left = 4, top = 6, right = 40, bottom = 32, radius = 9;
  double dx = x < left + radius ? left + radius - x : (x > right - radius ? x - (right - radius) : 0);
  double dy = y < top + radius ? top + radius - y : (y > bottom - radius ? y - (bottom - radius) : 0);
  bool body = x >= left && x <= right && y >= top && y <= bottom && dx * dx + dy * dy <= radius * radius;
  bool tail = y >= 30 && y <= 40 && x >= 10 && x <= 20 - (y - 30);
  return body || tail;
}

bool in_letter(double x, double y) {
  bool bar = x >= 14 && x < 30 && y >= 12 && y < 16;
  bool stem = x >= 20 && x < 24 && y >= 12 && y < 27;
  return bar || stem;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> rgba(SIZE * SIZE * 4, 0);
  for (int py = 0; py < SIZE; ++py) {
    for (int px = 0; px < SIZE; ++px) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          double x = px + (sx + 0.5) / 4, y = py + (sy + 0.5) / 4;
          if (in_bubble(x, y) && !in_letter(x, y)) ++inside;
        }
      rgba[static_cast<std::size_t>((py * SIZE + px) * 4 + 3)] = static_cast<std::uint8_t>(inside * 255 / 16);
    }
  }

  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "%s: cannot write PNG\n", argv[1]);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return 1;
  }
  png_init_io(png, out);
  png_set_IHDR(png, info, SIZE, SIZE, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  // Exif, big-endian TIFF: one IFD with one entry, Orientation (0x0112, SHORT, 1) = 1 (upright).
  static std::array<png_byte, 26> exif = {'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08,  // header, IFD at 8
                                          0x00, 0x01,                                      // one entry
                                          0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,  // tag, type, count
                                          0x00, 0x01, 0x00, 0x00,                          // value 1
                                          0x00, 0x00, 0x00, 0x00};                         // no next IFD
  png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  png_write_info(png, info);
  for (int y = 0; y < SIZE; ++y) png_write_row(png, &rgba[static_cast<std::size_t>(y * SIZE * 4)]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
