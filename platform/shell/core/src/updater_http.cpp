// The update service's HTTP transport on libcurl.
#include <tolvane/shell/updater.hpp>

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvane::shell {

namespace {

// State shared with on_data during one transfer: the collected body, the size cap (0 means no
// cap), whether the cap was hit, the caller's progress callback, and the easy handle used to ask
// for the announced length.
struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool too_long = false;
  const ChunkCallback* on_chunk = nullptr;
  CURL* handle = nullptr;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // With a 1000-byte cap and 900 bytes already held, a 200-byte chunk trips the cap. Returning
  // anything other than length makes libcurl abort with a write error.
  if (transfer->max_body != 0 && transfer->body.size() + length > transfer->max_body) {
    transfer->too_long = true;
    return 0;  // ends the transfer
  }
  transfer->body.append(data, length);
  // The callback runs only when it is set and non-empty, after the chunk is stored. It receives
  // the chunk's size and the Content-Length when the server announced one; libcurl gives -1
  // otherwise.
  if (transfer->on_chunk != nullptr && *transfer->on_chunk) {
    curl_off_t total = -1;
    std::optional<std::uint64_t> content_length;
    if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0) {
      content_length = static_cast<std::uint64_t>(total);
    }
    (*transfer->on_chunk)(length, content_length);
  }
  return length;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Runs one transfer on a multi handle, so that a stop request wakes it at once instead of
// waiting for the next progress call.
Result<void> perform(CURL* h, const StopToken& stop, const char* error) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("the HTTP library could not start");
  CURLcode code = CURLE_OK;
  bool stopped = false;
  {
    // The lambda calls curl_multi_wakeup, which ends a pending curl_multi_poll early, so the loop
    // reaches stop_requested without waiting out the poll.
    StopToken::Callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    for (int running = 1; running != 0;) {
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return fail("the HTTP library failed");
      // Waits at most 1000 ms for activity, so libcurl's own timeouts are serviced at least once a
      // second.
      if (running != 0 && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        return fail("the HTTP library failed");
      }
    }
    int left = 0;
    // The result comes from the DONE message. When the loop was left for a stop there may be none,
    // and code stays CURLE_OK; the stopped check below handles that case.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  if (stopped) return fail("the transfer was stopped: the application is ending");
  // Uses libcurl's detailed text when it wrote one, else the generic text for the code.
  if (code != CURLE_OK) return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
  return {};
}

// Same scheme, host and port.
bool same_origin(const std::string& a, const std::string& b) {
  auto x = url::parse(a);
  auto y = url::parse(b);
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

class CurlTransport final : public HttpTransport {
 public:
  Result<HttpResponse> get(const HttpRequest& request, const ChunkCallback& on_chunk) override {
    static std::once_flag once;
    // libcurl's global setup runs once per process, on the first get from any transport.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::string address = request.url;
    for (int hops = 0;; ++hops) {
      std::optional<long> remaining_ms;
      // The deadline covers the whole redirect chain. With 10000 ms and a first hop taking 4000
      // ms, the second hop gets a 6000 ms timeout. A deadline of zero means no timeout.
      if (request.deadline.count() > 0) {
        const auto left = request.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        if (left.count() <= 0) return fail("the transfer took longer than " + std::to_string(request.deadline.count()) + " ms");
        remaining_ms = static_cast<long>(left.count());
      }
      auto answer = get_once(request, address, on_chunk, remaining_ms);
      if (!answer) return std::unexpected(answer.error());
      auto& [response, location] = *answer;
      // Any status outside 300–399, including 4xx and 5xx, is returned as the response, and so is
      // a 3xx without a target.
      if (response.status < 300 || response.status > 399 || location.empty()) return std::move(response);
      // Hops 0 to 4 may redirect, so at most 5 redirects are followed.
      if (hops == 5) return fail("more than 5 redirects");
      // Same-host mode compares each target with the first URL, not with the previous hop;
      // otherwise any https target passes.
      if (request.same_host_redirects ? !same_origin(location, request.url) : !location.starts_with("https://")) {
        return fail("the server redirected to " + location + ", which is not " +
                    (request.same_host_redirects ? "on its own host" : "an https URL"));
      }
      address = location;
    }
  }

 private:
  // One request, redirects not followed: the answer and the redirect's target, if any.
  static Result<std::pair<HttpResponse, std::string>> get_once(const HttpRequest& request, const std::string& address,
                                                              const ChunkCallback& on_chunk,
                                                              std::optional<long> timeout_ms) {
    // One easy handle per hop. The header list and error buffer live until return because libcurl
    // reads them during perform.
    Easy handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return fail("the HTTP library could not start");
    CURL* h = handle.get();
    Transfer transfer;
    transfer.max_body = request.max_body;
    transfer.on_chunk = &on_chunk;
    transfer.handle = h;

    const std::string accept = "Accept: " + request.accept;
    Headers headers(curl_slist_append(nullptr, accept.c_str()), &curl_slist_free_all);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed above, under our rules
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    if (timeout_ms) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, *timeout_ms);
    // A stalled transfer ends instead of holding the check for ever.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    auto done = perform(h, request.stop, error);
    // Checked first so that the cap message replaces the write error that libcurl reports after
    // on_data refused a chunk.
    if (transfer.too_long) return fail("the answer is longer than " + std::to_string(request.max_body) + " bytes");
    if (!done) return std::unexpected(done.error());
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    // The target libcurl would have followed, or null; it is copied before the handle that owns it
    // is freed.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    return std::pair{HttpResponse{status, std::move(transfer.body)}, std::string(location != nullptr ? location : "")};
  }
};

}  // namespace

std::shared_ptr<HttpTransport> curl_transport() { return std::make_shared<CurlTransport>(); }

}  // namespace tolvane::shell
