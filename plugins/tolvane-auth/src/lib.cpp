/*
 * Implements the sign-in plugin's two commands and the slot that links a waiting web sign-in to
 * its callback link. on_command checks the arguments within the call and runs each command as a
 * spawned task. web_auth passes the start URL through the navigation gate, stores a fresh oneshot
 * sender in the PendingCallback that init's setup registered, opens the URL, and waits up to
 * WEB_AUTH_TIMEOUT for whatever link that sender delivers. apple_sign_in checks only the shape of
 * its nonce hash.
 */
#include "lib.hpp"

#include <tolvane/navigation.hpp>

#include <memory>
#include <utility>

namespace tolvane_auth {

namespace shell = tolvane::shell;

CallbackSender replace_sender(PendingCallback& pending, CallbackSender sender) {
  std::lock_guard lock(pending.mutex);
  return std::exchange(pending.sender, std::move(sender));
}

CallbackSender take_sender(PendingCallback& pending) {
  std::lock_guard lock(pending.mutex);
  return std::exchange(pending.sender, CallbackSender{});
}

bool is_sha256_hex(std::string_view text) {
  // Length is counted in bytes, so 63 or 65 bytes fail at once, and a multibyte UTF-8 character
  // uses up more than one of the 64.
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void web_auth(const shell::App& app, const std::string& url, const std::string& callback_scheme,
              const shell::Responder& responder) {
  // The gate runs before the slot is touched, so a refused call leaves a waiting sign-in and its
  // sender in place.
  if (!tolvane_navigation::is_allowed_auth_start(url, callback_scheme)) {
    responder.reject("not allowed");
    return;
  }
  auto [sender, receiver] = shell::oneshot::channel<std::string>();
  const auto pending = app.state<PendingCallback>();
  if (!pending) {
    // Without the slot no callback can ever reach this call.
    responder.reject("cancelled");
    return;
  }
  {
    // The replaced sender is dropped at the end of this block, outside the lock: the older call
    // then answers "cancelled".
    CallbackSender replaced = replace_sender(*pending, std::move(sender));
  }
  // On failure the sender just stored stays in the slot while its receiver is dropped on return,
  // so a later web_auth replaces it without cancelling anyone.
  if (auto opened = shell::open_url(app, url); !opened) {
    responder.reject(opened.error().message);
    return;
  }
  std::move(receiver).recv_for(app.runtime(), WEB_AUTH_TIMEOUT,
                               [responder](shell::oneshot::RecvResult<std::string> result) {
                                 // The link is answered as a JSON string exactly as sent; a
                                 // timeout and a dropped sender both end as "cancelled".
                                 if (result) {
                                   responder.resolve(shell::Json(std::move(*result)));
                                 } else {
                                   responder.reject("cancelled");
                                 }
                               });
}

void apple_sign_in(const std::string& nonce_hash, const shell::Responder& responder) {
  // This platform has no sign-in with Apple: a well-formed nonce hash is simply unsupported.
  responder.reject(is_sha256_hex(nonce_hash) ? "unsupported" : "not allowed");
}

namespace {

bool on_command(const shell::Invoke& invoke) {
  const auto& responder = invoke.responder();
  if (invoke.command() == "web_auth") {
    auto url = invoke.arg<std::string>("url");
    if (!url) {
      responder.reject(url.error());
      return true;
    }
    auto scheme = invoke.arg<std::string>("callbackScheme");
    if (!scheme) {
      responder.reject(scheme.error());
      return true;
    }
    const shell::App app = invoke.app();
    // The task gets its own copies of app, arguments and responder, since it runs after on_command
    // has returned.
    if (!app.spawn([app, url = std::move(*url), scheme = std::move(*scheme), responder] {
          web_auth(app, url, scheme, responder);
        })) {
      responder.reject("cancelled");
    }
    return true;
  }
  if (invoke.command() == "apple_sign_in") {
    auto nonce = invoke.arg<std::string>("nonceHash");
    if (!nonce) {
      responder.reject(nonce.error());
      return true;
    }
    if (!invoke.app().spawn([nonce = std::move(*nonce), responder] { apple_sign_in(nonce, responder); })) {
      responder.reject("cancelled");
    }
    return true;
  }
  return false;
}

}  // namespace

shell::Plugin init() {
  return shell::PluginBuilder("tolvane-auth")
      .setup([](shell::App& app, const shell::Json&) -> shell::Result<void> {
        app.manage(std::make_shared<PendingCallback>());
        return {};
      })
      .on_command(on_command)
      .build();
}

}  // namespace tolvane_auth
