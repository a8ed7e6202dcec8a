/*
 * Answers three questions the shell asks: whether a window label fits a pattern in which '*' is
 * the only wildcard, what an asset's text is once its Brotli bytes are decompressed, and whether a
 * command may run for a page. check_access ties them together. It first looks at the denied table
 * by origin alone, then keeps each allowed grant whose origin fits and whose web-view or window
 * patterns fit the request's labels. The grants it returns are pointers into the authority's own
 * table, so they stay valid only while that authority lives unchanged.
 */
#include <tolvane/shell/setup.hpp>

#include <brotli/decode.h>

#include <array>

namespace tolvane::shell {

// ---------------------------------------------------------------- window-label patterns

std::expected<LabelPattern, LabelPatternError> parse_label_pattern(std::string_view text) {
  // Any text is accepted as it stands: '*' is the only special character, so '?' and brackets are
  // matched literally.
  return LabelPattern{std::string(text)};
}

// Each non-'*' byte is compared exactly and case-sensitively, so multi-byte UTF-8 labels are
// matched byte for byte.
bool matches(const LabelPattern& pattern, std::string_view label) {
  // Greedy wildcard matching with one backtrack point: linear in practice, never exponential.
  const std::string_view p = pattern.text;
  std::size_t pi = 0, li = 0;
  // star is the position of the last '*' seen in the pattern; resume is the label index up to
  // which that star currently extends.
  std::size_t star = std::string_view::npos, resume = 0;
  while (li < label.size()) {
    // A star first tries to match nothing; the bytes after it are tried at the current label
    // position.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      resume = li;
    } else if (pi < p.size() && p[pi] == label[li]) {
      ++pi;
      ++li;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      li = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// ---------------------------------------------------------------- assets

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
  // The key must match exactly; there is no case folding or path normalisation.
  auto it = table.assets.find(key);
  if (it == table.assets.end()) return std::nullopt;

  // A fresh decoder with default allocators is made on every call; if it cannot be created, the
  // asset counts as absent.
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 4096> chunk{};
  const std::uint8_t* next_in = it->second.data();
  std::size_t available_in = it->second.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The input is decoded into 4096-byte rounds for as long as the decoder reports that its output
  // is full. The loop also ends on an error, or when it wants more input, which is all the input
  // there is.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // chunk.size() - available_out is the number of bytes this round produced.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Only a complete stream with nothing after it counts; truncated or corrupt data is absent.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  // Every call returns a newly decoded string, so two lookups never share a buffer.
  return out;
}

// ---------------------------------------------------------------- command access

CommandAuthority make_command_authority(ManifestTable manifests, GrantTable grants) {
  // The tables are moved in as they are, without any checking.
  return CommandAuthority{std::move(manifests), std::move(grants)};
}

namespace {

// A local grant fits only a local page. Any other grant is read as a RemoteOrigin and fits only a
// URL page that matches its pattern.
bool origin_matches(const GrantOrigin& grant, const PageOrigin& page) {
  if (std::holds_alternative<LocalOrigin>(grant)) return std::holds_alternative<LocalPage>(page);
  const auto* url = std::get_if<url::Url>(&page);
  return url != nullptr && url::matches(std::get<RemoteOrigin>(grant).pattern, *url);
}

// An empty pattern list never matches, so a grant without window patterns depends on its web-view
// patterns alone.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (matches(p, label)) return true;
  return false;
}

std::string describe_origin(const PageOrigin& page) {
  if (std::holds_alternative<LocalPage>(page)) return "a local page";
  // The origin only: the page's path and query are none of the error's business.
  return "origin " + std::get<url::Url>(page).origin();
}

std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

}  // namespace

// The order of checks is: deny by origin (Denied), then no allowed entry (NotGranted), then no
// allowed grant that fits (NotAllowed).
std::expected<std::vector<const CommandGrant*>, AccessDenied> check_access(
    const CommandAuthority& authority, const AccessRequest& request) {
  const GrantTable& table = authority.grants;

  // A deny grant is decided by origin alone; its window and web-view patterns are not consulted,
  // and it overrides every allowed grant.
  if (auto denied = table.denied_commands.find(request.command); denied != table.denied_commands.end()) {
    for (const auto& grant : denied->second) {
      if (origin_matches(grant.origin, request.origin)) {
        return std::unexpected(AccessDenied{
            DenyReason::Denied,
            "command " + in_quotes(request.command) + " denied for " + describe_origin(request.origin)});
      }
    }
  }

  auto allowed = table.allowed_commands.find(request.command);
  if (allowed == table.allowed_commands.end()) {
    return std::unexpected(AccessDenied{DenyReason::NotGranted, "command " + in_quotes(request.command) + " not allowed"});
  }

  std::vector<const CommandGrant*> matched;
  // A grant fits when its origin matches and either the web-view label or the window label matches
  // one of its patterns.
  for (const auto& grant : allowed->second) {
    if (!origin_matches(grant.origin, request.origin)) continue;
    if (any_matches(grant.webviews, request.webview) || any_matches(grant.windows, request.window))
      matched.push_back(&grant);
  }
  if (matched.empty()) {
    // The message names the window and the origin but not the web-view label.
    return std::unexpected(AccessDenied{
        DenyReason::NotAllowed, "command " + in_quotes(request.command) + " not allowed on window " +
                                    in_quotes(request.window) + " for " + describe_origin(request.origin)});
  }
  return matched;
}

}  // namespace tolvane::shell
