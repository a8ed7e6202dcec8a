// The release command end to end: scripts/release builds the install tree, packs, signs (with a
// throwaway key made here by minisign, whose public key the build compiles in) and writes the
// manifest; the update service then finds, verifies and installs that very package.
#include "update_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace update_test;


fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tolvane-release-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

TEST(Release, APackageMadeByTheReleaseCommandInstallsThroughTheService) {
  const fs::path dir = temp_dir();
  const fs::path pub = dir / "release.pub", sec = dir / "release.key", out = dir / "out";
  ASSERT_EQ(std::system(("minisign -G -W -p " + quoted(pub) + " -s " + quoted(sec) + " >/dev/null").c_str()), 0);

  LocalServer server;
  const std::string package_url = server.url("/tolvane.tar.gz");
  const std::string release = "CMAKE_BUILD_PARALLEL_LEVEL=4 " + quoted(fs::path(TOLVANE_SOURCE_DIR) / "scripts/release") +
                              " --secret-key " + quoted(sec) + " --url '" + package_url + "' --out " + quoted(out) +
                              " --build-dir " + quoted(dir / "build") + " -- -DTOLVANE_UPDATE_PUBKEY_FILE=" + quoted(pub) +
                              " > " + quoted(dir / "release.log") + " 2>&1";
  ASSERT_EQ(std::system(release.c_str()), 0) << read_file(dir / "release.log");

  const fs::path package_file = [&] {
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().string().ends_with(".tar.gz")) return e.path();
    }
    return fs::path();
  }();
  ASSERT_FALSE(package_file.empty());
  const std::string package = read_file(package_file);
  server.answer("/tolvane.tar.gz", {200, package});
  server.answer("/app-updates/linux/" + build_arch() + "/0.4.0", {200, read_file(out / "manifest.json")});

  // A self-updating install of an older version.
  const fs::path root = dir / "installed" / "tolvane";
  fs::create_directories(root / "bin");
  std::ofstream(root / kInstallMarker).close();
  std::ofstream(root / "bin" / "tolvane") << "old";

  UpdateService::Config config;
  config.endpoints = {server.url("/app-updates/{{target}}/{{arch}}/{{current_version}}")};
  auto key = parse_public_key(read_file(pub));
  ASSERT_TRUE(key) << key.error().message;
  config.key = *key;
  config.current = semver::parse("0.4.0").value();
  config.product = "Tolvane";
  config.transport = curl_transport();
  config.executable = root / "bin" / "tolvane";
  config.target = "linux";
  config.arch = build_arch();
  const UpdateService service(config);

  auto offered = service.check();
  ASSERT_TRUE(offered) << offered.error().message;
  ASSERT_TRUE(offered->has_value());
  auto installed = service.download_and_install(**offered, {}, {});
  ASSERT_TRUE(installed) << installed.error().message;

  // The tree is the built one: the marker, the program (an ELF executable), its icon.
  EXPECT_TRUE(fs::is_regular_file(root / kInstallMarker));
  EXPECT_EQ(read_file(root / "bin" / "tolvane").substr(0, 4), "\x7f" "ELF");
  EXPECT_EQ(::access((root / "bin" / "tolvane").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::exists(root / "share/icons/hicolor/scalable/apps/tolvane.svg"));
  // The installed version's own update helper works: it finds its own release not newer.
  server.answer("/app-updates/linux/" + build_arch() + "/" + (*offered)->version, {200, read_file(out / "manifest.json")});
  const auto current = helper_updater(root / "libexec" / kUpdateHelperName,
                                      UpdateRequest{config.endpoints, read_file(pub),
                                                    semver::parse((*offered)->version).value(), "Tolvane",
                                                    root / "libexec" / "tolvane_app", "linux", build_arch(), {}})
                           ->check();
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_FALSE(current->has_value());
  // The same package is not installed again over the version it holds.
  UpdateService::Config same = config;
  same.current = semver::parse((*offered)->version).value();
  auto again = UpdateService(same).download_and_install(**offered, {}, {});
  EXPECT_FALSE(again);

  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tolvane::shell
