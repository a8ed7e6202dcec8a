// The platform's part of NSApplication's registerForRemoteNotifications (appkit.hpp). There is no
// remote push service for this application on Linux, so a registration fails with
// NO_REMOTE_PUSH_SERVICE; tests script other endings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::macos {

inline constexpr std::string_view NO_REMOTE_PUSH_SERVICE =
    "Unter Linux gibt es für diese Anwendung keinen Push-Dienst: die Registrierung für entfernte "
    "Mitteilungen ist nicht möglich.";

struct RemoteRegistrationScript {
  enum class Ending { Token, Failure, NoAnswer };
  Ending ending = Ending::NoAnswer;
  std::vector<std::uint8_t> token;  // Token
  std::string failure;              // Failure: the error's description
};

// nullopt: the honest ending again (failure with NO_REMOTE_PUSH_SERVICE).
void script_remote_registration(std::optional<RemoteRegistrationScript> script);
// How many registrations were asked for.
int remote_registration_requests();

}  // namespace tolvane::macos
