// The update service's pieces: the endpoint request, the manifest, minisign verification, safe
// unpacking and the exchange of the install tree, the check against a fake transport, and the
// curl transport against a server on 127.0.0.1.
#include "update_fixtures.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <atomic>
#include <future>
#include <thread>

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace update_test;

// Creates any missing parent folders and replaces the file's content.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class TempDir {
 public:
  // mkdtemp fills the X's in place, so the pattern string becomes the new folder's path; failure
  // aborts because no test could go on.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tolvane-updater-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // Removal errors are swallowed so the destructor never throws during teardown.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sorted paths relative to root, at every depth, so two listings compare equal whatever the
// directory order; root itself is not listed.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------- the request

TEST(UpdateEndpoint, FillsEachPlaceholderPlainAndPercentEncoded) {
  // Braces may be raw or percent-encoded in either hex case. Unknown names and placeholders with
  // inner spaces are left as they are.
  const EndpointValues values{"linux", "x86_64", "0.5.0", "tar.gz"};
  struct Case {
    std::string endpoint;
    std::string expected;
  } cases[] = {
      {"https://a.example/app-updates/{{target}}/{{arch}}/{{current_version}}",
       "https://a.example/app-updates/linux/x86_64/0.5.0"},
      {"https://a.example/u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
       "https://a.example/u/linux/x86_64/0.5.0"},
      {"https://a.example/u/%7b%7btarget%7d%7d?b={{bundle_type}}&t={{target}}",
       "https://a.example/u/linux?b=tar.gz&t=linux"},
      {"https://a.example/u/{{unknown}}/{{ target }}", "https://a.example/u/{{unknown}}/{{ target }}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_endpoint(c.endpoint, values), c.expected) << c.endpoint;
}

TEST(UpdateEndpoint, EncodesPlusControlDelAndNonAsciiInTheVersion) {
  // '+', bytes below 0x20, DEL and every non-ASCII byte are expected as uppercase %XX, while '-',
  // '.' and space pass through. fill_endpoint applies the same encoding to the version.
  EXPECT_EQ(encode_version("0.5.0+build.7"), "0.5.0%2Bbuild.7");
  EXPECT_EQ(encode_version("1.0.0-rc.1"), "1.0.0-rc.1");
  // The length 6 is given explicitly so the string holds exactly these six bytes.
  EXPECT_EQ(encode_version(std::string("a\x01\x1f\x7f b", 6)), "a%01%1F%7F b");
  EXPECT_EQ(encode_version("1.0.0-\xC3\xA4"), "1.0.0-%C3%A4");
  EXPECT_EQ(fill_endpoint("/{{current_version}}", {"linux", "x86_64", "0.5.0+b1", "tar.gz"}), "/0.5.0%2Bb1");
}

// ---------------------------------------------------------------- the manifest

TEST(UpdateManifest, ReadsTheEntryOfThePlatform) {
  // Only the requested platform's entry is read; the aarch64 entry is ignored.
  auto release = parse_manifest(R"({"version":"1.2.0-rc.1","notes":"Neu","pub_date":"2026-01-31T12:00:00Z",
      "platforms":{"linux-x86_64":{"url":"https://dl.example/t.tar.gz","signature":"U0lH"},
                   "linux-aarch64":{"url":"https://dl.example/a.tar.gz","signature":"QQ=="}}})",
                                "linux-x86_64");
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(semver::to_string(release->version), "1.2.0-rc.1");
  EXPECT_EQ(release->notes, "Neu");
  EXPECT_EQ(release->pub_date, "2026-01-31T12:00:00Z");
  EXPECT_EQ(release->url, "https://dl.example/t.tar.gz");
  EXPECT_EQ(release->signature, "U0lH");

  auto minimal = parse_manifest(R"({"version":"2.0.0","platforms":{"linux-x86_64":
      {"url":"http://127.0.0.1:8080/p.tar.gz","signature":"x"}}})", "linux-x86_64");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_FALSE(minimal->notes);
}

TEST(UpdateManifest, RefusesWhatIsNotAUsableManifest) {
  // A valid x86_64 entry, reused in cases that break the manifest somewhere else, so each case
  // fails for one reason only.
  const std::string entry = R"("linux-x86_64":{"url":"https://dl.example/t.tar.gz","signature":"s"})";
  struct Case {
    std::string body;
    std::string error_part;
  } cases[] = {
      {"<html>", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"platforms":{)" + entry + "}}", "no \"version\""},
      {R"({"version":"v1.0","platforms":{)" + entry + "}}", "not a semantic version"},
      {R"({"version":"1.0.0"})", "no \"platforms\""},
      {R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"https://x.example/","signature":"s"}}})",
       "no package for linux-x86_64"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://x.example/"}}})", "\"signature\""},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://dl.example/p","signature":"s"}}})",
       "not an https URL"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
       "not an https URL"},
      {R"({"version":"1.0.0","notes":5,"platforms":{)" + entry + "}}", "\"notes\""},
  };
  // Every body must fail, and its message must contain the expected fragment, which shows which
  // check caught it.
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.body, "linux-x86_64");
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos) << parsed.error().message;
  }
}

// ---------------------------------------------------------------- minisign

TEST(Minisign, ReadsThePublicKeyInBothForms) {
  // minisign writes the key id without leading zeros: files of keys whose id ends in zero bytes
  // are shorter, down to a one-digit id.
  auto pair = KeyPair::make();
  // The id's last byte is its most significant digit pair. Zeroing it and making the next byte
  // 0x0F shortens the written id to fourteen digits starting with "F".
  auto short_id = KeyPair::make();
  short_id.id[7] = 0;
  short_id.id[6] = 0x0F;
  auto shortest_id = KeyPair::make();
  shortest_id.id = {7, 0, 0, 0, 0, 0, 0, 0};
  // With only the first byte set, the id is the single digit "7", so the first line ends right
  // after it.
  ASSERT_EQ(shortest_id.public_file().find('\n'), std::string("untrusted comment: minisign public key 7").size());
  for (const auto* p : {&pair, &short_id, &shortest_id}) {
    // Each key is read both in the settings' Base64 form and as raw file text. Each must
    // round-trip its id and key and verify its own signature.
    for (const auto& form : {p->pubkey_setting(), p->public_file()}) {
      auto key = parse_public_key(form);
      ASSERT_TRUE(key) << key.error().message;
      EXPECT_EQ(key->key_id, p->id);
      EXPECT_EQ(key->public_key, p->pk);
      EXPECT_TRUE(verify_minisign(*key, p->sign("data"), bytes("data")));
    }
  }
  // Neither a bare word nor a file whose key line is far shorter than tag, id and key counts as a
  // key.
  EXPECT_FALSE(parse_public_key("KEY"));
  EXPECT_FALSE(parse_public_key(base64("untrusted comment: x\nAAAA\n")));
}

TEST(Minisign, VerifiesOnlyTheSignedDataUnderTheRightKey) {
  auto pair = KeyPair::make();
  auto other = KeyPair::make();
  auto same_id_other_key = KeyPair::make();
  // Same id as pair but a different secret key: the id check passes, so the signature check must
  // be what fails.
  same_id_other_key.id = pair.id;
  const auto key = parse_public_key(pair.pubkey_setting()).value();
  const std::string data = "the package bytes";

  const std::string prehashed = pair.sign(data, true);
  const std::string plain = pair.sign(data, false);
  // The trusted comment changed after signing: the global signature no longer holds.
  std::string comment_changed = prehashed;
  // Replaces the ten characters "timestamp:", so the trusted comment differs while the signature
  // record is untouched.
  comment_changed.replace(comment_changed.find("timestamp:"), 10, "timestamp-");

  struct Case {
    std::string name;
    std::string signature;
    std::string data;
    std::optional<std::string> error_part;
  } cases[] = {
      {"prehashed ED", prehashed, data, std::nullopt},
      {"prehashed ED, Base64", base64(prehashed), data, std::nullopt},
      {"plain Ed", plain, data, std::nullopt},
      {"tampered data", prehashed, data + "!", "does not match the package"},
      {"tampered data, plain", plain, "The package bytes", "does not match the package"},
      {"other key id", other.sign(data), data, "another key"},
      {"same id, other key", same_id_other_key.sign(data), data, "does not match the package"},
      {"trusted comment changed", comment_changed, data, "trusted comment"},
      {"not a signature", "garbage", data, "signature"},
  };
  // A case without error_part must verify; any other case must fail with a message containing that
  // part, which tells a wrong key id, a bad data signature and a bad global signature apart.
  for (const auto& c : cases) {
    auto verified = verify_minisign(key, c.signature, bytes(c.data));
    if (!c.error_part) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().message;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_NE(verified.error().message.find(*c.error_part), std::string::npos)
          << c.name << ": " << verified.error().message;
    }
  }
}

// The minisign program's own files verify too.
TEST(Minisign, AcceptsFilesMadeByTheMinisignTool) {
  // The test needs the minisign program on PATH and fails, rather than being skipped, without it.
  ASSERT_EQ(std::system("command -v minisign >/dev/null 2>&1"), 0) << "minisign is not installed";
  TempDir dir;
  const auto pub = dir.path() / "k.pub";
  const auto sec = dir.path() / "k.key";
  const auto file = dir.path() / "package.tar.gz";
  write_file(file, "bytes of a package");
  // -W makes a key without a password, so no prompt blocks the run; -f allows overwriting.
  const std::string generate = "minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(generate.c_str()), 0);
  // The first pass makes a default signature and the second a legacy one with -l. Only the legacy
  // one may be unsupported by the installed minisign.
  for (const char* mode : {"", " -l"}) {
    const std::string sign = "minisign -S" + std::string(mode) + " -s '" + sec.string() + "' -m '" + file.string() +
                             "' -t 'trusted words' >/dev/null 2>&1";
    if (std::system(sign.c_str()) != 0) {
      ASSERT_NE(*mode, '\0') << "minisign could not sign";
      continue;  // a minisign without legacy signatures
    }
    // The public key file is given in the settings' Base64 form, and the signature file is
    // Base64-wrapped as well.
    auto key = parse_public_key(base64(read_file(pub)));
    ASSERT_TRUE(key) << key.error().message;
    const std::string data = read_file(file);
    const std::string sig = read_file(file.string() + ".minisig");
    EXPECT_TRUE(verify_minisign(*key, base64(sig), bytes(data))) << mode;
    // One appended byte must make verification fail.
    EXPECT_FALSE(verify_minisign(*key, base64(sig), bytes(data + "x"))) << mode;
  }
}

// ---------------------------------------------------------------- unpacking

using Kind = TarEntry::Kind;

// "./bin/" checks that a leading "./" is accepted. The plain symlink, the climbing relative
// symlink and the hard link all resolve inside the tree, and reading through each must give the
// README text.
TEST(UpdatePackage, UnpacksFilesDirectoriesAndLinksInsideTheTree) {
  TempDir dir;
  const auto into = dir.path() / "into";
  fs::create_directory(into);
  auto package = make_tar({
      {"./bin/", "", Kind::Dir},
      {"./bin/tolvane", "#!/bin/sh\n", Kind::File, "", 0755},
      {"share/doc/README", "hallo"},
      {"share/doc/LIESMICH", "", Kind::Symlink, "README"},
      {"bin/alias", "", Kind::Symlink, "../share/doc/README"},
      {"share/copy", "", Kind::Hardlink, "share/doc/README"},
  });
  auto done = extract_package(bytes(package), into);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(into / "bin/tolvane"), "#!/bin/sh\n");
  // The archive mode 0755 must survive, so the unpacked program is executable.
  EXPECT_NE(fs::status(into / "bin/tolvane").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read_file(into / "share/doc/LIESMICH"), "hallo");
  EXPECT_EQ(read_file(into / "bin/alias"), "hallo");
  EXPECT_EQ(read_file(into / "share/copy"), "hallo");
}

// Each case unpacks into a folder two levels deep. An escape by one or two ".." would land at
// a/escaped or escaped under the temp folder, which is exactly where the checks look.
TEST(UpdatePackage, RefusesEntriesThatLeaveTheTree) {
  struct Case {
    std::string name;
    std::string package;
  } cases[] = {
      {"parent path", make_tar({{"ok", "x"}, {"../escaped", "x"}})},
      {"parent inside path", make_tar({{"a/../../escaped", "x"}})},
      {"absolute path", make_tar({{"/tmp/escaped-absolute", "x"}})},
      {"link climbing out", make_tar({{"a/link", "", Kind::Symlink, "../../escaped"}})},
      {"absolute link", make_tar({{"link", "", Kind::Symlink, "/etc"}})},
      {"links leading out together", make_tar({{"here", "", Kind::Symlink, "."}, {"up", "", Kind::Symlink, "here/.."}})},
      {"hard link out", make_tar({{"link", "", Kind::Hardlink, "../escaped"}})},
      {"fifo", make_tar({{"pipe", "", Kind::Fifo}})},
      {"not compressed", make_tar({{"ok", "x"}}, false)},
      {"not an archive", "this is no package"},
      {"empty", make_tar({})},
  };
  // A fresh folder per case, so one case's leftovers cannot hide another's. The absolute case is
  // checked at its real path outside the temp folder.
  for (const auto& c : cases) {
    TempDir dir;
    const auto into = dir.path() / "a" / "b";
    fs::create_directories(into);
    auto done = extract_package(bytes(c.package), into);
    EXPECT_FALSE(done) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/escaped-absolute")) << c.name;
  }
}

// An installed tree with the marker, the executable and a file only the old version has.
struct InstalledTree {
  // Declaration order matters: dir is created before root and exe are derived from its path.
  TempDir dir;
  fs::path root = dir.path() / "tolvane";
  fs::path exe = root / "bin" / "tolvane";
  InstalledTree() {
    // The marker makes the folder count as the application's own tree; old-only lets a test see
    // that files absent from the new package are gone.
    write_file(root / kInstallMarker, "");
    write_file(exe, "old");
    write_file(root / "share" / "old-only", "old");
  }
};

// The smallest acceptable package: the marker, the program at bin/tolvane with 0755, and one new
// file, with `version` as the content of both files.
std::string good_package(std::string version = "new") {
  return make_tar({{std::string(kInstallMarker), ""}, {"bin/tolvane", version, Kind::File, "", 0755},
                   {"share/new-only", version}});
}

TEST(UpdateInstall, ReplacesTheWholeTreeAndLeavesNothingBeside) {
  InstalledTree tree;
  auto done = install_package(bytes(good_package()), tree.root, tree.exe);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(tree.exe), "new");
  // old-only is gone and new-only is present, so the tree was replaced, not merged.
  EXPECT_EQ(listing(tree.root), (std::vector<std::string>{".tolvane-install", "bin", "bin/tolvane", "share",
                                                          "share/new-only"}));
  // The parent holds the tree's entries plus the tree itself, so no staging or backup folder
  // remains.
  EXPECT_EQ(listing(tree.dir.path()).size(), listing(tree.root).size() + 1);  // only the tree itself
}

TEST(UpdateInstall, ChangesNothingWhenThePackageOrTheTreeIsNotRight) {
  struct Case {
    std::string name;
    std::string package;
    bool marker_in_tree = true;
    std::string error_part;
  } cases[] = {
      {"no marker in the package", make_tar({{"bin/tolvane", "new"}}), true, ".tolvane-install"},
      {"no executable in the package", make_tar({{std::string(kInstallMarker), ""}, {"bin/other", "new"}}), true,
       "bin/tolvane"},
      {"unsafe package", make_tar({{std::string(kInstallMarker), ""}, {"../x", "new"}}), true, "unsafe path"},
      {"tree without marker", good_package(), false, "not an application tree of its own"},
      {"program not executable",
       make_tar({{std::string(kInstallMarker), ""}, {"bin/tolvane", "new", Kind::File, "", 0644}}), true,
       "bin/tolvane is not executable"},
  };
  // Each case gets a fresh tree and compares the whole parent listing, so a refused install leaves
  // neither changes in the tree nor a staging folder beside it.
  for (const auto& c : cases) {
    InstalledTree tree;
    if (!c.marker_in_tree) fs::remove(tree.root / kInstallMarker);
    const auto before = listing(tree.dir.path());
    auto done = install_package(bytes(c.package), tree.root, tree.exe);
    ASSERT_FALSE(done) << c.name;
    EXPECT_NE(done.error().message.find(c.error_part), std::string::npos) << c.name << ": " << done.error().message;
    EXPECT_EQ(listing(tree.dir.path()), before) << c.name;
    EXPECT_EQ(read_file(tree.exe), "old") << c.name;
  }
}

// A tmpfs of `size` with `inodes` inodes mounted on `where` for the test's lifetime (the tests run
// as root, as CI does).
class SmallFileSystem {
 public:
  // For size "4m" and 200 inodes the options read "size=4m,nr_inodes=200,mode=0755". mounted()
  // reports whether mount succeeded, and only then is the filesystem detached.
  SmallFileSystem(const fs::path& where, std::string_view size, int inodes) : where_(where) {
    fs::create_directories(where);
    const std::string options = "size=" + std::string(size) + ",nr_inodes=" + std::to_string(inodes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// Bombs are refused before anything is written: by the caps, and by the free space and inodes of
// the file system the tree lives on.
TEST(UpdateInstall, RefusesBombsBeforeWritingAnything) {
  // 302 entries in all: the marker, the program and 300 empty files.
  std::vector<TarEntry> many;
  many.emplace_back(std::string(kInstallMarker), "");
  many.emplace_back("bin/tolvane", "new", Kind::File, "", 0755);
  for (int i = 0; i < 300; ++i) many.emplace_back("many/" + std::to_string(i), "");
  // 8 MiB of zeros compresses to a package asserted to be under 64 KiB, so the size checks must
  // use unpacked sizes.
  std::vector<TarEntry> large = {{std::string(kInstallMarker), ""}, {"bin/tolvane", "new", Kind::File, "", 0755},
                                 {"large", std::string(8u << 20, '\0')}};
  const std::string many_files = make_tar(many);
  const std::string large_file = make_tar(large);
  ASSERT_LT(large_file.size(), 64u << 10);  // a small package that unpacks large

  // Limits are given as byte cap, then entry cap: {1u << 20, 100} means 1048576 bytes and 100
  // entries. The small_fs cases pass {}, leaving the tmpfs's 4 MiB and 200 inodes as the bounds
  // the packages exceed.
  struct Case {
    std::string name;
    const std::string* package;
    bool small_fs;
    UnpackLimits limits;
    std::string error_part;
  } cases[] = {
      {"size over the cap", &large_file, false, {1u << 20, 100}, "unpacks to more than 1048576 bytes"},
      {"entries over the cap", &many_files, false, {1u << 30, 100}, "more than 100 entries"},
      {"size over the free space", &large_file, true, {}, "not enough free space"},
      {"entries over the free inodes", &many_files, true, {}, "not enough free inodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<SmallFileSystem> small;
    if (c.small_fs) {
      // The tree lives under dir/fs whether or not the tmpfs is mounted there, so every case uses
      // the same path.
      small.emplace(dir.path() / "fs", "4m", 200);
      ASSERT_TRUE(small->mounted()) << "mounting a tmpfs needs root, as in CI: " << std::strerror(errno);
    }
    const fs::path root = dir.path() / "fs" / "tolvane";
    write_file(root / kInstallMarker, "");
    write_file(root / "bin" / "tolvane", "old");
    // The listing covers the whole temp folder, tmpfs contents included, and must come out
    // unchanged: nothing is written before the refusal.
    const auto before = listing(dir.path());
    auto done = install_package(bytes(*c.package), root, root / "bin" / "tolvane", c.limits);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find(c.error_part), std::string::npos) << done.error().message;
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// An install killed while unpacking leaves its staging directory; the next install removes it
// and leaves nothing beside the tree.
TEST(UpdateInstall, AnInstallKilledWhileUnpackingIsCleanedByTheNext) {
  InstalledTree tree;
  std::vector<TarEntry> entries = {{std::string(kInstallMarker), ""}, {"bin/tolvane", "big", Kind::File, "", 0755}};
  // About 16 MB of files, long enough to unpack that the parent can catch the install midway.
  for (int i = 0; i < 4000; ++i) entries.emplace_back("data/" + std::to_string(i), std::string(4096, 'x'));
  const std::string big = make_tar(entries);
  // Staging folders sit beside the tree and are named "." plus the tree's name plus ".update-",
  // followed by a suffix.
  const std::string prefix = "." + tree.root.filename().string() + ".update-";
  auto staging_dirs = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tree.dir.path())) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
  };

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child installs and ends with _Exit, so no atexit handlers or static destructors of the
  // test program run in the forked copy.
  if (child == 0) {
    (void)install_package(bytes(big), tree.root, tree.exe);
    std::_Exit(0);
  }
  // Killed once it has begun writing.
  bool seen_unpacking = false;
  // Polls at most 20000 times, 200 microseconds apart, for a staging folder that already holds
  // data/, which means extraction has begun.
  for (int i = 0; i < 20000 && !seen_unpacking; ++i) {
    for (const auto& staging : staging_dirs()) seen_unpacking = seen_unpacking || fs::exists(staging / "data");
    if (!seen_unpacking) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(child, SIGKILL);
  // SIGKILL gives the install no chance to clean up, so exactly one staging folder must remain and
  // the old program must be untouched.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen_unpacking);
  ASSERT_EQ(staging_dirs().size(), 1u);
  EXPECT_EQ(read_file(tree.exe), "old");

  // The next install also clears the dead staging folder and reports no leftover.
  auto done = install_package(bytes(good_package()), tree.root, tree.exe);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(done->leftover.has_value());
  EXPECT_EQ(read_file(tree.exe), "new");
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_EQ(listing(tree.dir.path()).size(), listing(tree.root).size() + 1);
}

// The old tree could not be removed (a mount point in it): the install stands and says so; the
// next cleanup removes the rest once it can.
TEST(UpdateInstall, AnOldTreeThatCannotBeRemovedIsReported) {
  InstalledTree tree;
  std::optional<SmallFileSystem> busy;
  // A tmpfs mounted inside the old tree makes that folder impossible to remove, because a mount
  // point cannot be deleted while it is mounted.
  busy.emplace(tree.root / "busy", "1m", 16);
  ASSERT_TRUE(busy->mounted()) << "mounting a tmpfs needs root, as in CI: " << std::strerror(errno);
  auto done = install_package(bytes(good_package()), tree.root, tree.exe);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(tree.exe), "new");
  // The new tree is in place anyway; the failed removal shows up only as the leftover text.
  ASSERT_TRUE(done->leftover.has_value());
  EXPECT_NE(done->leftover->find("could not remove"), std::string::npos) << *done->leftover;
  // The mount moved with the old tree into the staging directory; once it is gone, so is the rest.
  for (const auto& e : fs::directory_iterator(tree.dir.path())) {
    // Every entry beside the tree is the staging folder that received the old tree. The mount
    // moved with it, so it is detached at its new place.
    if (e.path() != tree.root) {
      EXPECT_EQ(::umount2((e.path() / "busy").c_str(), MNT_DETACH), 0) << e.path();
    }
  }
  // With the mount gone, clean_staging removes what remained.
  auto cleaned = clean_staging(tree.root);
  ASSERT_TRUE(cleaned) << cleaned.error().message;
  EXPECT_EQ(listing(tree.dir.path()).size(), listing(tree.root).size() + 1);
}

// Runs `work` in a child process as the unprivileged user nobody and answers what it returned:
// an ordinary user's rights, where root may write any folder.
constexpr uid_t kNobody = 65534;
// The child drops supplementary groups first, then the gid, then the uid, because after the uid
// change it may no longer change its groups. The answer comes back through the pipe; the parent
// closes its write end so the read ends when the child exits.
std::string as_nobody(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string out = ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                                    ::setresuid(kNobody, kNobody, kNobody) == 0
                                ? work()
                                : "could not become nobody (the tests run as root, as CI does)";
    (void)!::write(fds[1], out.data(), out.size());
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  // Reads until end of file, so a long answer arrives whole.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// lchown changes links themselves rather than their targets; the top folder and everything under
// it go to nobody.
void give_to_nobody(const fs::path& top) {
  ::lchown(top.c_str(), kNobody, kNobody);
  for (const auto& e : fs::recursive_directory_iterator(top)) ::lchown(e.path().c_str(), kNobody, kNobody);
}

// As an ordinary user: a tree of the user's own stays replaceable when its folders are read-only
// (they are made writable to remove the old tree); a folder it can neither write nor own, in the
// tree or above it, is refused by name before anything changes.
TEST(UpdateInstall, AsItsUserATreeWithReadOnlyFoldersIsReplacedAndAForeignFolderIsNamed) {
  // Only root can hand the files to nobody, take single folders back, and make the child nobody.
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, as CI does";
  enum class Make { OwnReadOnly, ForeignFolder, ForeignParent };
  struct Case {
    std::string name;
    Make make;
    std::string named;  // relative to the folder the tree is in; empty: installed
  } cases[] = {
      {"own read-only folders", Make::OwnReadOnly, ""},
      {"a folder of root's inside", Make::ForeignFolder, "tolvane/share"},
      {"a parent of root's", Make::ForeignParent, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledTree tree;
    give_to_nobody(tree.dir.path());
    // The expected message names the resolved path, so the path is resolved here the same way,
    // before ownership changes.
    const fs::path canonical = fs::canonical(tree.dir.path());
    if (c.make == Make::OwnReadOnly) {
      // nobody owns these folders, so it may make them writable again in order to remove the old
      // tree.
      for (const auto& dir : {tree.root / "bin", tree.root / "share", tree.root}) fs::permissions(dir, fs::perms(0555));
    }
    // share now belongs to root, and nobody cannot write it.
    if (c.make == Make::ForeignFolder) ::lchown((tree.root / "share").c_str(), 0, 0);
    if (c.make == Make::ForeignParent) {
      ::lchown(tree.dir.path().c_str(), 0, 0);
      // The temp folder itself belongs to root with mode 0755, so nobody cannot create anything
      // beside the tree.
      fs::permissions(tree.dir.path(), fs::perms(0755));
    }
    const auto before = listing(tree.dir.path());

    // The install runs in the child as nobody; its outcome comes back as text and is checked here,
    // still as root.
    const std::string outcome = as_nobody([&] {
      auto installed = install_package(bytes(good_package()), tree.root, tree.exe);
      if (!installed) return installed.error().message;
      return installed->leftover ? "leftover: " + *installed->leftover : std::string("installed");
    });
    if (c.named.empty()) {
      EXPECT_EQ(outcome, "installed");
      EXPECT_EQ(read_file(tree.exe), "new");
      EXPECT_EQ(listing(tree.dir.path()).size(), listing(tree.root).size() + 1);  // only the tree itself
    } else {
      // "." stands for the temp folder itself, the parent of the tree.
      const fs::path named = c.named == "." ? canonical : canonical / c.named;
      EXPECT_EQ(outcome, "this installation cannot update itself: " + named.string() +
                             " is not writable (Permission denied); update it the way it was installed");
      EXPECT_EQ(listing(tree.dir.path()), before);
      EXPECT_EQ(read_file(tree.exe), "old");
    }
  }
}

// ---------------------------------------------------------------- the service

struct ServiceFixture {
  // Members are built in declaration order. check_url is the endpoint filled for linux, x86_64 and
  // the default current version 0.5.0.
  KeyPair pair = KeyPair::make();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  InstalledTree tree;
  const std::string endpoint = "https://updates.example/app-updates/{{target}}/{{arch}}/{{current_version}}";
  const std::string check_url = "https://updates.example/app-updates/linux/x86_64/0.5.0";

  // Builds a fresh service on every call, all sharing one transport and one tree, so cases can
  // reuse the fixture after changing replies.
  UpdateService service(std::string current = "0.5.0") const {
    UpdateService::Config c;
    c.endpoints = {endpoint};
    c.key = parse_public_key(pair.pubkey_setting()).value();
    c.current = semver::parse(current).value();
    c.product = "Tolvane";
    c.transport = transport;
    c.executable = tree.exe;
    c.target = "linux";
    c.arch = "x86_64";
    return UpdateService(std::move(c));
  }
  // A manifest with only a linux-x86_64 entry, and no notes or date.
  static std::string manifest(std::string version, std::string url, std::string signature) {
    return Json{{"version", version},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
        .dump();
  }
};

TEST(UpdateService, TellsUpdateNoUpdateAndFailureApart) {
  ServiceFixture f;
  using Reply = FakeTransport::Reply;
  // One signature serves every case; the check carries it along and does not verify it.
  const std::string sig = base64(f.pair.sign("pkg"));
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> offered;      // an update of this version
    std::optional<std::string> error_part;  // a failure
  } cases[] = {
      {"204", Reply{std::nullopt, 204, ""}, std::nullopt, std::nullopt},
      {"higher", Reply{std::nullopt, 200, f.manifest("0.6.0", "https://dl.example/p", sig)}, "0.6.0", std::nullopt},
      {"higher pre-release", Reply{std::nullopt, 203, f.manifest("0.5.1-rc.1", "https://dl.example/p", sig)},
       "0.5.1-rc.1", std::nullopt},
      {"same", Reply{std::nullopt, 200, f.manifest("0.5.0", "https://dl.example/p", sig)}, std::nullopt, std::nullopt},
      // Build metadata ranks after the pre-release: "0.5.0+b2" is newer than "0.5.0".
      {"same with build metadata", Reply{std::nullopt, 200, f.manifest("0.5.0+b2", "https://dl.example/p", sig)},
       "0.5.0+b2", std::nullopt},
      {"lower", Reply{std::nullopt, 200, f.manifest("0.4.9", "https://dl.example/p", sig)}, std::nullopt, std::nullopt},
      {"pre-release of the same", Reply{std::nullopt, 200, f.manifest("0.5.0-rc.1", "https://dl.example/p", sig)},
       std::nullopt, std::nullopt},
      {"404", Reply{std::nullopt, 404, "nope"}, std::nullopt, "status 404"},
      {"304", Reply{std::nullopt, 304, ""}, std::nullopt, "status 304"},
      {"unreachable", Reply{"Could not resolve host: updates.example", 0, ""}, std::nullopt,
       "Could not resolve host: updates.example"},
      {"bad body", Reply{std::nullopt, 200, "{}"}, std::nullopt, "\"version\""},
  };
  // Expected: a 2xx with a manifest offers only a newer version, a 204 means no update, and other
  // statuses or transport errors fail with the status or the transport's own text.
  for (const auto& c : cases) {
    // The reply for the same URL is replaced before each check.
    f.transport->on(f.check_url, c.reply);
    auto outcome = f.service().check();
    if (c.error_part) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_NE(outcome.error().message.find(*c.error_part), std::string::npos) << c.name << ": " << outcome.error().message;
      continue;
    }
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
    ASSERT_EQ(outcome->has_value(), c.offered.has_value()) << c.name;
    if (c.offered) {
      EXPECT_EQ((*outcome)->version, *c.offered);
      EXPECT_EQ((*outcome)->current_version, "0.5.0");
      EXPECT_EQ((*outcome)->download_url, "https://dl.example/p");
    }
  }
  // The first request, from the first case, shows the check's request settings.
  const auto request = f.transport->requests().front();
  EXPECT_EQ(request.accept, "application/json");
  EXPECT_TRUE(request.same_host_redirects);
  EXPECT_GT(request.deadline.count(), 0);
  EXPECT_NE(request.user_agent.find("Tolvane/0.5.0"), std::string::npos);
}

// The check removes what an interrupted install left beside our own tree, and nothing else.
TEST(UpdateService, TheCheckCleansLeftoversBesideItsOwnTreeOnly) {
  ServiceFixture f;
  // The manifest's signature "sig" is not verified by the check, yet an update is offered.
  f.transport->on(f.check_url, {std::nullopt, 200, f.manifest("0.6.0", "https://dl.example/p", "sig")});
  const auto beside = f.tree.root.parent_path();
  // The prefix plus a six-character suffix, with content inside: this folder is removed.
  fs::create_directories(beside / ".tolvane.update-Ab12Cd" / "bin");
  // The same prefix with a longer suffix is left alone, as is another tree's staging folder.
  fs::create_directories(beside / ".tolvane.update-long-name");
  fs::create_directories(beside / ".other.update-Ab12Cd");
  auto offered = f.service().check();
  ASSERT_TRUE(offered) << offered.error().message;
  EXPECT_TRUE(offered->has_value());
  EXPECT_FALSE(fs::exists(beside / ".tolvane.update-Ab12Cd"));
  EXPECT_TRUE(fs::exists(beside / ".tolvane.update-long-name"));
  EXPECT_TRUE(fs::exists(beside / ".other.update-Ab12Cd"));

  // Without the marker the tree is not the application's own, so its staging folders are left
  // alone, though the offer still comes.
  fs::remove(f.tree.root / kInstallMarker);
  fs::create_directories(beside / ".tolvane.update-Xy34Zw");
  offered = f.service().check();
  ASSERT_TRUE(offered) << offered.error().message;
  EXPECT_TRUE(offered->has_value());
  EXPECT_TRUE(fs::exists(beside / ".tolvane.update-Xy34Zw"));  // not our tree: not touched
}

// A tree that cannot be replaced is still told of a newer release, as any other; its install is
// refused with the reason, naming the path that could not be written, before any download.
TEST(UpdateService, ATreeThatCannotBeReplacedIsOfferedTheReleaseAndDownloadsNothing) {
  enum class Tree { NoMarker, ParentReadOnly, TreeReadOnly };
  struct Case {
    std::string name;
    Tree tree;
    bool names_parent;
    std::string why;
  } cases[] = {
      {"no marker", Tree::NoMarker, false, "is not an application tree of its own (no .tolvane-install)"},
      {"parent read-only", Tree::ParentReadOnly, true, "is not writable (Read-only file system)"},
      {"tree read-only", Tree::TreeReadOnly, false, "is not writable (Read-only file system)"},
  };
  const std::string url = "https://dl.example/tolvane.tar.gz";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    const std::string package = good_package();
    // The manifest points at a real package signed as release 0.6.0, so a refusal can only come
    // from the tree.
    f.transport->on(f.check_url, {std::nullopt, 200, f.manifest("0.6.0", url, f.pair.sign_release(package, "0.6.0"))});
    f.transport->on(url, {std::nullopt, 200, package});
    std::optional<ReadOnlyMount> read_only;
    if (c.tree == Tree::NoMarker) fs::remove(f.tree.root / kInstallMarker);
    // Read-only mounts are used because root may write anywhere else; the expected reason is the
    // system's text for a read-only file system.
    if (c.tree == Tree::ParentReadOnly) read_only.emplace(f.tree.dir.path());
    if (c.tree == Tree::TreeReadOnly) read_only.emplace(f.tree.root);
    if (read_only) {
      ASSERT_TRUE(read_only->read_only()) << "a read-only mount needs root, as in CI: " << std::strerror(errno);
    }
    const auto before = listing(f.tree.dir.path());

    auto offered = f.service().check();
    ASSERT_TRUE(offered) << offered.error().message;
    ASSERT_TRUE(offered->has_value());
    EXPECT_EQ((*offered)->version, "0.6.0");
    // Empty progress and finish callbacks.
    auto refused = f.service().download_and_install(**offered, {}, {});
    ASSERT_FALSE(refused);
    // names_parent chooses whether the parent folder or the tree itself appears in the message.
    const fs::path named = fs::canonical(c.names_parent ? f.tree.dir.path() : f.tree.root);
    EXPECT_EQ(refused.error().message, "this installation cannot update itself: " + named.string() + " " + c.why +
                                           "; update it the way it was installed");
    // Only the check URL was ever requested, so the refusal came before any download.
    for (const auto& r : f.transport->requests()) EXPECT_EQ(r.url, f.check_url);
    EXPECT_EQ(listing(f.tree.dir.path()), before);
  }
}

// A genuinely signed package is installed only as the release it was signed as: the offered
// version, newer than the running one, for this platform.
TEST(UpdateService, RefusesAReplayedOrForeignPackage) {
  const std::string package = good_package();
  const std::string url = "https://dl.example/tolvane.tar.gz";
  struct Case {
    std::string name;
    std::string offered;
    std::string signed_version;
    std::string signed_platform;
    std::string error_part;
  } cases[] = {
      {"older release replayed", "0.6.0", "0.4.0", "linux-x86_64", "signed as version 0.4.0, which is not newer"},
      {"running release replayed", "0.6.0", "0.5.0", "linux-x86_64", "not newer than 0.5.0"},
      {"other platform", "0.6.0", "0.6.0", "linux-aarch64", "signed for linux-aarch64, not for linux-x86_64"},
      {"other newer release", "0.7.0", "0.6.0", "linux-x86_64", "not as the offered 0.7.0"},
      {"no release named", "0.6.0", "", "", "does not name the release's version and platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f;
    f.transport->on(url, {std::nullopt, 200, package});
    // The "no release named" case signs with the default trusted comment, which names no version
    // or platform.
    const std::string signature =
        c.signed_version.empty() ? f.pair.sign(package) : f.pair.sign_release(package, c.signed_version, c.signed_platform);
    // The Update fields, in order: offered version, running version, URL, signature and two empty
    // optional fields.
    auto refused = f.service().download_and_install(Update{c.offered, "0.5.0", url, signature, {}, {}}, {}, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(c.error_part), std::string::npos) << refused.error().message;
    EXPECT_EQ(read_file(f.tree.exe), "old");
  }
}

TEST(UpdateService, InstallsOnlyAVerifiedPackage) {
  ServiceFixture f;
  const std::string package = good_package();
  const std::string url = "https://dl.example/tolvane.tar.gz";
  f.transport->on(url, {std::nullopt, 200, package});
  Update update{"0.6.0", "0.5.0", url, base64(f.pair.sign_release(package, "0.6.0")), std::nullopt, std::nullopt};

  // A copy signed by a fresh key, whose id differs, must be refused on its signature.
  auto foreign = update;
  foreign.signature = base64(KeyPair::make().sign_release(package, "0.6.0"));
  auto refused = f.service().download_and_install(foreign, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("signature"), std::string::npos) << refused.error().message;
  EXPECT_EQ(read_file(f.tree.exe), "old");

  // A download answered with 404 fails with the status.
  f.transport->on("https://dl.example/gone", {std::nullopt, 404, ""});
  auto missing = update;
  missing.download_url = "https://dl.example/gone";
  auto failed = f.service().download_and_install(missing, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("status 404"), std::string::npos) << failed.error().message;

  std::size_t received = 0;
  bool finished = false;
  // FakeTransport reports the whole body as one chunk, so the sum equals the package size.
  auto done = f.service().download_and_install(
      update, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, [&] { finished = true; });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(f.tree.exe), "new");
  EXPECT_EQ(received, package.size());
  EXPECT_TRUE(finished);
  // The download asks for octet-stream, unlike the check's JSON.
  EXPECT_EQ(f.transport->requests().back().accept, "application/octet-stream");
}

// ---------------------------------------------------------------- curl, for real

TEST(UpdateCurl, ChecksDownloadsAndInstallsFromALocalServer) {
  ServiceFixture f;
  const std::string package = good_package("from curl");
  // The package server is made first because the manifest must name its URL.
  std::map<std::string, LocalServer::Answer> answers;
  answers["/pkg.tar.gz"] = {200, package};
  answers["/none/linux/x86_64/0.5.0"] = {204, ""};
  // The manifest names the package by its own server's address, so it is filled in below.
  LocalServer server(answers);
  // The current version 0.5.0+b7 arrives encoded as 0.5.0%2Bb7 in the path, while the User-Agent
  // keeps it raw.
  LocalServer manifest_server({{"/app-updates/linux/x86_64/0.5.0%2Bb7",
                                {200, f.manifest("0.6.0", server.url("/pkg.tar.gz"), base64(f.pair.sign_release(package, "0.6.0")))}}});

  // Starts from the fixture's config and swaps in the real curl transport, the build-metadata
  // version and the local endpoint.
  UpdateService::Config c = f.service().config();
  c.transport = curl_transport();
  c.current = semver::parse("0.5.0+b7").value();
  c.endpoints = {manifest_server.url("/app-updates/{{target}}/{{arch}}/{{current_version}}")};
  UpdateService service(c);
  auto outcome = service.check();
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->version, "0.6.0");
  const auto head = manifest_server.heads().at(0);
  EXPECT_NE(head.find("GET /app-updates/linux/x86_64/0.5.0%2Bb7 "), std::string::npos) << head;
  EXPECT_NE(head.find("Accept: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("User-Agent: Tolvane/0.5.0+b7"), std::string::npos) << head;

  auto installed = service.download_and_install(**outcome, {}, {});
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(f.tree.exe), "from curl");
  // The download reached the package server asking for octet-stream.
  EXPECT_NE(server.heads().at(0).find("Accept: application/octet-stream\r\n"), std::string::npos);

  // No update, a missing page, and nobody listening.
  c.endpoints = {server.url("/none/{{target}}/{{arch}}/0.5.0")};
  // A 204 gives no offer, a 404 fails with the status, and the last endpoint must simply fail.
  auto none = UpdateService(c).check();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());
  c.endpoints = {server.url("/missing")};
  auto missing = UpdateService(c).check();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("status 404"), std::string::npos) << missing.error().message;
  c.endpoints = {"http://127.0.0.1:1/x"};
  EXPECT_FALSE(UpdateService(c).check());
}

// The check's redirects stay on its own host: another host's manifest is never believed. A
// package download may be redirected, but only to https.
TEST(UpdateCurl, TheCheckFollowsRedirectsOnlyOnItsOwnHost) {
  ServiceFixture f;
  // server holds the manifest; redirects serves the redirecting paths on another port of the same
  // address.
  LocalServer server({{"/manifest", {200, f.manifest("0.6.0", "https://dl.example/p", "sig")}}});
  LocalServer redirects({{"/other-port", {302, "", server.url("/manifest")}},
                         {"/here", {301, "", "/there"}},
                         {"/there", {200, f.manifest("0.7.0", "https://dl.example/p", "sig")}},
                         {"/other-host", {302, "", server.url("/manifest", "localhost")}},
                         {"/loop", {302, "", "/loop"}}});
  // Another port of the same address is another origin too.
  struct Case {
    std::string path;
    std::optional<std::string> offered;
    std::string error_part;
  } cases[] = {
      {"/other-port", std::nullopt, "which is not on its own host"},
      {"/here", "0.7.0", ""},
      {"/other-host", std::nullopt, "which is not on its own host"},
      {"/loop", std::nullopt, "more than 5 redirects"},
  };
  // Each case uses a fresh service over curl, starting at the redirect server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    UpdateService::Config config = f.service().config();
    config.transport = curl_transport();
    config.endpoints = {redirects.url(c.path)};
    auto outcome = UpdateService(config).check();
    if (c.offered) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      ASSERT_TRUE(outcome->has_value());
      EXPECT_EQ((*outcome)->version, *c.offered);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().message.find(c.error_part), std::string::npos) << outcome.error().message;
    }
  }
  // server is reachable only through the cross-origin redirects, so an empty head list shows none
  // was followed.
  EXPECT_TRUE(server.heads().empty());  // nothing was fetched from the other origins

  // A request with default settings is redirected to an http URL on another port and is refused
  // for not being https.
  HttpRequest download;
  download.url = redirects.url("/other-port");
  auto refused = curl_transport()->get(download, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not an https URL"), std::string::npos) << refused.error().message;
}

// Against an endpoint that never answers: the deadline ends a transfer, a stop request ends it at
// once, and a runtime that shuts down is not held by it.
TEST(UpdateCurl, ANeverAnsweringServerHoldsNothing) {
  SilentServer silent;
  HttpRequest request;
  request.url = silent.url("/app-updates");
  // A 300 ms deadline; matching "imed out" accepts either case for the first letter.
  request.deadline = std::chrono::milliseconds(300);
  auto late = curl_transport()->get(request, {});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message.find("imed out"), std::string::npos) << late.error().message;

  StopSource stop;
  // No deadline, so only the stop request, sent after 100 ms, can end the transfer.
  request.deadline = {};
  request.stop = stop.token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto stopped = curl_transport()->get(request, {});
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message.find("stopped"), std::string::npos) << stopped.error().message;

  // A runtime whose blocking task waits on the silent server: the pool stays free, and shutting
  // down ends the transfer instead of waiting for it.
  Runtime runtime(RuntimeOptions{1, false, std::chrono::seconds(20)});
  std::atomic<bool> ended = false;
  std::promise<void> pool_ran;
  // The blocking task takes the runtime's own stop token, so shutdown can end its transfer.
  ASSERT_TRUE(runtime.spawn_blocking([&, stop = runtime.stop_token()] {
    HttpRequest blocked;
    blocked.url = silent.url("/never");
    blocked.stop = stop;
    (void)curl_transport()->get(blocked, {});
    ended = true;
  }));
  // This pool task still runs while the blocking task waits, so blocking work does not hold the
  // pool.
  ASSERT_TRUE(runtime.spawn([&] { pool_ran.set_value(); }));
  EXPECT_EQ(pool_ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  runtime.shutdown();  // the grace time is only a hang guard here
  // shutdown returned only after the transfer ended, and nothing is left running.
  EXPECT_TRUE(ended);
  EXPECT_FALSE(runtime.left_running());
}

// The process ends when it quits, whatever a worker does: a task that never returns is left to the
// end of the process instead of holding it.
TEST(UpdateCurl, QuittingEndsTheProcessWhileAWorkerIsStuck) {
  // Runs in a child, so a stuck worker cannot hold the test process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Runtime runtime(RuntimeOptions{1, false, std::chrono::milliseconds(100)});
    runtime.spawn([] { ::pause(); });  // stuck, deaf to any stop request
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runtime.shutdown();
    // The exit status is 0 only when shutdown returned and reports a task still running, and 3
    // otherwise.
    std::_Exit(runtime.left_running() ? 0 : 3);
  }
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 400 && ended == 0; ++i) {  // a hang guard of 20 s, not a timing
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A child still running after the guard is killed, and the assertion below fails.
  if (ended == 0) ::kill(child, SIGKILL);
  ASSERT_EQ(ended, child) << "the process did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- the update helper

UpdateRequest helper_request(const ServiceFixture& f, std::string endpoint) {
  // The helper's request: one endpoint, the key in settings form, version 0.5.0, the product, the
  // tree's program, target and arch.
  return UpdateRequest{{std::move(endpoint)}, f.pair.pubkey_setting(), semver::parse("0.5.0").value(), "Tolvane",
                       f.tree.exe, "linux", "x86_64", {}};
}

// The application's way: the helper program checks, downloads, verifies and installs, and reports
// the same answers and errors as the service in the calling process.
TEST(UpdateHelper, ChecksDownloadsAndInstallsInAProcessOfItsOwn) {
  ServiceFixture f;
  const std::string package = good_package("from the helper");
  LocalServer server({{"/pkg.tar.gz", {200, package}},
                      {"/foreign.tar.gz", {200, package}},
                      {"/none", {204, ""}},
                      {"/missing-status", {404, ""}}});
  const std::string signature = base64(f.pair.sign_release(package, "0.6.0"));
  LocalServer manifests({{"/offer", {200, f.manifest("0.6.0", server.url("/pkg.tar.gz"), signature)}}});

  // An unusable key is refused before any request goes out, as the empty head list of manifests
  // shows.
  auto refused_key = helper_updater(TOLVANE_UPDATE_HELPER, [&] {
                       auto r = helper_request(f, manifests.url("/offer"));
                       r.pubkey = "not a key";
                       return r;
                     }())->check();
  ASSERT_FALSE(refused_key);
  EXPECT_TRUE(refused_key.error().message.starts_with("the update service's public key is not usable"))
      << refused_key.error().message;
  EXPECT_TRUE(manifests.heads().empty());

  // A 404 fails with the status and a 204 gives no offer, as with the in-process service.
  for (const auto& [path, part] : {std::pair{"/missing-status", "status 404"}, std::pair{"/none", ""}}) {
    auto outcome = helper_updater(TOLVANE_UPDATE_HELPER, helper_request(f, server.url(path)))->check();
    if (std::string_view(part).empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_FALSE(outcome->has_value());
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().message.find(part), std::string::npos) << outcome.error().message;
    }
  }

  const auto updater = helper_updater(TOLVANE_UPDATE_HELPER, helper_request(f, manifests.url("/offer")));
  auto offered = updater->check();
  ASSERT_TRUE(offered) << offered.error().message;
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.6.0");
  EXPECT_EQ((*offered)->current_version, "0.5.0");
  // The offer carries the manifest's signature unchanged.
  EXPECT_EQ((*offered)->signature, signature);

  // A package signed for another release changes nothing.
  Update foreign = **offered;
  // Only the offered version changes; the package's signature still names 0.6.0.
  foreign.version = "0.7.0";
  auto refused = updater->download_and_install(foreign, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not the offered release"), std::string::npos) << refused.error().message;
  EXPECT_EQ(read_file(f.tree.exe), "old");

  std::size_t received = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
  auto installed = updater->download_and_install(
      **offered,
      [&](std::size_t length, std::optional<std::uint64_t> announced) {
        received += length;
        total = announced;
      },
      [&] { finished = true; });
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_file(f.tree.exe), "from the helper");
  EXPECT_EQ(received, package.size());
  // The announced total equals the package size, which LocalServer sends as Content-Length.
  EXPECT_EQ(total, package.size());
  EXPECT_TRUE(finished);
}

// Quitting ends the helper's work at once, whatever it waits on.
TEST(UpdateHelper, AStopRequestEndsTheHelper) {
  ServiceFixture f;
  SilentServer silent;
  StopSource stop;
  auto request = helper_request(f, silent.url("/app-updates"));
  // The stop request comes after 200 ms, while the helper waits on the silent server.
  request.stop = stop.token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto outcome = helper_updater(TOLVANE_UPDATE_HELPER, request)->check();
  stopper.join();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("stopped"), std::string::npos) << outcome.error().message;
  // Stopped before it starts: nothing runs.
  EXPECT_FALSE(helper_updater(TOLVANE_UPDATE_HELPER, request)->check());
}

// What the helper writes is checked like any outside input: a long, broken, wrong or missing
// answer is a failure, never an offer.
TEST(UpdateHelper, ItsAnswersAreCheckedBeforeTheyAreBelieved) {
  ServiceFixture f;
  TempDir dir;
  struct Case {
    std::string name;
    std::string script;  // the helper's body, after reading its request
    std::string error_part;
  } cases[] = {
      {"endless line", "head -c 5000000 /dev/zero | tr '\\0' x", "longer than"},
      {"not JSON", "echo 'not json'", "not valid"},
      {"an offer without its texts", "echo '{\"ok\": {\"version\": 5}}'", "not valid"},
      {"no answer", "exit 3", "ended without an answer"},
      {"its own error", "echo '{\"chunk\": 1, \"total\": null}'; echo '{\"error\": \"it broke\"}'", "it broke"},
  };
  // Each case writes a shell script that reads the one-line request and then runs the case's body.
  // The endless line is five million 'x' characters with no newline; the last case reports
  // progress before its own error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = dir.path() / "helper";
    fs::remove(program);
    write_file(program, "#!/bin/sh\nread -r request\n" + c.script + "\n");
    fs::permissions(program, fs::perms::owner_all);
    auto outcome = helper_updater(program, helper_request(f, "https://updates.example/x"))->check();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find(c.error_part), std::string::npos) << outcome.error().message;
  }
  // A program that does not exist fails with "could not be started" instead of being read as no
  // update.
  auto missing = helper_updater(dir.path() / "absent", helper_request(f, "https://updates.example/x"))->check();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("could not be started"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace tolvane::shell
