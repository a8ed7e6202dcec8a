/*
 * Implements Foundation value objects and NSBundle over the filesystem. The main bundle is derived
 * from the executable path: either the override set by set_main_executable or the /proc/self/exe
 * link. When that executable sits in a bin or libexec folder, GLib's key-file parser reads the
 * desktop entry under the prefix's share/applications for the bundle identifier. Each value object
 * records a runtime class, which platform_class creates on first use.
 */
#include <tolvane/macos/foundation.hpp>

#include <glib.h>

#include <mutex>
#include <system_error>
#include <utility>

namespace tolvane::macos {

namespace {

// A desktop entry is a few hundred bytes; anything far bigger is not ours.
constexpr std::uintmax_t MAX_ENTRY_BYTES = 64 * 1024;

std::mutex executable_mutex;
std::optional<std::filesystem::path> executable_override;  // guarded by executable_mutex

std::filesystem::path main_executable() {
  {
    std::lock_guard lock(executable_mutex);
    // The override wins, and the lock is released before any filesystem access.
    if (executable_override) return *executable_override;
  }
  // If the link cannot be read, the result is an empty path, which gives a bundle with an empty
  // path and no identifier.
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

std::optional<std::string> identifier_in_entry(const std::filesystem::path& entry) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(entry, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(entry, error);
  // The size is checked before parsing so that an oversized file never reaches the parser; a
  // failed size query also counts as no entry.
  if (error || size > MAX_ENTRY_BYTES) return std::nullopt;
  GKeyFile* file = g_key_file_new();
  std::optional<std::string> identifier;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    const std::string key(BUNDLE_IDENTIFIER_KEY);
    // g_key_file_get_string returns a newly allocated copy, which is freed once it has been copied
    // into the std::string.
    if (gchar* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key.c_str(), nullptr)) {
      identifier = value;
      g_free(value);
    }
  }
  g_key_file_free(file);
  return identifier;
}

}  // namespace

NSString::NSString(std::string text) : objc_object(NSStringClass()), text_(std::move(text)) {}
NSNumber::NSNumber(long value) : objc_object(NSNumberClass()), value_(value) {}
NSData::NSData(std::vector<std::uint8_t> bytes) : objc_object(platform_class("NSData")), bytes_(std::move(bytes)) {}
NSError::NSError(std::string domain, long code, std::string description)
    : objc_object(platform_class("NSError")),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)) {}
NSDictionary::NSDictionary() : objc_object(platform_class("NSDictionary")) {}

NSDictionary& NSDictionary::set(std::string key, std::unique_ptr<objc_object> value) {
  // A duplicate key replaces the earlier value and destroys it.
  values_.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

id NSDictionary::objectForKey(std::string_view key) const {
  auto found = values_.find(key);
  // The returned pointer stays owned by the dictionary and is only valid until that key is
  // replaced or the dictionary is destroyed.
  return found == values_.end() ? nil : found->second.get();
}

Class NSStringClass() { return platform_class("NSString"); }
Class NSNumberClass() { return platform_class("NSNumber"); }

NSBundle NSBundle::mainBundle() { return bundleOfExecutable(main_executable()); }

NSBundle NSBundle::bundleOfExecutable(const std::filesystem::path& executable) {
  NSBundle bundle;
  const auto dir = executable.parent_path();
  bundle.path_ = dir.string();
  // Example: /opt/x/bin/app gives the prefix /opt/x and reads
  // /opt/x/share/applications/DESKTOP_ENTRY. /opt/x/lib/app returns at once with the path
  // /opt/x/lib and no identifier.
  if ((dir.filename() != "bin" && dir.filename() != "libexec") || executable.filename().empty()) return bundle;
  const auto prefix = dir.parent_path();
  const auto entry = prefix / "share" / "applications" / DESKTOP_ENTRY;
  bundle.identifier_ = identifier_in_entry(entry);
  // The path moves to the prefix whenever the entry exists, even when the identifier could not be
  // read from it.
  if (std::filesystem::exists(entry)) bundle.path_ = prefix.string();
  return bundle;
}

void set_main_executable(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(executable_mutex);
  executable_override = std::move(path);
}

}  // namespace tolvane::macos
