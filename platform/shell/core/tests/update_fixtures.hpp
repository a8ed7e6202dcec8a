// Test-time update material: minisign key pairs and signatures made with libsodium, .tar.gz
// packages made with libarchive, a fake HTTP transport and a small HTTP server on 127.0.0.1. No
// secret key leaves a test run.
#pragma once

#include <tolvane/shell/updater.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::shell::update_test {

inline std::string base64(const void* data, std::size_t size) {
  // libsodium's encoded length counts a terminating zero: 3 input bytes give ENCODED_LEN 5, which
  // is four Base64 characters plus the zero that the resize below drops.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}
// Text goes through the same encoder byte for byte, so a string that holds a whole file is encoded
// as that file's raw bytes.
inline std::string base64(std::string_view text) { return base64(text.data(), text.size()); }

// The key id as minisign writes it in a comment: hexadecimal of the little-endian number, without
// leading zeros (so a key whose id ends in zero bytes has a shorter file).
inline std::string hex_id(const std::array<unsigned char, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walks the id from its last byte to its first, so the digits read as the little-endian number:
  // an id of {7, 0, 0, 0, 0, 0, 0, 0} gives "0000000000000007", which the next lines trim to "7".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0x0F];
  }
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

// A minisign key pair, made fresh for each test.
struct KeyPair {
  // Eight random key-id bytes, chosen independently of the key itself; tests overwrite them to
  // shape how the id is written.
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  // sodium_init must succeed before randombytes_buf and crypto_sign_keypair are used, so a failed
  // initialisation ends the process instead of producing a key.
  static KeyPair make() {
    if (sodium_init() < 0) std::abort();
    KeyPair k;
    randombytes_buf(k.id.data(), k.id.size());
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    return k;
  }

  // The public-key file's text and the settings' form of it (Base64 of the file).
  std::string public_file() const {
    // The record is the two-letter algorithm tag, then the eight id bytes, then the public key, in
    // that order. The second line carries the record in Base64 and the first line names the id
    // through hex_id.
    std::string record = "Ed";
    record.append(reinterpret_cast<const char*>(id.data()), id.size());
    record.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key " + hex_id(id) + "\n" + base64(record) + "\n";
  }
  // Two layers of Base64: the record inside the file, then the whole file text for the setting.
  std::string pubkey_setting() const { return base64(public_file()); }

  // The .minisig text for `data`, prehashed ("ED") or plain ("Ed").
  std::string sign(std::string_view data, bool prehashed = true, std::string trusted = "timestamp:1767225600") const {
    // With prehashing, the message signed is the 64-byte BLAKE2b hash of the data
    // (crypto_generichash_BYTES_MAX) and the record is tagged "ED". Otherwise the data itself is
    // signed and the record is tagged "Ed".
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    if (prehashed) {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           sk.data());
    }
    std::string record = prehashed ? "ED" : "Ed";
    record.append(reinterpret_cast<const char*>(id.data()), id.size());
    record.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The global signature covers the raw signature bytes followed by the trusted comment text.
    // Editing that comment after signing therefore breaks the global signature while the data
    // signature still holds.
    std::string global_message(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_message += trusted;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk.data());
    return "untrusted comment: signature from minisign secret key\n" + base64(record) + "\ntrusted comment: " + trusted +
           "\n" + base64(global.data(), global.size()) + "\n";
  }
  // A release's signature, as scripts/release makes it: the trusted comment names version and platform.
  std::string sign_release(std::string_view data, std::string_view version,
                           std::string_view platform = "linux-x86_64") const {
    // Always prehashed. The trusted comment starts with fixed timestamp and file fields and ends
    // with release_comment for the parsed version and platform, so a verifier can compare the
    // signed release with the offered one. The .value() on the parsed version is not guarded, so
    // the version must parse.
    return sign(data, true,
                "timestamp:1767225600\tfile:tolvane.tar.gz\thashed " +
                    release_comment(SignedRelease{semver::parse(version).value(), std::string(platform)}));
  }
};

// One archive member for make_tar: content is used only by File, link only by Symlink and
// Hardlink, and mode applies to every kind except Dir.
struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  TarEntry(std::string p, std::string c = "", Kind k = Kind::File, std::string l = "", unsigned m = 0644)
      : path(std::move(p)), content(std::move(c)), kind(k), link(std::move(l)), mode(m) {}
  std::string path;
  std::string content;  // files
  Kind kind;
  std::string link;  // link target
  unsigned mode;
};

// A tar archive in memory, gzip-compressed unless told otherwise.
inline std::string make_tar(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  // Restricted pax format, with the gzip filter optional. A last-block size of one byte leaves the
  // final block unpadded, so a small archive stays small.
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        // Directories always get 0755, whatever mode the entry asked for.
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        // A hard link is written as a regular-file header naming its target and carries no data of
        // its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    // Only non-empty files get data written; an empty file's header already says size 0.
    if (e.kind == TarEntry::Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the last tar blocks and the gzip trailer into `out`, so the string is complete
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A view of the string's own bytes; it stays valid only as long as the string lives unchanged.
inline std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Answers by URL; records every request.
class FakeTransport final : public HttpTransport {
 public:
  // A canned answer: when error is set, get fails with that text and ignores status and body.
  struct Reply {
    std::optional<std::string> error;  // a transport failure
    long status = 200;
    std::string body;
  };
  // A later reply for the same URL replaces the earlier one.
  void on(std::string url, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[std::move(url)] = std::move(reply);
  }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The request is recorded before the lookup, so even unanswered URLs appear in requests(). The
  // reply is copied under the lock and used only after the lock is released.
  Result<HttpResponse> get(const HttpRequest& request, const ChunkCallback& on_chunk) override {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      auto found = replies_.find(request.url);
      // An unknown URL fails as a transport error would, with the URL in the message so a missing
      // on() is easy to spot.
      if (found == replies_.end()) return fail("Could not resolve host (no reply for " + request.url + ")");
      reply = found->second;
    }
    if (reply.error) return fail(*reply.error);
    // The whole body is reported as one chunk whose total is also the body size, so a progress sum
    // equals the body length. An empty body gives no callback at all.
    if (on_chunk && !reply.body.empty()) on_chunk(reply.body.size(), reply.body.size());
    return HttpResponse{reply.status, reply.body};
  }

 private:
  // Mutable so that requests(), a const method, can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<HttpRequest> requests_;
};

// An updater engine that works in the test's own process over `transport`.
inline auto in_process(std::shared_ptr<HttpTransport> transport) {
  // Each call builds the service from the request over the shared transport and hands it out as a
  // const Updater; a construction error is passed on unchanged.
  return [transport](const UpdateRequest& request) -> Result<std::shared_ptr<const Updater>> {
    auto service = update_service(request, transport);
    if (!service) return std::unexpected(service.error());
    return std::make_shared<const UpdateService>(std::move(*service));
  };
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `where` read-only for the fixture's lifetime, through a read-only bind mount of itself (the
// tests run as root, as CI does, and root may write any folder that is not on a read-only mount).
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(std::filesystem::path where) : where_(std::move(where)) {
    // A read-only bind takes two steps: bind the folder onto itself, then remount that bind
    // read-only. read_only_ is true only when both steps succeeded.
    bound_ = ::mount(where_.c_str(), where_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    read_only_ = bound_ && ::mount(nullptr, where_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyMount() {
    // Lazy detach, done only if the bind was made; a failed remount still leaves the plain bind to
    // undo.
    if (bound_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  // Not copyable, so no two objects undo the same bind.
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool read_only() const { return read_only_; }

 private:
  std::filesystem::path where_;
  bool bound_ = false;
  bool read_only_ = false;
};

// A listening TCP socket on a free port of 127.0.0.1.
inline int listen_on_loopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves port 0, so the kernel picks a free port and getsockname then reads
  // back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Either failure ends the process, since no test can run without the socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A server that accepts connections (into its backlog) and never answers.
class SilentServer {
 public:
  // Members are initialized in declaration order, so port_ is zeroed before listen_on_loopback
  // writes the chosen port into it. accept is never called: the kernel completes connections into
  // the backlog, and clients then wait for a reply that never comes.
  SilentServer() : fd_(listen_on_loopback(port_)) {}
  ~SilentServer() { ::close(fd_); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  unsigned short port_ = 0;
  int fd_ = -1;
};

// A one-thread HTTP/1.0 server on 127.0.0.1 answering each path from a table, recording the
// request heads it saw.
class LocalServer {
 public:
  struct Answer {
    int status;
    std::string body;
    std::string location = {};  // a redirect's target
  };
  // answers_, fd_ and port_ are all set before the serving thread starts, and every member is
  // already constructed when the constructor body runs.
  explicit LocalServer(std::map<std::string, Answer> answers = {}) : answers_(std::move(answers)) {
    fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above makes the blocked accept return an error, which ends serve(), so the join
    // does not wait forever.
    thread_.join();
  }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }
  // May be called while serving; the table is guarded by mu_ because serve reads it on its own
  // thread.
  void answer(std::string path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[std::move(path)] = std::move(answer);
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Handles one connection at a time: read until the blank line that ends the head (any body is
  // ignored), take the path between the first two spaces of the request line, answer from the
  // table or with 404, then close.
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      // For "GET /a?x HTTP/1.1", start is 4 and the path is "/a?x"; a query string stays part of
      // the path.
      const auto start = head.find(' ') + 1;
      const std::string path = head.substr(start, head.find(' ', start) - start);
      Answer answer{404, "not here"};
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head);
        if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
      }
      // The reason phrase is always "X", so clients can only go by the number. A 204 answer
      // carries neither Content-Length nor a body.
      std::string reply = "HTTP/1.0 " + std::to_string(answer.status) + " X\r\n";
      if (!answer.location.empty()) reply += "Location: " + answer.location + "\r\n";
      if (answer.status != 204) reply += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
      reply += "Connection: close\r\n\r\n" + (answer.status != 204 ? answer.body : std::string());
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  // Guarded by mu_ together with heads_.
  std::map<std::string, Answer> answers_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace tolvane::shell::update_test
