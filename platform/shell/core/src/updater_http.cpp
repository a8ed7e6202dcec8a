// The update service's HTTP transport on libcurl.
#include <tolvane/shell/updater.hpp>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tolvane::shell {

namespace {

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
  if (transfer->max_body != 0 && transfer->body.size() + length > transfer->max_body) {
    transfer->too_long = true;
    return 0;  // ends the transfer
  }
  transfer->body.append(data, length);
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

class CurlTransport final : public HttpTransport {
 public:
  Result<HttpResponse> get(const HttpRequest& request, const ChunkCallback& on_chunk) override {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return fail("the HTTP library could not start");
    CURL* h = handle.get();
    Transfer transfer;
    transfer.max_body = request.max_body;
    transfer.on_chunk = &on_chunk;
    transfer.handle = h;

    const std::string accept = "Accept: " + request.accept;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(curl_slist_append(nullptr, accept.c_str()),
                                                                        &curl_slist_free_all);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer ends instead of holding the check for ever.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(h);
    if (transfer.too_long) return fail("the answer is longer than " + std::to_string(request.max_body) + " bytes");
    if (code != CURLE_OK) return fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(transfer.body)};
  }
};

}  // namespace

std::shared_ptr<HttpTransport> curl_transport() { return std::make_shared<CurlTransport>(); }

}  // namespace tolvane::shell
