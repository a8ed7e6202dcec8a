// Stand-in for the part of Foundation that the application uses: strings, numbers, data, errors
// and dictionaries as objects of the object runtime (so that isKindOfClass can tell them apart),
// and the main bundle.
//
// The main bundle. Linux has no application bundles; the counterpart is an installed
// application. The program counts as running from its bundle when its executable lies in PREFIX/bin
// or PREFIX/libexec and the application's desktop entry PREFIX/share/applications/tolvane.desktop
// exists beside it (as the install step lays it out); the bundle's path is PREFIX and its identifier
// is the entry's key
// "X-Tolvane-Identifier" (nil when the key is missing). A run from the build tree has no such
// layout and no identifier. Everything is read anew at each call.
#pragma once

#include <tolvane/macos/objc.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::macos {

class NSString final : public objc_object {
 public:
  explicit NSString(std::string text);
  const std::string& UTF8String() const { return text_; }

 private:
  std::string text_;
};

class NSNumber final : public objc_object {
 public:
  explicit NSNumber(long value);
  long longValue() const { return value_; }

 private:
  long value_;
};

class NSData final : public objc_object {
 public:
  explicit NSData(std::vector<std::uint8_t> bytes);
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t length() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

class NSError final : public objc_object {
 public:
  NSError(std::string domain, long code, std::string description);
  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const std::string& localizedDescription() const { return description_; }

 private:
  std::string domain_;
  long code_;
  std::string description_;
};

// Owns its values.
class NSDictionary final : public objc_object {
 public:
  NSDictionary();
  NSDictionary& set(std::string key, std::unique_ptr<objc_object> value);
  // The value under `key`, or nil.
  id objectForKey(std::string_view key) const;
  std::size_t count() const { return values_.size(); }

 private:
  std::map<std::string, std::unique_ptr<objc_object>, std::less<>> values_;
};

Class NSStringClass();
Class NSNumberClass();

class NSBundle {
 public:
  // The bundle of the running program, read anew.
  static NSBundle mainBundle();
  // The bundle of a program at `executable` (the rule above).
  static NSBundle bundleOfExecutable(const std::filesystem::path& executable);

  const std::optional<std::string>& bundleIdentifier() const { return identifier_; }
  // PREFIX for an installed application; otherwise the executable's directory.
  const std::string& bundlePath() const { return path_; }

 private:
  std::optional<std::string> identifier_;
  std::string path_;
};

// The application's installed desktop entry.
inline constexpr std::string_view DESKTOP_ENTRY = "tolvane.desktop";
// The key of the installed desktop entry that holds the identifier.
inline constexpr std::string_view BUNDLE_IDENTIFIER_KEY = "X-Tolvane-Identifier";

// The platform's part, for tests: the path the running program is taken to have (nullopt: its
// real one, /proc/self/exe).
void set_main_executable(std::optional<std::filesystem::path> path);

}  // namespace tolvane::macos
