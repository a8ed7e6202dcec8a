// The update service: asks the configured endpoint for a newer signed release, downloads its
// package, verifies the minisign signature against the configured public key and replaces the
// installed application tree with the package's. The restart that follows is App::restart.
//
// Endpoint contract. GET of the configured endpoint with "{{target}}", "{{arch}}",
// "{{current_version}}" and "{{bundle_type}}" replaced (also when written percent-encoded),
// asking for application/json. 204: no update. Other 2xx: a release manifest:
//
//   {"version": "1.2.0", "notes": "…", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/tolvane-1.2.0-linux-x86_64.tar.gz",
//                                   "signature": "<Base64 of the .minisig file>"}}}
//
// "version" (semantic version) and "platforms" are required; "notes" and "pub_date" are optional
// texts. The platform key is "<target>-<arch>". The package URL is https (http only to a loopback
// host). The signature may also be given as the .minisig text itself.
//
// Package: a gzip-compressed tar of the application's install tree, paths relative to its root
// (no absolute paths, no "..", no links leaving the tree, no devices). It must hold the marker
// file ".tolvane-install" at its root and the executable at the same place as the running one.
// The installed tree must hold that marker as well: only a directory that belongs to the
// application alone is ever replaced. The package is unpacked into a fresh directory beside the
// installed tree, which is then exchanged with it in one rename.
#pragma once

#include <tolvane/semver.hpp>
#include <tolvane/shell/shell.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::shell {

// ---------------------------------------------------------------- HTTP

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  std::size_t max_body = 0;  // 0: no limit; a longer body is a transport failure
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Called for each received piece of a body: its length and the announced total, if any.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // A GET. Any status is an answer; only a transport failure is an error.
  virtual Result<HttpResponse> get(const HttpRequest& request, const ChunkCallback& on_chunk) = 0;
};

// libcurl: http and https only, redirects followed (at most 5, to https only), TLS
// verified against the system's trust store.
std::shared_ptr<HttpTransport> curl_transport();

// ---------------------------------------------------------------- options

// Managed as state (by a later plugin's setup, or by updater(options)) it replaces the defaults;
// tests use it for a fake transport and an install tree of their own.
struct UpdaterOptions {
  std::shared_ptr<HttpTransport> transport;        // null: curl_transport()
  std::optional<std::filesystem::path> executable;  // null: the running executable
  std::optional<std::string> target;                // null: "linux"
  std::optional<std::string> arch;                  // null: the build's architecture
};

// The updater component that also manages `options`.
Plugin updater(UpdaterOptions options);

// ---------------------------------------------------------------- pieces (tested on their own)

inline constexpr std::string_view kInstallMarker = ".tolvane-install";
inline constexpr std::string_view kBundleType = "tar.gz";
inline constexpr std::size_t kMaxManifestSize = 1u << 20;
inline constexpr std::size_t kMaxPackageSize = 512u << 20;

// Control characters, "+", DEL and non-ASCII bytes become %XX; everything else stays.
std::string encode_version(std::string_view version);

struct EndpointValues {
  std::string target;
  std::string arch;
  std::string current_version;  // as text; encoded here
  std::string bundle_type;
};
// Replaces each placeholder in its plain and percent-encoded forms.
std::string fill_endpoint(std::string_view endpoint, const EndpointValues& values);

// The build's processor architecture name ("x86_64", "aarch64", …).
std::string build_arch();

struct Release {
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // of the package for the platform asked for
  std::string signature;  // the .minisig text
};
// Parses a manifest and picks the entry of `platform_key`.
Result<Release> parse_manifest(std::string_view body, std::string_view platform_key);

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};
// `encoded`: Base64 of a minisign public-key file (the settings' form), or the file's text.
Result<MinisignKey> parse_public_key(std::string_view encoded);
// Verifies `data` against a .minisig text (or its Base64), as minisign does: the key id, the
// signature over the data ("Ed") or over its BLAKE2b-512 ("ED"), and the global signature over
// the signature and the trusted comment.
Result<void> verify_minisign(const MinisignKey& key, std::string_view signature, std::span<const unsigned char> data);

// Unpacks a .tar.gz into the existing empty directory `into`, refusing unsafe entries.
Result<void> extract_package(std::span<const unsigned char> package, const std::filesystem::path& into);
// Unpacks `package` beside `install_dir` and exchanges the two trees; the old tree is removed.
// `executable` (inside `install_dir`) must be in the package.
Result<void> install_package(std::span<const unsigned char> package, const std::filesystem::path& install_dir,
                             const std::filesystem::path& executable);

// ---------------------------------------------------------------- the service

struct Update {
  std::string version;          // offered
  std::string current_version;  // running
  std::string download_url;
  std::string signature;  // the .minisig text
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

class UpdateService {
 public:
  struct Config {
    std::vector<std::string> endpoints;
    MinisignKey key;
    semver::Version current;
    std::string product;
    std::shared_ptr<HttpTransport> transport;
    std::filesystem::path executable;
    std::string target;
    std::string arch;
  };
  explicit UpdateService(Config config) : config_(std::move(config)) {}

  // nullopt: no update. An error names what went wrong (the endpoint, its status, the manifest).
  // With several endpoints the first that answers usable wins.
  Result<std::optional<Update>> check() const;
  // Downloads, verifies and installs; an error when any of them fails (nothing is then changed).
  Result<void> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                    const std::function<void()>& on_finish) const;

  const Config& config() const { return config_; }

 private:
  std::string user_agent() const;
  Config config_;
};

// The configured update service; an error when the component is not registered or its settings
// are not usable.
Result<UpdateService> updater(const App& app);

}  // namespace tolvane::shell
