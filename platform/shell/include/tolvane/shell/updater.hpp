// The update service: asks the configured endpoint for a newer signed release, downloads its
// package, verifies the minisign signature against the configured public key and replaces the
// installed application tree with the package's. The restart that follows is App::restart.
//
// The work (UpdateService and the pieces below it, library tolvane_updater) runs in the update
// helper, a program of its own; the application (tolvane_shell) only asks it, through
// updater(app), and never loads the network, crypto or archive libraries.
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
// (no absolute paths, no "..", no links leaving the tree, no devices), at most kMaxUnpackedSize
// bytes in at most kMaxEntries entries. It must hold the marker file ".tolvane-install" at its
// root and the executable, runnable, at the same place as the running one. The installed tree
// must hold that marker as well: only a directory that belongs to the application alone is ever
// replaced. Such a tree is still told of a newer release; its install is refused, with the reason,
// before anything is downloaded. The package is unpacked into a
// fresh directory beside the installed tree (".<tree>.update-XXXXXX"), which is then exchanged
// with it in one rename; such directories left by an interrupted install are removed at the next
// check and the next install.
//
// The signature's trusted comment names what was signed: "version:<semver> platform:<target>-
// <arch>" among its blank-separated words (scripts/release writes it). A package is installed only
// when that version is the one offered and newer than the running one, and the platform is ours,
// so that an old or foreign signed package served under a newer manifest is refused.
#pragma once

#include <tolvane/semver.hpp>
#include <tolvane/shell/shell.hpp>

#include <array>
#include <chrono>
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
  // Redirects are followed only to the request's own scheme, host and port (else to any https URL).
  bool same_host_redirects = false;
  std::chrono::milliseconds deadline{0};  // the whole transfer, redirects included; 0: none
  StopToken stop;                          // a stop request ends the transfer at once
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

// libcurl: http and https only, at most 5 redirects, TLS verified against the system's trust store.
std::shared_ptr<HttpTransport> curl_transport();

// ---------------------------------------------------------------- pieces (tested on their own)

inline constexpr std::string_view kInstallMarker = ".tolvane-install";
inline constexpr std::string_view kBundleType = "tar.gz";
inline constexpr std::size_t kMaxManifestSize = 1u << 20;
inline constexpr std::size_t kMaxPackageSize = 512u << 20;
inline constexpr std::uint64_t kMaxUnpackedSize = 2ull << 30;  // 2 GiB
inline constexpr std::uint64_t kMaxEntries = 20000;
inline constexpr std::chrono::seconds kCheckDeadline{60};
inline constexpr std::chrono::minutes kDownloadDeadline{30};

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
// the signature and the trusted comment. Answers the trusted comment, which is then authentic.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                    std::span<const unsigned char> data);

// What a release's trusted comment binds to the package.
struct SignedRelease {
  semver::Version version;
  std::string platform;  // "<target>-<arch>"
};
std::string release_comment(const SignedRelease& release);
Result<SignedRelease> parse_release_comment(std::string_view comment);

struct UnpackLimits {
  std::uint64_t max_bytes = kMaxUnpackedSize;
  std::uint64_t max_entries = kMaxEntries;
};

// Unpacks a .tar.gz into the existing empty directory `into`, refusing unsafe entries, a package
// over the limits, and one that does not fit the free space (bytes and inodes) of `into`'s file
// system; the last three before anything is written.
Result<void> extract_package(std::span<const unsigned char> package, const std::filesystem::path& into,
                             const UnpackLimits& limits = {});

// The canonical form of `install_dir` when the tree may be replaced: it carries the marker, is
// not the file system's root, its parent is writable, and each of its folders is writable or
// owned by this process (which then gives itself the right to remove it); else why not, naming
// the path that could not be written.
Result<std::filesystem::path> replaceable_tree(const std::filesystem::path& install_dir);
// Removes staging directories of an earlier, interrupted install beside `install_root`.
Result<void> clean_staging(const std::filesystem::path& install_root);

struct Installed {
  // What could not be removed (the old tree, an earlier install's staging directory) and why.
  std::optional<std::string> leftover;
};
// Unpacks `package` beside `install_dir` and exchanges the two trees; the old tree is removed.
// `executable` (inside `install_dir`) must be in the package and runnable. One install at a time.
Result<Installed> install_package(std::span<const unsigned char> package, const std::filesystem::path& install_dir,
                                  const std::filesystem::path& executable, const UnpackLimits& limits = {});

// ---------------------------------------------------------------- the service

struct Update {
  std::string version;          // offered
  std::string current_version;  // running
  std::string download_url;
  std::string signature;  // the .minisig text
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// What the application asks of the update service.
class Updater {
 public:
  virtual ~Updater() = default;
  // nullopt: no update. An error names what went wrong (the endpoint, its status, the manifest).
  // With several endpoints the first that answers usable wins. Removes what an interrupted install
  // left first.
  virtual Result<std::optional<Update>> check() const = 0;
  // Downloads, verifies and installs; an error when any of them fails (nothing is then changed).
  // A tree that cannot be replaced is refused before the download. An old tree that could not be
  // removed is reported on standard error.
  virtual Result<void> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                            const std::function<void()>& on_finish) const = 0;
};

// The work itself, in the calling process.
class UpdateService final : public Updater {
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
    StopToken stop;  // the runtime's: quitting ends a transfer under way
  };
  explicit UpdateService(Config config) : config_(std::move(config)) {}

  Result<std::optional<Update>> check() const override;
  Result<void> download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                    const std::function<void()>& on_finish) const override;

  const Config& config() const { return config_; }

 private:
  std::string user_agent() const;
  std::filesystem::path install_dir() const;
  Result<void> check_signed_release(const Update& update, std::string_view comment) const;
  Config config_;
};

// What the application knows of the service: its settings and the running program.
struct UpdateRequest {
  std::vector<std::string> endpoints;
  std::string pubkey;  // as in the settings
  semver::Version current;
  std::string product;
  std::filesystem::path executable;
  std::string target;
  std::string arch;
  StopToken stop;  // quitting ends the work under way
};

// The service for `request` working in this process over `transport`; an error when the key is
// not usable.
Result<UpdateService> update_service(const UpdateRequest& request, std::shared_ptr<HttpTransport> transport);

// ---------------------------------------------------------------- the update helper
//
// The application runs the service in the program `helper` (tolvane_update_helper, beside the
// application's own executable), so that neither the network and crypto libraries nor the update's
// hostile input ever reach the application's process. The helper reads one request line on its
// standard input and writes answer lines on its standard output, each a JSON object on one line:
//   request: {"op": "check" | "install", "request": {...}, "update": {...}}
//   answers: {"chunk": n, "total": n | null}, {"finished": true}, then one last
//            {"ok": null | {update}} or {"error": "..."}
// A line is at most kMaxHelperLine bytes; anything else ends the exchange as a failure.

inline constexpr std::string_view kUpdateHelperName = "tolvane_update_helper";
inline constexpr std::size_t kMaxHelperLine = 4u << 20;

Json request_json(const UpdateRequest& request);
Result<UpdateRequest> request_from_json(const Json& json);
Json update_json(const Update& update);
Result<Update> update_from_json(const Json& json);

// An Updater whose work runs in `helper`, started for each operation; quitting (the request's
// stop token) ends it at once.
std::shared_ptr<const Updater> helper_updater(std::filesystem::path helper, UpdateRequest request);

// ---------------------------------------------------------------- obtaining it

// Managed as state (by a later plugin's setup, or by updater(options)) it replaces the defaults;
// tests use it for a service in the test's own process and an install tree of their own.
struct UpdaterOptions {
  // null: the update helper beside the running executable.
  std::function<Result<std::shared_ptr<const Updater>>(const UpdateRequest&)> engine;
  std::optional<std::filesystem::path> executable;  // null: the running executable
  std::optional<std::string> target;                // null: "linux"
  std::optional<std::string> arch;                  // null: the build's architecture
};

// The updater component that also manages `options`.
Plugin updater(UpdaterOptions options);

// The configured update service; an error when the component is not registered or its settings
// are not usable.
Result<std::shared_ptr<const Updater>> updater(const App& app);

}  // namespace tolvane::shell
