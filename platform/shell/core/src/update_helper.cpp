// tolvane_update_helper: runs one operation of the update service for the application (see
// updater.hpp) and ends. The network, signature and archive libraries live here alone.
#include <tolvane/shell/updater.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

using tolvane::shell::Json;

// Writes the object as one line of JSON and flushes at once, so the application's reader sees each
// progress line as soon as it is made; invalid UTF-8 in any text is replaced instead of throwing.
void answer(const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The helper reports a failure only in its answer line; the exit status stays zero either way.
int answer_error(const std::string& message) {
  answer(Json{{"error", message}});
  return 0;
}

// The request line; nothing longer than a helper line is read.
std::optional<std::string> read_request() {
  std::string line;
  // Stops at a newline or at the end of input, so a request without a final newline is still taken
  // whole.
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    // Refuses only when the line already holds kMaxHelperLine characters and one more arrives, so
    // a line of exactly that length passes.
    if (line.size() == tolvane::shell::kMaxHelperLine) return std::nullopt;
    line += static_cast<char>(c);
  }
  return line;
}

int serve() {
  namespace shell = tolvane::shell;
  auto line = read_request();
  if (!line) return answer_error("the update request is too long");
  const Json message = Json::parse(*line, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("request")) {
    return answer_error("the update request is not valid");
  }
  auto request = shell::request_from_json(message["request"]);
  if (!request) return answer_error(request.error().message);
  auto service = shell::update_service(*request, shell::curl_transport());
  if (!service) return answer_error(service.error().message);

  // A missing or non-text "op" matches neither name and ends in the unknown-operation error.
  const Json op = message.value("op", Json());
  if (op == "check") {
    auto offered = service->check();
    if (!offered) return answer_error(offered.error().message);
    answer(Json{{"ok", *offered ? shell::update_json(**offered) : Json(nullptr)}});
    return 0;
  }
  if (op == "install") {
    auto update = shell::update_from_json(message.value("update", Json()));
    if (!update) return answer_error(update.error().message);
    // Each received chunk and the end of the download go out as progress lines before the final
    // "ok" or "error" line.
    auto installed = service->download_and_install(
        *update,
        [](std::size_t length, std::optional<std::uint64_t> total) {
          answer(Json{{"chunk", length}, {"total", total ? Json(*total) : Json(nullptr)}});
        },
        [] { answer(Json{{"finished", true}}); });
    if (!installed) return answer_error(installed.error().message);
    answer(Json{{"ok", nullptr}});
    return 0;
  }
  return answer_error("the update request names no known operation");
}

}  // namespace

int main() {
  // Ends with the application, whatever it is doing.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::ios::sync_with_stdio(false);
  return serve();
}
