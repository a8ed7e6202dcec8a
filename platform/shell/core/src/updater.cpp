// The update service's work: the endpoint request, the release manifest, and the way from an
// offered update to an installed package. It runs in the update helper, never in the application.
#include <tolvane/shell/updater.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <iostream>
#include <utility>

namespace tolvane::shell {

namespace fs = std::filesystem;

namespace {

bool is_loopback_host(const url::Url& u) {
  const std::string host = u.host.value_or(std::string());
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes just past the inserted text, so a replacement that contains the pattern is
  // never expanded again; e.g. "{{a}}{{a}}" with "x" first becomes "x{{a}}", then the search from
  // index 1 finds the second one, giving "xx".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string status_text(long status) { return std::to_string(status); }

}  // namespace

// ---------------------------------------------------------------- the request

std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(version.size());
  for (char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    // Percent-encodes control bytes, '+' and every byte from 0x7F up, and leaves all others as
    // they are; e.g. "1.0.0+build.5" becomes "1.0.0%2Bbuild.5", since '+' is 0x2B.
    if (byte < 0x20 || byte == '+' || byte >= 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string fill_endpoint(std::string_view endpoint, const EndpointValues& values) {
  // Only the current version is encoded; target, arch and bundle type are inserted as given.
  const std::pair<std::string_view, std::string> pairs[] = {
      {"target", values.target},
      {"arch", values.arch},
      {"current_version", encode_version(values.current_version)},
      {"bundle_type", values.bundle_type},
  };
  std::string out(endpoint);
  for (const auto& [name, value] : pairs) {
    const std::string n(name);
    // Each placeholder is matched raw and with its braces percent-encoded in upper and in lower
    // case, so an endpoint that went through URL encoding still has its values filled in.
    replace_all(out, "{{" + n + "}}", value);
    replace_all(out, "%7B%7B" + n + "%7D%7D", value);
    replace_all(out, "%7b%7b" + n + "%7d%7d", value);
  }
  return out;
}

// ---------------------------------------------------------------- the manifest

Result<Release> parse_manifest(std::string_view body, std::string_view platform_key) {
  // Parsing without exceptions: bad JSON yields a discarded value instead of throwing.
  const Json manifest = Json::parse(body, nullptr, false);
  if (manifest.is_discarded()) return fail("the release manifest is not valid JSON");
  if (!manifest.is_object()) return fail("the release manifest is not a JSON object");

  auto version_field = manifest.find("version");
  if (version_field == manifest.end() || !version_field->is_string()) {
    return fail("the release manifest has no \"version\" text");
  }
  auto version = semver::parse(version_field->get<std::string>());
  if (!version) {
    return fail("the release manifest's version \"" + version_field->get<std::string>() +
                "\" is not a semantic version: " + version.error().message);
  }

  Release release;
  release.version = std::move(*version);
  // notes and pub_date are optional: absent or null leaves the field empty, while any other
  // non-text value fails the whole manifest.
  for (auto [key, slot] : {std::pair{"notes", &release.notes}, std::pair{"pub_date", &release.pub_date}}) {
    auto field = manifest.find(key);
    if (field == manifest.end() || field->is_null()) continue;
    if (!field->is_string()) return fail(std::string("the release manifest's \"") + key + "\" is not a text");
    *slot = field->get<std::string>();
  }

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return fail("the release manifest has no \"platforms\" object");
  }
  // The package entry is matched by the exact key the caller passes, which check builds as target
  // and arch joined by a dash, e.g. linux-x86_64.
  auto entry = platforms->find(std::string(platform_key));
  if (entry == platforms->end()) {
    return fail("the release manifest has no package for " + std::string(platform_key));
  }
  if (!entry->is_object()) return fail("the release manifest's entry for " + std::string(platform_key) + " is not an object");
  auto package_url = entry->find("url");
  auto signature = entry->find("signature");
  if (package_url == entry->end() || !package_url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return fail("the release manifest's entry for " + std::string(platform_key) + " needs the texts \"url\" and \"signature\"");
  }
  auto parsed = url::parse(package_url->get<std::string>());
  if (!parsed) return fail("the package URL \"" + package_url->get<std::string>() + "\" is not a URL");
  // Plain http is accepted only for a loopback host; every other scheme, and http to any other
  // host, is refused.
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && is_loopback_host(*parsed))) {
    return fail("the package URL \"" + package_url->get<std::string>() + "\" is not an https URL");
  }
  if (signature->get<std::string>().empty()) return fail("the release manifest's signature is empty");
  // The URL is stored as the parser rebuilds it with href(), not as the manifest's raw text.
  release.url = parsed->href();
  release.signature = signature->get<std::string>();
  return release;
}

// ---------------------------------------------------------------- the signed release

std::string release_comment(const SignedRelease& release) {
  // Produces the words that parse_release_comment reads back; e.g. version 1.2.0 for linux-x86_64
  // gives "tolvane-release version:1.2.0 platform:linux-x86_64".
  return "tolvane-release version:" + semver::to_string(release.version) + " platform:" + release.platform;
}

Result<SignedRelease> parse_release_comment(std::string_view comment) {
  std::optional<std::string_view> version_text;
  std::optional<std::string_view> platform;
  // Walks the comment word by word, splitting on spaces and tabs; words other than the two keys,
  // such as the leading tag, are ignored.
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto word = comment.substr(0, comment.find_first_of(" \t"));
    comment.remove_prefix(word.size());
    for (auto [key, slot] : {std::pair{std::string_view("version:"), &version_text},
                             std::pair{std::string_view("platform:"), &platform}}) {
      if (!word.starts_with(key)) continue;
      // A key given twice makes the comment invalid instead of letting the later word win.
      if (*slot) return fail("the signature's trusted comment names \"" + std::string(key) + "\" twice");
      *slot = word.substr(key.size());
    }
  }
  // Both keys must appear; a key with nothing after its colon still counts as present, and an
  // empty version then fails the semver parse below.
  if (!version_text || !platform) {
    return fail("the signature's trusted comment does not name the release's version and platform");
  }
  auto version = semver::parse(*version_text);
  if (!version) return fail("the signature's trusted comment names no valid version: " + version.error().message);
  return SignedRelease{std::move(*version), std::string(*platform)};
}

// ---------------------------------------------------------------- the service

std::string UpdateService::user_agent() const {
  // E.g. product "Notes", version 1.2.0, target linux and arch x86_64 give "Notes/1.2.0 (linux;
  // x86_64) tolvane-updater".
  return config_.product + "/" + semver::to_string(config_.current) + " (" + config_.target + "; " + config_.arch +
         ") tolvane-updater";
}

// Two levels above the executable: for /opt/notes/bin/notes the tree is /opt/notes.
fs::path UpdateService::install_dir() const { return config_.executable.parent_path().parent_path(); }

Result<std::optional<Update>> UpdateService::check() const {
  if (config_.endpoints.empty()) return fail("no update endpoint is configured");
  // What an interrupted install left beside our own tree goes at every check, the one at start
  // among them; a tree that is not ours is never touched.
  if (auto root = replaceable_tree(install_dir())) {
    // A failed cleanup is only logged; the check goes on.
    if (auto cleaned = clean_staging(*root); !cleaned) {
      std::cerr << "tolvane: update: an earlier install's leftovers stay: " << cleaned.error().message << "\n";
    }
  }
  const std::string current = semver::to_string(config_.current);
  const EndpointValues values{config_.target, config_.arch, current, std::string(kBundleType)};
  // The same dash-joined key that check_signed_release expects in the signed comment.
  const std::string platform_key = config_.target + "-" + config_.arch;

  std::string errors;
  // Endpoints are tried in order and the first one that answers decides, even when its answer is
  // "no update"; only a failure moves on to the next endpoint.
  for (const auto& endpoint : config_.endpoints) {
    const std::string address = fill_endpoint(endpoint, values);
    auto outcome = [&]() -> Result<std::optional<Update>> {
      auto parsed = url::parse(address);
      if (!parsed) return fail("the update endpoint \"" + address + "\" is not a URL");
      HttpRequest request;
      request.url = parsed->href();
      request.accept = "application/json";
      request.user_agent = user_agent();
      request.max_body = kMaxManifestSize;
      request.same_host_redirects = true;  // another host's manifest is never believed
      request.deadline = kCheckDeadline;
      request.stop = config_.stop;
      auto response = config_.transport->get(request, {});
      if (!response) return fail("the update server was not reached: " + response.error().message);
      // 204 No Content means the server offers nothing, the same as a manifest that is not newer.
      if (response->status == 204) return std::optional<Update>{};
      if (response->status < 200 || response->status > 299) {
        return fail("the update server answered with status " + status_text(response->status));
      }
      auto release = parse_manifest(response->body, platform_key);
      if (!release) return std::unexpected(release.error());
      // A release equal to or older than the running version is reported as no update, not as an
      // error.
      if (semver::compare(release->version, config_.current) <= 0) return std::optional<Update>{};
      return std::optional<Update>(Update{semver::to_string(release->version), current, release->url,
                                          release->signature, release->notes, release->pub_date});
    }();
    if (outcome) return outcome;
    if (!errors.empty()) errors += "; ";
    errors += outcome.error().message;
  }
  // Reached only when every endpoint failed; the message joins their errors with "; " in endpoint
  // order.
  return fail(errors);
}

// The signed comment must name the offered version, newer than ours, for our platform.
Result<void> UpdateService::check_signed_release(const Update& update, std::string_view comment) const {
  // The checks run in this order: comment syntax, platform, newer than the running version, then
  // equality with the offered version text.
  auto signed_release = parse_release_comment(comment);
  if (!signed_release) return std::unexpected(signed_release.error());
  const std::string platform = config_.target + "-" + config_.arch;
  if (signed_release->platform != platform) {
    return fail("the package is signed for " + signed_release->platform + ", not for " + platform);
  }
  const std::string signed_version = semver::to_string(signed_release->version);
  if (semver::compare(signed_release->version, config_.current) <= 0) {
    return fail("the package is signed as version " + signed_version + ", which is not newer than " +
                semver::to_string(config_.current));
  }
  // Compares the signed version as semver::to_string prints it with the offered text, so the
  // offered version must be spelled the same way to pass.
  if (signed_version != update.version) {
    return fail("the package is signed as version " + signed_version + ", not as the offered " + update.version);
  }
  return {};
}

Result<void> UpdateService::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                                 const std::function<void()>& on_finish) const {
  // A tree that cannot be replaced is told before the futile download.
  if (auto root = replaceable_tree(install_dir()); !root) return std::unexpected(root.error());
  HttpRequest request;
  request.url = update.download_url;
  request.accept = "application/octet-stream";
  request.user_agent = user_agent();
  // The whole body is held in response->body, up to kMaxPackageSize, while on_chunk hears of each
  // piece as it arrives.
  request.max_body = kMaxPackageSize;
  request.deadline = kDownloadDeadline;
  request.stop = config_.stop;
  auto response = config_.transport->get(request, on_chunk);
  if (!response) return fail("the download failed: " + response.error().message);
  if (response->status < 200 || response->status > 299) {
    return fail("the download failed with status " + status_text(response->status));
  }
  // on_finish marks the end of the transfer, before the signature check and the install, so it
  // also fires for a package that is then rejected.
  if (on_finish) on_finish();
  const auto bytes = std::as_bytes(std::span(response->body));
  // The same bytes, viewed as unsigned char for the verifier and the installer; no copy is made.
  const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The signature covers the exact downloaded bytes, and its trusted comment is returned for the
  // release binding below.
  auto comment = verify_minisign(config_.key, update.signature, data);
  if (!comment) return fail("the package's signature does not verify: " + comment.error().message);
  if (auto bound = check_signed_release(update, *comment); !bound) {
    return fail("the package is not the offered release: " + bound.error().message);
  }
  // Installed only after both the signature and its signed comment agree with the offered update.
  auto installed = install_package(data, install_dir(), config_.executable);
  if (!installed) return fail("the installation failed: " + installed.error().message);
  // A leftover does not fail the install; it is only logged.
  if (installed->leftover) {
    std::cerr << "tolvane: update: installed, but leftovers stay until the next start: " << *installed->leftover
              << "\n";
  }
  return {};
}

// ---------------------------------------------------------------- from the settings

Result<UpdateService> update_service(const UpdateRequest& request, std::shared_ptr<HttpTransport> transport) {
  // The key is parsed before the service is built, so a bad key fails at once instead of at the
  // first download.
  auto key = parse_public_key(request.pubkey);
  if (!key) return fail("the update service's public key is not usable: " + key.error().message);
  return UpdateService(UpdateService::Config{request.endpoints, *key, request.current, request.product,
                                             std::move(transport), request.executable, request.target, request.arch,
                                             request.stop});
}

}  // namespace tolvane::shell
