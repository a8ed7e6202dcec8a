// Data generated at build time (see config/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane_config::generated {

extern const std::uint8_t INDEX_HTML_BR[];  // Brotli stream of assets/index.html
extern const std::size_t INDEX_HTML_BR_SIZE;
extern const std::uint8_t TRAY_PNG[];  // the tray image, written by tools/make_tray_png.cpp
extern const std::size_t TRAY_PNG_SIZE;

}  // namespace tolvane_config::generated
