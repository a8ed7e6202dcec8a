// The push plugin "tolvane-push": the web app's commands "register", "status" and
// "open_settings", the registration record they answer, and the functions only they use. The
// platform side (notification centre, application delegate, clicks on notifications) is macos.hpp.
#pragma once

#include <tolvane/shell/shell.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tolvane_push {

// How long "register" waits for its result and "status" for the permission status.
inline constexpr std::chrono::seconds REGISTER_TIMEOUT{60};
inline constexpr std::chrono::seconds STATUS_TIMEOUT{10};

// The success answer of "register".
struct Registration {
  std::string token;        // lower-case hexadecimal, as the platform's token callback made it
  std::string platform;     // always "macos"
  std::string environment;  // "production" or "sandbox"
  std::string bundleId;     // the main bundle's identifier, or empty
};

// Its JSON form: an object with the keys "token", "platform", "environment", "bundleId" in this
// order, printed compactly where it is answered.
tolvane::shell::AnswerJson registration_json(const Registration& registration);

// Two lower-case hexadecimal digits per byte, high half first, no separators.
std::string token_hex(std::span<const std::uint8_t> bytes);

// "production" or "sandbox" from the first "aps-environment" key of a provisioning profile's
// text; nothing when the profile has none or another value.
std::optional<std::string> aps_environment_from_profile(std::span<const std::uint8_t> profile);

// The push environment of the running application, from its bundle's provisioning profile;
// "production" when the profile is missing or says nothing usable.
std::string environment();

// The command bodies; each answers through `responder`.
void register_command(const tolvane::shell::App& app, const tolvane::shell::Responder& responder);
void status_command(const tolvane::shell::App& app, const tolvane::shell::Responder& responder);
void open_settings_command(const tolvane::shell::Responder& responder);

// The plugin definition: its setup hook sets up the platform side; the three commands.
tolvane::shell::Plugin init();

}  // namespace tolvane_push
