// minisign public keys and signatures, verified with libsodium (Ed25519, BLAKE2b-512).
#include <tolvane/shell/updater.hpp>

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace tolvane::shell {

namespace {

// Fixed prefixes of a minisign file's first and third lines.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

Result<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Room for the decoded bytes: 88 characters give 66 + 3 = 69 bytes, trimmed to the real length
  // below.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("not valid Base64");
  }
  out.resize(length);
  return out;
}

bool sodium_ready() {
  // Initialised once and thread-safely; sodium_init is negative only on failure, and a repeated
  // call is not a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a minisign file: each ended by a line feed (the last may lack it); a carriage
// return before the line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives {"a", "b"}. A final line feed adds no empty line, and empty text gives no
  // lines. The views point into text, which must outlive them.
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The file's text: as given when it starts like a minisign file, else decoded from Base64.
Result<std::string> file_text(std::string_view given) {
  if (given.starts_with(kUntrusted)) return std::string(given);
  std::string compact;
  for (char c : given) {
    // Line breaks and spaces are dropped so that wrapped Base64 still decodes.
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  }
  auto decoded = base64_decode(compact);
  if (!decoded) return fail("neither a minisign file nor its Base64 text");
  std::string text(decoded->begin(), decoded->end());
  if (!text.starts_with(kUntrusted)) return fail("not a minisign file (no untrusted comment)");
  return text;
}

}  // namespace

Result<MinisignKey> parse_public_key(std::string_view encoded) {
  auto text = file_text(encoded);
  if (!text) return std::unexpected(text.error());
  auto lines = lines_of(*text);
  if (lines.size() < 2) return fail("a minisign public key has two lines");
  auto record = base64_decode(lines[1]);
  // 42 bytes: a two-byte algorithm tag, an 8-byte key id and the 32-byte Ed25519 public key.
  if (!record || record->size() != 42) return fail("the key line is not a 42-byte minisign key record");
  if ((*record)[0] != 'E' || (*record)[1] != 'd') return fail("the key is not an Ed25519 minisign key");
  MinisignKey key;
  std::copy_n(record->begin() + 2, 8, key.key_id.begin());
  std::copy_n(record->begin() + 10, 32, key.public_key.begin());
  return key;
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                    std::span<const unsigned char> data) {
  if (!sodium_ready()) return fail("the signature library could not start");
  auto text = file_text(signature);
  // Reads as, for example, "the signature is neither a minisign file nor its Base64 text".
  if (!text) return fail("the signature is " + text.error().message);
  auto lines = lines_of(*text);
  if (lines.size() < 4) return fail("a minisign signature has four lines");
  auto record = base64_decode(lines[1]);
  // 74 bytes: a two-byte tag, the 8-byte key id and the 64-byte signature.
  if (!record || record->size() != 74) return fail("the signature line is not a 74-byte minisign signature record");
  if (!lines[2].starts_with(kTrusted)) return fail("the signature has no trusted comment");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return fail("the global signature is not 64 bytes");

  // "ED" signs the BLAKE2b-512 hash of the data, and "Ed" signs the data itself; any other tag is
  // refused.
  const bool prehashed = (*record)[0] == 'E' && (*record)[1] == 'D';
  if (!prehashed && !((*record)[0] == 'E' && (*record)[1] == 'd')) return fail("unknown signature algorithm");
  // The key id at bytes 2 to 9 must equal the key's.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), record->begin() + 2)) {
    return fail("the signature was made with another key");
  }
  const unsigned char* sig = record->data() + 10;

  int bad = 0;
  if (prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so this is an unkeyed 64-byte BLAKE2b hash.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(sig, data.data(), data.size(), key.public_key.data());
  }
  if (bad != 0) return fail("the signature does not match the package");

  // The trusted comment is signed together with the signature.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // The global message is the 64 signature bytes followed by the comment text after its prefix.
  std::vector<unsigned char> global_message(sig, sig + crypto_sign_BYTES);
  global_message.insert(global_message.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(),
                                  key.public_key.data()) != 0) {
    return fail("the trusted comment's signature does not match");
  }
  // The trusted comment is returned only after both signatures check out.
  return std::string(comment);
}

}  // namespace tolvane::shell
