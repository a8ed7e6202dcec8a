/*
 * Implements the push plugin's commands on macOS through the macos helpers. on_command runs
 * "register", "status" and "open_settings" as spawned tasks and answers "cancelled" when the
 * runtime takes no more work. register and status reject "unsupported" outside an app bundle and
 * otherwise wait on a oneshot receiver up to their time limits, answering "timeout" when none
 * arrives. A registration is answered as JSON holding the token, the platform "macos", the push
 * environment taken from the bundle's embedded provisioning profile, and the bundle identifier.
 */
#include "lib.hpp"

#include "macos.hpp"

#include <cstdio>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tolvane_push {

namespace shell = tolvane::shell;

namespace {

constexpr std::string_view PROFILE = "/Contents/embedded.provisionprofile";

// UTF-8 with every invalid sequence replaced by U+FFFD, as a lossy decoder does.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    std::size_t len = 0;
    // lo and hi limit only the second byte: after E0 it must be A0 or more and after F0 90 or more
    // (no overlong forms), after ED at most 9F (no surrogates), after F4 at most 8F (nothing above
    // U+10FFFF).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // A maximal valid prefix of a sequence becomes one replacement character.
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const std::uint8_t c = bytes[i + j];
      const std::uint8_t min = j == 1 ? lo : 0x80;
      const std::uint8_t max = j == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    // Example: E2 82 41 stops at 41 with j = 2, so E2 82 becomes one U+FFFD and the next pass
    // copies 41 as "A".
    if (j == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out += REPLACEMENT;
    }
    // j is at least 1, so each pass consumes a byte.
    i += j;
  }
  return out;
}

// The whole file: the profile is part of the installation, not outside input. Nothing when it
// cannot be read (a folder, an I/O error) or not held in memory.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  // fclose runs on every return path; a failed fopen yields null.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  try {
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    // fread returns 0 at end of file and on error alike; ferror below tells them apart.
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get())) {
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    if (std::ferror(file.get())) return std::nullopt;
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

shell::AnswerJson registration_json(const Registration& r) {
  return {{"token", r.token}, {"platform", r.platform}, {"environment", r.environment}, {"bundleId", r.bundleId}};
}

std::string token_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, lowercase: byte 0xA5 becomes "a5"; no bytes give an empty string.
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> aps_environment_from_profile(std::span<const std::uint8_t> profile) {
  // Non-text bytes around the XML become U+FFFD, so the search runs over the whole file.
  const std::string text = lossy_utf8(profile);
  const auto key = text.find("aps-environment</key>");
  if (key == std::string::npos) return std::nullopt;
  // Only the first key counts, and its value is the next <string> element after it, with no
  // trimming.
  const auto open = text.find("<string>", key);
  if (open == std::string::npos) return std::nullopt;
  const auto start = open + std::string_view("<string>").size();
  const auto close = text.find("</string>", start);
  if (close == std::string::npos) return std::nullopt;
  const std::string_view value(text.data() + start, close - start);
  // Exact matches only: "development" maps to "sandbox"; any other value, even with surrounding
  // spaces, counts as not found.
  if (value == "production") return "production";
  if (value == "development") return "sandbox";
  return std::nullopt;
}

std::string environment() {
  const auto bytes = read_file(macos::bundle_path() + std::string(PROFILE));
  // An unreadable profile or an unknown value both fall back to production.
  if (!bytes) return "production";
  return aps_environment_from_profile(*bytes).value_or("production");
}

void register_command(const shell::App& app, const shell::Responder& responder) {
  if (!macos::is_bundled()) {
    responder.reject("unsupported");
    return;
  }
  auto receiver = macos::begin_register();
  std::move(receiver).recv_for(app.runtime(), REGISTER_TIMEOUT,
                               [responder](shell::oneshot::RecvResult<macos::RegistrationResult> result) {
                                 if (!result) {
                                   responder.reject("timeout");  // the time limit, or a newer call
                                   return;
                                 }
                                 if (!*result) {
                                   responder.reject(result->error());
                                   return;
                                 }
                                 const Registration registration{
                                     .token = std::move(**result),
                                     .platform = "macos",
                                     .environment = environment(),
                                     .bundleId = macos::bundle_identifier().value_or(""),
                                 };
                                 responder.resolve(registration_json(registration));
                               });
}

void status_command(const shell::App& app, const shell::Responder& responder) {
  if (!macos::is_bundled()) {
    responder.reject("unsupported");
    return;
  }
  auto [sender, receiver] = shell::oneshot::channel<std::string>();
  // The status text is answered as a JSON string unchanged.
  macos::query_status(std::move(sender));
  std::move(receiver).recv_for(app.runtime(), STATUS_TIMEOUT,
                               [responder](shell::oneshot::RecvResult<std::string> result) {
                                 if (result) {
                                   responder.resolve(shell::Json(std::move(*result)));
                                 } else {
                                   responder.reject("timeout");
                                 }
                               });
}

void open_settings_command(const shell::Responder& responder) {
  // Runs within the spawned task; its error text becomes the rejection, and success answers null.
  if (auto opened = macos::open_settings(); !opened) {
    responder.reject(opened.error());
    return;
  }
  responder.resolve(nullptr);
}

namespace {

bool on_command(const shell::Invoke& invoke) {
  const shell::App app = invoke.app();
  const shell::Responder responder = invoke.responder();
  std::function<void()> body;
  if (invoke.command() == "register") {
    body = [app, responder] { register_command(app, responder); };
  } else if (invoke.command() == "status") {
    body = [app, responder] { status_command(app, responder); };
  } else if (invoke.command() == "open_settings") {
    body = [responder] { open_settings_command(responder); };
  } else {
    return false;
  }
  // A runtime that takes no more work is shutting down with the application.
  if (!app.spawn(std::move(body))) responder.reject("cancelled");
  return true;
}

}  // namespace

shell::Plugin init() {
  return shell::PluginBuilder("tolvane-push")
      .setup([](shell::App& app, const shell::Json&) -> shell::Result<void> {
        macos::setup(app);
        return {};
      })
      .on_command(on_command)
      .build();
}

}  // namespace tolvane_push
