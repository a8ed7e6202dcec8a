// Fuzzes what the update service reads from outside: release manifests, minisign keys and
// signatures with their trusted comments, update packages, and the update helper's messages.
// The first byte picks the reader. Promises checked: no crash,
// a signature never verifies for data it was not made for, and unpacking never writes outside
// its directory.
#include <tolvane/shell/updater.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace shell = tolvane::shell;
namespace fs = std::filesystem;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A fresh parent with one empty directory to unpack into; nothing else may appear in the parent.
void unpack(std::span<const unsigned char> package) {
  std::string pattern = (fs::temp_directory_path() / "tolvane-update-fuzz-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr);
  const fs::path parent = pattern;
  const fs::path into = parent / "tree";
  fs::create_directory(into);
  (void)shell::extract_package(package, into);
  for (const auto& entry : fs::directory_iterator(parent)) check(entry.path() == into);
  std::error_code ignored;
  fs::remove_all(parent, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto release = shell::parse_manifest(text, "linux-x86_64");
      if (release) check(!release->url.empty() && !release->signature.empty());
      break;
    }
    case 1: {
      (void)shell::parse_public_key(text);
      // A comment that parses prints back to one that parses to the same release.
      if (auto release = shell::parse_release_comment(text)) {
        auto again = shell::parse_release_comment(shell::release_comment(*release));
        check(again && again->version == release->version && again->platform == release->platform);
      }
      break;
    }
    case 2: {
      // A key that never signed anything: nothing may verify under it.
      shell::MinisignKey key;
      key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
      key.public_key.fill(0x42);
      const unsigned char payload[] = {'p', 'k', 'g'};
      check(!shell::verify_minisign(key, text, payload));
      break;
    }
    case 3:
      unpack({data + 1, size - 1});
      break;
    default: {
      // What the update helper answers, and the request it reads: an update that reads back
      // writes out as the same update.
      const auto answer = shell::Json::parse(text, nullptr, false);
      if (auto update = shell::update_from_json(answer)) {
        auto again = shell::update_from_json(shell::update_json(*update));
        check(again && again->version == update->version && again->signature == update->signature &&
              again->notes == update->notes && again->pub_date == update->pub_date);
      }
      (void)shell::request_from_json(answer);
      break;
    }
  }
  return 0;
}
