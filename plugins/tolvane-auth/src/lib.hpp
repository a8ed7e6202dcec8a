// The sign-in plugin "tolvane-auth": the web app's sign-in runs in the system browser, and the
// callback deep link hands the URL back to the waiting command through PendingCallback.
#pragma once

#include <tolvane/shell/shell.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvane_auth {

using CallbackSender = tolvane::shell::oneshot::Sender<std::string>;

// How long a web sign-in waits for its callback link.
inline constexpr std::chrono::seconds WEB_AUTH_TIMEOUT{900};

// Managed state: the sender of the callback URL that the newest web sign-in waits for.
// Nothing but web_auth puts a sender in and nothing but the deep-link handling takes it out;
// the lock is held only for the swap or the take, never while sending.
struct PendingCallback {
  std::mutex mutex;
  CallbackSender sender;  // empty when the slot is empty
};

// Puts `sender` into the slot and hands back the sender it replaces, so that the caller drops it
// (which ends the older call) after the lock is released.
CallbackSender replace_sender(PendingCallback& pending, CallbackSender sender);
// Takes the sender out, leaving the slot empty; an empty sender when none was there.
CallbackSender take_sender(PendingCallback& pending);

// True exactly for 64 bytes that are all ASCII hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);

// The command bodies; each answers through `responder`.
void web_auth(const tolvane::shell::App& app, const std::string& url, const std::string& callback_scheme,
              const tolvane::shell::Responder& responder);
void apple_sign_in(const std::string& nonce_hash, const tolvane::shell::Responder& responder);

// The plugin definition: setup registers an empty PendingCallback; commands "web_auth" and
// "apple_sign_in".
tolvane::shell::Plugin init();

}  // namespace tolvane_auth
