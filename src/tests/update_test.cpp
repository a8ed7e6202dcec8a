// The update check as the user sees it: the quiet run at start-up and the run from the menu, the
// four dialogs, the confirmation, the download, the signature check, the installation and the
// restart. The update service talks to a fake transport and installs into a temporary tree.
#include "app_fixture.hpp"
#include "update_fixtures.hpp"

#include <tolvane/shell/updater.hpp>

#include <cstring>
#include <fstream>
#include <sstream>

namespace app_test {
namespace {

namespace fs = std::filesystem;
using tolvane::shell::update_test::base64;
using tolvane::shell::update_test::FakeTransport;
using tolvane::shell::update_test::KeyPair;
using tolvane::shell::update_test::make_tar;
using tolvane::shell::update_test::read_file;
using Reply = FakeTransport::Reply;


const std::string kPackageUrl = "https://downloads.update-test.example/tolvane-0.6.0.tar.gz";

// Builds the release manifest the fake server returns, with one platform entry keyed "linux-" plus
// the build architecture, holding the package address and the given signature. Checks that stop
// before any download pass "x", and the offer still appears with it.
std::string manifest(std::string_view version, std::string_view signature) {
  return shell::Json{{"version", version},
                     {"notes", "Neu in dieser Version"},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms", {{"linux-" + shell::build_arch(), {{"url", kPackageUrl}, {"signature", signature}}}}}}
      .dump();
}

// One dialog as the harness recorded it, cut down to what the user sees, so whole lists of dialogs
// can be compared with EXPECT_EQ. An empty buttons value stands for a dialog with a single
// acknowledgement, which the printer below shows as OK.
struct Shown {
  std::string title;
  std::string text;
  shell::MessageKind kind;
  std::optional<std::pair<std::string, std::string>> buttons;
  friend bool operator==(const Shown&, const Shown&) = default;
};
// Lets gtest print a Shown when an expectation fails; the kind is printed as its integer value.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "{" << s.title << " | " << s.text << " | " << static_cast<int>(s.kind) << " | "
             << (s.buttons ? s.buttons->first + "/" + s.buttons->second : std::string("OK")) << "}";
}

// Shared opening of every failed-check message. It ends in an open parenthesis, so cases append
// the reason and the closing one, for example kNoConnection + "the release manifest is not valid
// JSON)".
const std::string kNoConnection = "Die Prüfung auf Updates ist fehlgeschlagen. Bitte später erneut versuchen.\n\n(";

// Expected offer for a newer release. The running version defaults to the fixture's 0.5.0.
// Confirming with answer_dialog(true) installs, and answer_dialog(false) acts as "Später".
Shown offer(std::string_view version, std::string_view running = "0.5.0") {
  return Shown{"Neue Version",
               "Tolvane " + std::string(version) + " ist verfügbar (installiert: " + std::string(running) +
                   ").\n\nJetzt installieren? Tolvane startet danach neu.",
               shell::MessageKind::Info, std::pair<std::string, std::string>{"Installieren", "Später"}};
}
// Expected error dialog after a confirmed update fails, with the service's reason in parentheses
// and no button pair.
Shown failed(std::string_view error) {
  return Shown{"Update fehlgeschlagen", "Das Update konnte nicht installiert werden.\n\n(" + std::string(error) + ")",
               shell::MessageKind::Error, std::nullopt};
}

// Each case starts a fresh application on a temporary install tree. The plugin reads transport
// when the app starts, so a test may assign a new one before each start_app.
class UpdateCheck : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The executable sits two levels below the tree root: temp_dir/install/tolvane/bin/tolvane,
    // which makes temp_dir/install/tolvane the tree.
    exe = temp_dir / "install" / "tolvane" / "bin" / "tolvane";
    fs::create_directories(exe.parent_path());
    // The marker in the tree root makes the tree an application tree of its own. The test for
    // trees that cannot update themselves removes it to get the refusal.
    std::ofstream(exe.parent_path().parent_path() / ".tolvane-install");
    // Tests expect "old" from read_file(exe) until an install replaces it with the package's
    // "new".
    std::ofstream(exe) << "old";
  }

  // The address the check must call, ending in the running version. Callers pass the version
  // already URL-encoded, as in 0.5.0%2Bbuild.7.
  std::string check_url(std::string_view version = "0.5.0") const {
    return app_url("/app-updates/linux/" + shell::build_arch() + "/" + std::string(version));
  }

  // Starts the application with the real configuration except the public key (a test key) and,
  // when given, the running version. The quiet check runs at start-up unless `quiet_check` is off.
  bool start_app(bool quiet_check, std::optional<std::string> version = std::nullopt,
                 std::optional<std::string> pubkey = std::nullopt) {
    // With the start-up hook made a no-op, the menu is the only way to check. The hooks stay
    // changed until the test reassigns them after the run.
    if (!quiet_check) hooks.check_for_update = [](const shell::App&, bool) {};
    auto setup = tolvane_config::build_shell_setup(tolvane_config::make_asset_table());
    if (!setup) return false;
    // Every start uses the fixture's test key unless a test passes another, so signatures made
    // with keys.sign_release verify.
    setup->settings.plugin_settings["updater"]["pubkey"] = pubkey.value_or(keys.pubkey_setting());
    // value() throws if the given string does not parse, so a bad version in a test cannot pass
    // unnoticed.
    if (version) setup->package.version = tolvane::semver::parse(*version).value();
    auto builder = app::make_builder(hooks);
    builder.plugin(shell::PluginBuilder("update-test")
                       .setup([this](shell::App& a, const shell::Json&) -> shell::Result<void> {
                         // Hands the updater the in-process fake transport and the temporary
                         // executable. The lambda reads the member transport at setup time, which
                         // is why loops assign a fresh one before each start.
                         a.manage(std::make_shared<shell::UpdaterOptions>(
                             shell::UpdaterOptions{shell::update_test::in_process(transport), exe, std::nullopt, std::nullopt}));
                         return {};
                       })
                       .build());
    headless::HarnessOptions options;
    options.backend.temp_dir = temp_dir;
    options.run_handler = app::handle_run_event;
    auto started = headless::Harness::start(std::move(builder), std::move(*setup), std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return false;
    }
    h = std::move(*started);
    // Lets the start-up work, including a quiet check, finish before the test looks at dialogs and
    // requests.
    h->settle();
    return true;
  }

  std::vector<Shown> shown() const {
    std::vector<Shown> out;
    for (const auto& d : h->dialogs()) out.push_back({d.dialog.title, d.dialog.text, d.dialog.kind, d.dialog.buttons});
    return out;
  }
  // Counts only requests to the package address, so check requests never show up as downloads.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& r : transport->requests()) if (r.url == kPackageUrl) ++n;
    return n;
  }

  // A fresh key pair for each fixture; its public half is the key configured by start_app.
  KeyPair keys = KeyPair::make();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  fs::path exe;
};

TEST_F(UpdateCheck, ShowsWhatTheCheckFoundInEachForm) {
  struct Case {
    std::string name;
    bool interactive;
    Reply reply;
    std::vector<Shown> expected;
  } cases[] = {
      {"quiet, 204", false, {std::nullopt, 204, ""}, {}},
      {"quiet, unreachable", false, {"Could not resolve host: nowhere", 0, ""}, {}},
      {"quiet, status 500", false, {std::nullopt, 500, ""}, {}},
      {"quiet, same version", false, {std::nullopt, 200, manifest("0.5.0", "x")}, {}},
      {"quiet, higher version", false, {std::nullopt, 200, manifest("0.6.0", "x")}, {offer("0.6.0")}},
      {"interactive, 204",
       true,
       {std::nullopt, 204, ""},
       {{"Tolvane ist aktuell", "Tolvane 0.5.0 ist die neueste Version.", shell::MessageKind::Info, std::nullopt}}},
      {"interactive, lower version",
       true,
       {std::nullopt, 200, manifest("0.4.2", "x")},
       {{"Tolvane ist aktuell", "Tolvane 0.5.0 ist die neueste Version.", shell::MessageKind::Info, std::nullopt}}},
      {"interactive, unreachable",
       true,
       {"Could not resolve host: nowhere", 0, ""},
       {{"Keine Verbindung", kNoConnection + "the update server was not reached: Could not resolve host: nowhere)",
         shell::MessageKind::Warning, std::nullopt}}},
      {"interactive, not a manifest",
       true,
       {std::nullopt, 200, "<html>"},
       {{"Keine Verbindung", kNoConnection + "the release manifest is not valid JSON)", shell::MessageKind::Warning,
         std::nullopt}}},
      {"interactive, higher version", true, {std::nullopt, 200, manifest("1.0.0-beta.2", "x")}, {offer("1.0.0-beta.2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case, so requests() holds only this run's traffic.
    transport = std::make_shared<FakeTransport>();
    transport->on(check_url(), c.reply);
    // Menu cases turn the start-up check off, so exactly one check runs in every case.
    ASSERT_TRUE(start_app(!c.interactive));
    if (c.interactive) {
      ASSERT_TRUE(h->menu("check_updates").has_value());
      h->settle();
    }
    EXPECT_EQ(shown(), c.expected);
    // The last request must be the check, sent with Accept application/json. No case downloads,
    // because no offer is answered here.
    ASSERT_FALSE(transport->requests().empty());
    EXPECT_EQ(transport->requests().back().url, check_url());
    EXPECT_EQ(transport->requests().back().accept, "application/json");
    EXPECT_EQ(downloads(), 0u);
    EXPECT_FALSE(h->backend().restart_requested());
    // Ends this run's application. The hooks are then rebuilt, because start_app may have replaced
    // the start-up check with a no-op.
    h.reset();
    hooks = journaled(journal);
  }
}

TEST_F(UpdateCheck, InstallsOnlyWhenConfirmedAndVerified) {
  // The package holds the marker and an executable whose content is "new" with mode 0755, so a
  // successful install shows up as read_file(exe) == "new".
  const std::string package = make_tar({{".tolvane-install", ""}, {"bin/tolvane", "new", {}, "", 0755}});
  const std::string platform = "linux-" + shell::build_arch();
  // good is signed by the fixture key for 0.6.0 on this platform. foreign uses another key,
  // plain_bad signs different bytes, and replayed uses the right key but names 0.4.0. Only good
  // may install.
  const std::string good = base64(keys.sign_release(package, "0.6.0", platform));
  const std::string foreign = base64(KeyPair::make().sign_release(package, "0.6.0", platform));
  const std::string plain_bad = keys.sign(package + "tampered", false);
  const std::string replayed = base64(keys.sign_release(package, "0.4.0", platform));
  struct Case {
    std::string name;
    bool interactive;
    std::string signature;
    Reply download;
    bool confirm;
    std::vector<Shown> after;  // dialogs left once the answer was handled
    bool restarts;
    std::string installed;
  } cases[] = {
      {"Später", false, good, {std::nullopt, 200, package}, false, {}, false, "old"},
      {"success, quiet", false, good, {std::nullopt, 200, package}, true, {}, true, "new"},
      {"success, interactive", true, good, {std::nullopt, 200, package}, true, {}, true, "new"},
      {"foreign key, quiet",
       false,
       foreign,
       {std::nullopt, 200, package},
       true,
       {failed("the package's signature does not verify: the signature was made with another key")},
       false,
       "old"},
      {"tampered, interactive",
       true,
       plain_bad,
       {std::nullopt, 200, package},
       true,
       {failed("the package's signature does not verify: the signature does not match the package")},
       false,
       "old"},
      {"older release replayed",
       true,
       replayed,
       {std::nullopt, 200, package},
       true,
       {failed("the package is not the offered release: the package is signed as version 0.4.0, which is not newer "
               "than 0.5.0")},
       false,
       "old"},
      {"download 404", true, good, {std::nullopt, 404, ""}, true, {failed("the download failed with status 404")},
       false, "old"},
      {"download unreachable",
       false,
       good,
       {"Connection refused", 0, ""},
       true,
       {failed("the download failed: Connection refused")},
       false,
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport = std::make_shared<FakeTransport>();
    // An earlier successful case installed "new"; writing "old" again gives every case the same
    // starting point.
    std::ofstream(exe) << "old";
    transport->on(check_url(), {std::nullopt, 200, manifest("0.6.0", c.signature)});
    transport->on(kPackageUrl, c.download);
    ASSERT_TRUE(start_app(!c.interactive));
    if (c.interactive) {
      ASSERT_TRUE(h->menu("check_updates").has_value());
      h->settle();
    }
    // Whatever the signature, every case first shows the same offer.
    ASSERT_EQ(shown(), std::vector<Shown>{offer("0.6.0")});
    EXPECT_EQ(downloads(), 0u);  // nothing before the answer
    ASSERT_TRUE(h->answer_dialog(c.confirm));
    h->settle();
    EXPECT_EQ(shown(), c.after);
    // Exactly one download after confirming, even when verification then fails; none after
    // "Später".
    EXPECT_EQ(downloads(), c.confirm ? 1u : 0u);
    EXPECT_EQ(h->backend().restart_requested(), c.restarts);
    EXPECT_EQ(read_file(exe), c.installed);
    // A requested restart makes the application exit, so the test waits for that exit before
    // resetting the harness.
    if (c.restarts) {
      EXPECT_TRUE(h->wait_exit().has_value());
    }
    h.reset();
    hooks = journaled(journal);
  }
}

// An install that cannot update itself (no marker, or a tree it cannot write) goes through the
// same dialogs as any other; only the futile download is skipped: "Installieren" tells why, as
// a failed update, and nothing is ever fetched from the package's address.
TEST_F(UpdateCheck, AnInstallThatCannotUpdateItselfIsOfferedTheReleaseAndDownloadsNothing) {
  const std::string package = make_tar({{".tolvane-install", ""}, {"bin/tolvane", "new", {}, "", 0755}});
  const std::string signature = base64(keys.sign_release(package, "0.6.0", "linux-" + shell::build_arch()));
  // The refusal names the tree by its canonical path, so the expected text is built from that path
  // too.
  const fs::path tree = fs::canonical(exe.parent_path().parent_path());
  const auto cannot = [&](std::string why) {
    return failed("this installation cannot update itself: " + tree.string() + " " + why +
                  "; update it the way it was installed");
  };
  const Shown up_to_date{"Tolvane ist aktuell", "Tolvane 0.5.0 ist die neueste Version.", shell::MessageKind::Info,
                         std::nullopt};
  struct Tree {
    std::string name;
    bool marker;
    bool read_only;
    Shown refusal;
  } trees[] = {
      {"marker missing", false, false, cannot("is not an application tree of its own (no .tolvane-install)")},
      {"tree read-only", true, true, cannot("is not writable (Read-only file system)")},
  };
  for (const auto& t : trees) {
    for (const bool newer : {true, false}) {
      for (const bool interactive : {false, true}) {
        // The answer matters only where there is an offer.
        for (const bool install : newer ? std::vector<bool>{true, false} : std::vector<bool>{false}) {
          SCOPED_TRACE(t.name + (newer ? ", newer version" : ", no update") + (interactive ? ", interactive" : ", quiet") +
                       (newer ? (install ? ", Installieren" : ", Später") : ""));
          transport = std::make_shared<FakeTransport>();
          // Either a newer release or a 204 with no news. The package is served either way, so any
          // download that did happen would be counted.
          transport->on(check_url(), newer ? Reply{std::nullopt, 200, manifest("0.6.0", signature)}
                                           : Reply{std::nullopt, 204, ""});
          transport->on(kPackageUrl, {std::nullopt, 200, package});
          // SetUp created the marker. The marker-missing tree removes it, and the other tree
          // writes it again after an earlier removal.
          if (t.marker) {
            std::ofstream(tree / ".tolvane-install");
          } else {
            fs::remove(tree / ".tolvane-install");
          }
          std::optional<tolvane::shell::update_test::ReadOnlyMount> read_only;
          if (t.read_only) {
            // Mounting the tree read-only needs root; without it the assertion stops here and
            // reports errno's text.
            read_only.emplace(tree);
            ASSERT_TRUE(read_only->read_only()) << "a read-only mount needs root, as in CI: " << std::strerror(errno);
          }
          ASSERT_TRUE(start_app(!interactive));
          if (interactive) {
            ASSERT_TRUE(h->menu("check_updates").has_value());
            h->settle();
          }
          if (!newer) {
            EXPECT_EQ(shown(), interactive ? std::vector<Shown>{up_to_date} : std::vector<Shown>{});
          } else {
            // The offer looks the same as for any install; only confirming it brings up the
            // refusal.
            ASSERT_EQ(shown(), std::vector<Shown>{offer("0.6.0")});
            ASSERT_TRUE(h->answer_dialog(install));
            h->settle();
            EXPECT_EQ(shown(), install ? std::vector<Shown>{t.refusal} : std::vector<Shown>{});
          }
          // In every combination the check is the only request, so the package is never fetched
          // and the executable stays "old".
          EXPECT_EQ(transport->requests().size(), 1u);
          EXPECT_EQ(downloads(), 0u);
          EXPECT_FALSE(h->backend().restart_requested());
          EXPECT_EQ(read_file(exe), "old");
          h.reset();
          hooks = journaled(journal);
        }
      }
    }
  }
}

// The user closes the offer without choosing: the same as "Später".
TEST_F(UpdateCheck, AnOfferDroppedUnansweredEndsTheRun) {
  transport->on(check_url(), {std::nullopt, 200, manifest("0.6.0", "x")});
  ASSERT_TRUE(start_app(true));
  ASSERT_EQ(shown(), std::vector<Shown>{offer("0.6.0")});
  h.reset();  // the dialog answers false as the application ends
  // Closing the app with the offer still open must not start a download.
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(UpdateCheck, SendsTheRunningVersionWithItsPlusEncoded) {
  // The "+" of the build metadata travels as %2B in the path, and only that address has a reply
  // registered.
  transport->on(check_url("0.5.0%2Bbuild.7"), {std::nullopt, 200, manifest("0.6.0", "x")});
  ASSERT_TRUE(start_app(true, "0.5.0+build.7"));
  ASSERT_EQ(transport->requests().size(), 1u);
  EXPECT_EQ(transport->requests()[0].url, check_url("0.5.0%2Bbuild.7"));
  // The offer shows the running version as given, "+" included.
  EXPECT_EQ(shown(), std::vector<Shown>{offer("0.6.0", "0.5.0+build.7")});
}

// A service that cannot be obtained counts as a failed check.
TEST_F(UpdateCheck, AnUnusableServiceIsReportedLikeAFailedCheck) {
  // A public key setting that is not a key makes the update service impossible to obtain.
  ASSERT_TRUE(start_app(true, std::nullopt, "not a key"));
  // The quiet check reports this failure with no dialog, like any failed check.
  EXPECT_TRUE(shown().empty());
  ASSERT_TRUE(h->menu("check_updates").has_value());
  h->settle();
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].title, "Keine Verbindung");
  EXPECT_TRUE(shown()[0].text.starts_with(kNoConnection + "the update service's public key is not usable"))
      << shown()[0].text;
  // Not a single request is made: the check fails before the transport is used.
  EXPECT_TRUE(transport->requests().empty());
}

}  // namespace
}  // namespace app_test
