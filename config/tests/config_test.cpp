/*
 * Tests of the built configuration. The Setup fixture builds the default ShellSetup once per suite
 * and shares it with every TEST_F, which compare identity, plugin settings, package details, the
 * loading page, the window icon and the page scripts against fixed values. The tray PNG is walked
 * chunk by chunk and then decoded with libpng. A local runtime Base64 checks the compile-time key
 * encoding, and the last test feeds bad texts through build_shell_setup to reach each ConfigError.
 */
#include <tolvane/build_settings.hpp>
#include <tolvane/config.hpp>

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace tolvane_config {
namespace {

namespace settings = tolvane::settings;

// Returns the whole file as bytes; a file that cannot be opened records a test failure and yields
// an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A runtime encoder with the same alphabet and padding, written apart from the compile-time one so
// that the two can be compared.
std::string base64(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += i + 1 < in.size() ? a[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? a[n & 63] : '=';
  }
  return out;
}

// Builds the default setup once for the suite; the heap object is shared by every TEST_F and freed
// in TearDownTestSuite.
class Setup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto built = build_shell_setup(make_asset_table());
    ASSERT_TRUE(built.has_value()) << built.error().message;
    setup = new tolvane::shell::ShellSetup(std::move(*built));
  }
  static void TearDownTestSuite() {
    delete setup;
    setup = nullptr;
  }
  static tolvane::shell::ShellSetup* setup;
};
tolvane::shell::ShellSetup* Setup::setup = nullptr;

// Checks every field that app_settings sets, so any changed default shows up here.
TEST_F(Setup, IdentityAndSettings) {
  const auto& s = setup->settings;
  EXPECT_EQ(s.product_name, "Tolvane");
  EXPECT_EQ(s.version, "0.5.0");
  EXPECT_EQ(s.identifier, settings::APP_IDENTIFIER);
  EXPECT_TRUE(s.windows.empty());
  EXPECT_FALSE(s.tray.has_value());
  EXPECT_FALSE(s.content_policy.has_value());
  EXPECT_FALSE(s.dev_content_policy.has_value());
  EXPECT_FALSE(s.freeze_prototype);
  EXPECT_FALSE(s.asset_protocol_enabled);
  EXPECT_TRUE(s.asset_protocol_scope.empty());
  EXPECT_FALSE(s.isolation_dir.has_value());
  EXPECT_FALSE(s.response_headers.has_value());
  EXPECT_FALSE(s.private_api);
  EXPECT_TRUE(s.global_bridge);
  EXPECT_EQ(s.frontend_dist, "../dist");
  EXPECT_FALSE(s.dev_url.has_value());
  EXPECT_EQ(s.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                       "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(setup->app_icon.has_value());
  EXPECT_FALSE(setup->tray_icon.has_value());
}

TEST_F(Setup, PluginSettingsExactly) {
  const std::string key = read_file(TOLVANE_UPDATE_PUBKEY_FILE);
  // The dump lists "deep-link" before "updater" because nlohmann::json objects keep their keys in
  // sorted order by default.
  const std::string expected = std::string(R"({"deep-link":{"desktop":{"schemes":["tolvane"]}},)") +
                               R"("updater":{"endpoints":["https://)" + std::string(settings::APP_HOST) +
                               R"(/app-updates/{{target}}/{{arch}}/{{current_version}}"],"pubkey":")" + base64(key) +
                               R"("}})";
  EXPECT_EQ(nlohmann::json(setup->settings.plugin_settings).dump(), expected);

  // The key file: two lines, each ended by a line feed; the comment's length varies with the key id.
  ASSERT_EQ(std::count(key.begin(), key.end(), '\n'), 2);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(key.rfind("untrusted comment: ", 0), 0u);
  // The length of the second line without its line feed: the size, minus the index of the first
  // '\n', minus that '\n' and the final one, must be 56.
  EXPECT_EQ(key.size() - key.find('\n') - 2, 56u);
  // The compile-time encoding must match the runtime one for the same file.
  EXPECT_EQ(update_pubkey(), base64(key));

  // The endpoint is an https URL on APP_HOST without a port.
  auto endpoint = tolvane::url::parse(update_endpoint());
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->scheme, "https");
  // The host is exactly APP_HOST and no port is parsed, so the endpoint text carries none.
  EXPECT_EQ(endpoint->host, std::string(settings::APP_HOST));
  EXPECT_FALSE(endpoint->port.has_value());
  EXPECT_FALSE(endpoint->query.has_value());
}

TEST_F(Setup, PackageDetails) {
  const auto& p = setup->package;
  EXPECT_EQ(p.name, "Tolvane");
  // Version 0.5.0 with both of its trailing parts empty.
  EXPECT_EQ(p.version, (tolvane::semver::Version{0, 5, 0, {}, {}}));
  EXPECT_EQ(tolvane::semver::to_string(p.version), "0.5.0");
  EXPECT_TRUE(p.authors.empty());
  EXPECT_EQ(p.package_name, "tolvane-app");
  EXPECT_NE(p.description.find("https://" + std::string(settings::APP_HOST)), std::string::npos);
  EXPECT_EQ(p.description.find('\n'), std::string::npos);
}

TEST_F(Setup, LoadingPage) {
  const std::string file = read_file(std::string(TOLVANE_SOURCE_DIR) + "/config/assets/index.html");
  // The fixed size means any edit to the page must also change this number and the literal below.
  ASSERT_EQ(file.size(), 362u);
  auto page = tolvane::shell::lookup_asset(setup->assets, "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, file);
  EXPECT_EQ(*page,
            "<!doctype html>\n"
            "<html lang=\"de\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
            "initial-scale=1\"><title>Tolvane</title>\n"
            "<style>body{margin:0;display:grid;place-items:center;height:100vh;font-family:-apple-system,system-ui,"
            "sans-serif;color:#18213a;background:#fff}</style></head>\n"
            "<body><p>Tolvane wird geladen \u2026</p></body></html>\n");
  EXPECT_NE(page->find("Tolvane wird geladen \xE2\x80\xA6"), std::string::npos);

  // Lookup is exact: a missing leading slash, a change of case, a trailing slash and the empty key
  // all miss.
  for (const char* key : {"index.html", "/", "/INDEX.html", "/Index.html", "/index.html/", ""}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(tolvane::shell::lookup_asset(setup->assets, key).has_value());
  }
  const auto& stored = setup->assets.assets.at("/index.html");
  // The stored form is smaller than the file, so it is kept compressed.
  EXPECT_LT(stored.size(), file.size());
  std::cout << "[ config   ] loading page: " << file.size() << " bytes, stored as " << stored.size()
            << " Brotli bytes\n";
}

// Four damaged streams: cut to half, one byte XORed with 0x5A in the middle, one extra 0x01 byte
// after the stream, and an empty one.
TEST_F(Setup, DamagedPageIsAbsent) {
  const auto& good = setup->assets.assets.at("/index.html");
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto flipped = good;
  flipped[good.size() / 2] ^= 0x5A;
  // The vector is one byte longer than the stream and filled with 0x01; copying the stream over
  // its front leaves a single trailing byte.
  std::vector<std::uint8_t> trailing(good.size() + 1, 0x01);  // one byte after the stream
  std::copy(good.begin(), good.end(), trailing.begin());
  for (const auto& bytes : {truncated, flipped, trailing, std::vector<std::uint8_t>{}}) {
    tolvane::shell::AssetTable table;
    table.assets["/index.html"] = bytes;
    auto page = tolvane::shell::lookup_asset(table, "/index.html");
    // A flipped byte may still decode, but never to the page: it must not pass as the page.
    if (page) {
      // A flipped stream that still decodes must at least give something other than the page.
      EXPECT_NE(*page, *tolvane::shell::lookup_asset(setup->assets, "/index.html"));
    }
  }
  tolvane::shell::AssetTable table;
  table.assets["/index.html"] = truncated;
  // The truncated stream, unlike the flipped one, must not decode at all.
  EXPECT_FALSE(tolvane::shell::lookup_asset(table, "/index.html").has_value());
}

TEST_F(Setup, DefaultWindowIcon) {
  const auto& icon = setup->default_window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  // The corners and (1,1) and (30,30) lie outside the rounded square: for (1,1) every sample is
  // about 9.2 from the corner centre (8,8), beyond the radius of 7.
  for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}, {1u, 1u}, {30u, 30u}}) {
    EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  }
  // Fully inside: for (27,27) each sample is at most about 3.9 from each edge of the inner box, a
  // squared distance of at most about 30, under 49.
  for (auto [x, y] : {std::pair{16u, 16u}, {4u, 16u}, {16u, 4u}, {27u, 27u}}) {
    EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
  }
  // Straight alpha: an edge pixel keeps the full colour of the square.
  bool partial = false;
  // 1024 = 32 x 32 pixels; only partly covered edge pixels are checked.
  for (std::uint32_t i = 0; i < 1024; ++i) {
    auto a = icon.rgba[i * 4 + 3];
    if (a > 0 && a < 255) {
      partial = true;
      // Edge pixels never meet the letter, which spans columns 9 to 22 and rows 8 to 23, so each
      // keeps the square's colour at full strength.
      EXPECT_EQ(icon.rgba[i * 4 + 0], 0x18);
      EXPECT_EQ(icon.rgba[i * 4 + 1], 0x21);
      EXPECT_EQ(icon.rgba[i * 4 + 2], 0x3A);
    }
  }
  EXPECT_TRUE(partial);
}

TEST(TrayImage, IsA44PixelRgbaPngWithSrgbAndExif) {
  auto png = tray_icon_png();
  ASSERT_GT(png.size(), 8u);
  // The fixed eight-byte PNG signature.
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));

  // Walk the chunks: IHDR says 44 x 44, 8 bits, RGBA; sRGB and eXIf come before the pixels.
  std::vector<std::string> chunks;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           std::uint32_t{png[at + 3]};
  };
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the step of 12
  // + length; the walk stops when no full header fits.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    std::uint32_t length = be32(at);
    std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    if (type == "IHDR") {
      // IHDR data starts 8 bytes in: width, then height, then bit depth at +16 and colour type at
      // +17.
      EXPECT_EQ(be32(at + 8), 44u);
      EXPECT_EQ(be32(at + 12), 44u);
      EXPECT_EQ(png[at + 16], 8);  // bit depth
      EXPECT_EQ(png[at + 17], 6);  // colour type: RGBA
    }
    chunks.push_back(type);
    at += 12 + length;
  }
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  // The index of the first chunk of a type; a missing type gives chunks.size(), so a missing sRGB
  // or eXIf chunk fails the comparisons below.
  auto pos = [&](const char* t) { return std::find(chunks.begin(), chunks.end(), t) - chunks.begin(); };
  EXPECT_LT(pos("sRGB"), pos("IDAT"));
  EXPECT_LT(pos("eXIf"), pos("IDAT"));

  // And libpng decodes it.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  image.format = PNG_FORMAT_RGBA;
  // With format RGBA, PNG_IMAGE_SIZE is width x height x 4 bytes.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  EXPECT_EQ(image.width, 44u);
  EXPECT_EQ(image.height, 44u);
  EXPECT_EQ(pixels[3], 0);                       // transparent corner
  // The pixel at column 8 of row 20.
  EXPECT_EQ(pixels[(20 * 44 + 8) * 4 + 3], 255);  // inside the bubble
}

TEST_F(Setup, PageScriptsInTheirOrder) {
  const auto& scripts = setup->page_scripts;
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_NE(scripts[0].find("window.__tolvaneIpc"), std::string::npos);
  EXPECT_NE(scripts[0].find("\"__tolvane\""), std::string::npos);
  const char* keys[] = {"plugin:deep-link|", "plugin:dialog|", "plugin:opener|", "plugin:updater|"};
  for (std::size_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(scripts[i].find(keys[i - 1]), std::string::npos);
    // The guard comes before anything touches the bridge object.
    auto guard = scripts[i].find("if (!bridge) return;");
    ASSERT_NE(guard, std::string::npos);
    // The first "bridge." must come after the guard; the declaration "var bridge =" does not match
    // that text.
    EXPECT_LT(guard, scripts[i].find("bridge."));
  }
}

// Runs without the fixture: each case builds its own setup from its own texts.
TEST(BuildShellSetup, BadTextsAreConfigurationErrors) {
  auto texts = default_setup_texts();
  EXPECT_EQ(texts.version, "0.5.0");
  EXPECT_EQ(texts.remote_pattern, "https://" + std::string(settings::APP_HOST) + "/*");
  EXPECT_EQ(texts.window_patterns, (std::vector<std::string>{"main", "tab-*"}));

  struct Case {
    SetupTexts texts;
    const char* says;
  };
  auto bad_version = texts;
  // Four bad texts: a version with two parts, a leading zero, a named group ":path" in the URL
  // pattern, and a relative pattern with no base URL; each case names the part of the message
  // expected.
  bad_version.version = "0.5";
  auto leading_zero = texts;
  leading_zero.version = "0.05.0";
  auto bad_pattern = texts;
  bad_pattern.remote_pattern = "https://" + std::string(settings::APP_HOST) + "/:path";
  auto relative = texts;
  relative.remote_pattern = "/*";
  const Case cases[] = {
      {bad_version, "invalid version \"0.5\""},
      {leading_zero, "leading zero"},
      {bad_pattern, "named groups"},
      {relative, "base URL"},
  };
  for (const auto& c : cases) {
    auto built = build_shell_setup(make_asset_table(), c.texts);
    ASSERT_FALSE(built.has_value()) << c.says;
    EXPECT_NE(built.error().message.find(c.says), std::string::npos) << built.error().message;
    // The caller prints the message as one line on standard error, so it must not contain a line
    // feed.
    EXPECT_EQ(built.error().message.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane_config
