/*
 * Runs the updater end to end against a local server: check reads a manifest, download_and_install
 * fetches the file it names, verifies the signature and replaces the program. The fixture builds
 * an old program, a key pair and settings that tests alter before constructing an Updater. Results
 * are judged from three sides: the returned error, the progress events in events_, and the paths
 * the server saw. Refused or cancelled updates must also leave the program's folder exactly as it
 * was.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "support/test_support.h"
#include "update_server.h"
#include "updater/updater.h"

namespace brimtrace {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ServedFile;
using testing::TempDir;
using testing::UpdateServer;
using testing::write_text;

using Kind = DownloadEvent::Kind;

// An Ed25519 key pair made for the test, in the encodings the updater reads.
struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

  KeyPair() {
    // sodium_init returns 1 when the library is already initialised, as for a second KeyPair, so
    // only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    crypto_sign_keypair(public_key.data(), secret_key.data());
  }
  static std::string base64(const unsigned char* bytes, size_t size) {
    // The encoded length counts the terminating NUL: a 32-byte public key needs 45 characters here
    // and 44 after the resize below.
    std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
  }
  std::string public_text() const { return base64(public_key.data(), public_key.size()); }
  // Signs the file's raw bytes and returns only the signature, in base64, as the manifest carries
  // it.
  std::string sign(const std::string& data) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), secret_key.data());
    return base64(signature, sizeof signature);
  }
};

std::string run_version(const fs::path& program) {
  // popen hands this to a shell, and the quotes keep a path with spaces in one piece.
  std::string command = "'" + program.string() + "' --version";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string output;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

// A standalone installation of an older program, an update server and a key pair; the update
// on offer is the real brimtrace-print binary.
class UpdaterInstall : public ::testing::Test {
 protected:
  // A script is enough, since it can be run and its text compares easily. Its 0.1.6 plays no part
  // in the version check, which uses current_version from the settings.
  static constexpr const char* kOldProgram = "#!/bin/sh\necho brimtrace-print 0.1.6\n";

  void SetUp() override {
    fs::create_directories(program_.parent_path());
    write_text(program_, kOldProgram);
    fs::permissions(program_, fs::perms(0755));
    update_ = read_text(BRIMTRACE_BINARY);
    // The dpkg-info folder is never created, so the installation counts as standalone unless a
    // test points the setting elsewhere.
    settings_ = UpdaterSettings{.endpoint = server_.url("/latest.json"),
                                .public_key = keys_.public_text(),
                                .current_version = "0.1.7",
                                .platform_key = "linux-x86_64",
                                .program_path = program_,
                                .dpkg_info_dir = dir_.path() / "dpkg-info"};
  }

  // Offers version 0.2.0 at `url` (by default "/brimtrace-print" here) with `signature`.
  void offer(const std::string& signature, std::string url = {}) {
    if (url.empty()) url = server_.url("/brimtrace-print");
    std::string manifest =
        R"({"version":"0.2.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
        R"("linux-x86_64":{"url":")" +
        url + R"(","signature":")" + signature + R"("}}})";
    // Serving the same path again replaces the earlier manifest, so a test can change the offer
    // between checks.
    server_.serve("/latest.json", {.body = manifest});
  }

  // Checks, then installs what the check offered, recording the progress events.
  Result<void> check_and_install(Updater& updater) {
    auto checked = updater.check();
    // This is EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failed check the install still runs and returns its own result.
    EXPECT_TRUE(checked.has_value()) << checked.error().chain();
    return updater.download_and_install([this](const DownloadEvent& e) { events_.push_back(e); });
  }

  // The old program is still there, byte for byte, and nothing was left beside it.
  void expect_old_program_untouched() {
    EXPECT_EQ(read_text(program_), kOldProgram);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(program_.parent_path())) {
      entries.push_back(entry.path());
    }
    // Comparing the whole listing also catches a partial download or a backup left beside the
    // program.
    EXPECT_EQ(entries, std::vector<fs::path>{program_});
  }

  // Tells from the server's own record whether the file was asked for, which events alone could
  // not show.
  bool downloaded() const {
    for (const std::string& path : server_.requested()) {
      if (path == "/brimtrace-print") return true;
    }
    return false;
  }

  // Declaration order matters: program_ is built from dir_, so dir_ must come first. It is also
  // destroyed last, after the server's thread has ended.
  TempDir dir_;
  fs::path program_ = dir_.path() / "opt" / "brimtrace-print";
  UpdateServer server_;
  KeyPair keys_;
  std::string update_;
  UpdaterSettings settings_;
  std::vector<DownloadEvent> events_;
};

TEST_F(UpdaterInstall, InstallsASignedUpdateOverTheProgramWithProgressInOrder) {
  server_.serve("/brimtrace-print", {.body = update_});
  offer(keys_.sign(update_));
  Updater updater(settings_);

  auto installed = check_and_install(updater);
  ASSERT_TRUE(installed.has_value()) << installed.error().chain();

  // The shortest valid sequence is Started, one Progress and Finished.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front().kind, Kind::Started);
  EXPECT_EQ(events_.front().content_length, update_.size());
  EXPECT_EQ(events_.back().kind, Kind::Finished);
  uint64_t received = 0;
  // The bounds skip the first and last events, so everything between them must be Progress. The
  // chunk lengths must add up to the full size, which shows that no part was dropped or reported
  // twice.
  for (size_t i = 1; i + 1 < events_.size(); ++i) {
    ASSERT_EQ(events_[i].kind, Kind::Progress) << "event " << i;
    EXPECT_GT(events_[i].chunk_length, 0u);
    received += events_[i].chunk_length;
  }
  EXPECT_EQ(received, update_.size());
  EXPECT_EQ(to_json(events_.front()).dump(), R"({"event":"Started","data":{"contentLength":)" +
                                                 std::to_string(update_.size()) + "}}");

  // The new program is in place, whole, executable, and runs.
  EXPECT_TRUE(read_text(program_) == update_);
  // The old program had mode 0755 from SetUp, and the file put in its place must have it too.
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0755));
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), {}), 1);
  // The manifest promises 0.2.0, but the bytes served are the binary under test, which reports
  // 0.1.7. That still differs from the old script's 0.1.6, so it proves the new file is the one
  // that ran.
  EXPECT_EQ(run_version(program_), "brimtrace-print 0.1.7\n");
}

TEST_F(UpdaterInstall, ReplacesTheFileBehindALinkAndKeepsTheLink) {
  const fs::path link = dir_.path() / "brimtrace-print-link";
  fs::create_symlink(program_, link);
  // Must be set before the Updater is constructed from the settings. The link lies outside the
  // program's folder, so replacing the link itself would leave program_ with its old text.
  settings_.program_path = link;
  server_.serve("/brimtrace-print", {.body = update_});
  offer(keys_.sign(update_));
  Updater updater(settings_);

  ASSERT_TRUE(check_and_install(updater).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  // Comparing inside EXPECT_TRUE keeps two whole binaries out of the failure message.
  EXPECT_TRUE(read_text(program_) == update_);
}

TEST_F(UpdaterInstall, NeverInstallsAnUpdateThatFailsAnyCheck) {
  KeyPair other_keys;
  std::string tampered = update_;
  // Flips one bit in the middle and keeps the length, so a size check would not notice and the
  // signature has to.
  tampered[tampered.size() / 2] ^= 0x01;
  fs::path deb_info = dir_.path() / "deb-info";
  fs::create_directories(deb_info);
  // Lists the program under its own path, which makes package_kind report a deb installation.
  write_text(deb_info / "brimtrace-print.list", program_.string() + "\n");

  struct Case {
    const char* name;
    std::string public_key;
    ServedFile file;
    std::string signature;
    fs::path dpkg_info;
    std::string error;
    bool downloads;             // whether the refusal may only come after the download
    const char* url = nullptr;  // where the manifest says the update is, if not on the server
  };
  const std::string good_key = keys_.public_text();
  const std::string good_signature = keys_.sign(update_);
  // Each row spoils one thing and leaves the rest acceptable, so the expected message points to
  // that cause. The cut-off row declares the full size but sends half of it. Rows with false are
  // refused from the settings or the manifest alone, before the file is requested.
  const Case cases[] = {
      {"signed with another key",
       good_key,
       {.body = update_},
       other_keys.sign(update_),
       {},
       "update signature does not match the updater public key",
       true},
      {"file altered after signing",
       good_key,
       {.body = tampered},
       good_signature,
       {},
       "update signature does not match the updater public key",
       true},
      {"download cut off",
       good_key,
       {.body = update_, .cut_after = update_.size() / 2},
       good_signature,
       {},
       "download update " + server_.url("/brimtrace-print"),
       true},
      {"download missing",
       good_key,
       {.status = 404, .body = "gone"},
       good_signature,
       {},
       "update download returned HTTP 404",
       true},
      {"placeholder key",
       "__BRIMTRACE_UPDATER_PUBKEY__",
       {.body = update_},
       good_signature,
       {},
       "updater public key is not configured, so no update can be verified",
       false},
      {"malformed key",
       "bm90IGEga2V5",
       {.body = update_},
       good_signature,
       {},
       "updater public key is not a base64 Ed25519 public key",
       false},
      {"malformed signature",
       good_key,
       {.body = update_},
       "c2lnbmF0dXJl",
       {},
       "update signature is not a base64 Ed25519 signature",
       false},
      {"Debian package",
       good_key,
       {.body = update_},
       good_signature,
       deb_info,
       "the updater does not serve deb installations; update brimtrace-print with the package "
       "manager",
       false},
      {"plain http from elsewhere",
       good_key,
       {.body = update_},
       good_signature,
       {},
       "update download address is not https: http://updates.invalid/brimtrace-print",
       false,
       "http://updates.invalid/brimtrace-print"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve("/brimtrace-print", c.file);
    offer(c.signature, c.url != nullptr ? c.url : "");
    // A copy for each row keeps one row's key or dpkg folder from reaching the next.
    UpdaterSettings settings = settings_;
    settings.public_key = c.public_key;
    if (!c.dpkg_info.empty()) settings.dpkg_info_dir = c.dpkg_info;
    Updater updater(settings);
    events_.clear();
    // The server's list grows over all rows, so only the difference from this count belongs to the
    // current one.
    size_t requests_before = server_.requested().size();

    auto installed = check_and_install(updater);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().message(), c.error) << installed.error().chain();
    expect_old_program_untouched();
    // Two requests are the manifest and the file; one is the manifest alone, which shows that the
    // refusal came before any download.
    EXPECT_EQ(server_.requested().size() - requests_before, c.downloads ? 2u : 1u);
    if (!c.downloads) {
      EXPECT_TRUE(events_.empty());
    }
  }
}

TEST_F(UpdaterInstall, OffersAndInstallsNothingWithoutANewerVersion) {
  // The file is really available, so the later check that it was not downloaded shows the
  // updater's restraint and not a missing file.
  server_.serve("/brimtrace-print", {.body = update_});
  Updater updater(settings_);

  // A first check finds an update; a later one finds none and forgets the first.
  offer(keys_.sign(update_));
  ASSERT_TRUE(updater.check().value().has_value());
  // The URL and signature are unusable, yet check must succeed: 0.1.7 equals the current version,
  // so the download is not judged.
  server_.serve("/latest.json", {.body = R"({"version":"0.1.7","url":"x","signature":"y"})"});
  auto checked = updater.check();
  ASSERT_TRUE(checked.has_value()) << checked.error().chain();
  EXPECT_FALSE(checked->has_value());

  auto installed =
      updater.download_and_install([this](const DownloadEvent& e) { events_.push_back(e); });
  ASSERT_FALSE(installed.has_value());
  // The first check's offer would still be installable, so this error shows that the second check
  // cleared it.
  EXPECT_EQ(installed.error().message(), "no update is on offer; check for updates first");
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(downloaded());
  expect_old_program_untouched();
}

TEST_F(UpdaterInstall, CancelEndsDownloadsAndChecksWithoutInstalling) {
  server_.serve("/brimtrace-print", {.body = update_});
  offer(keys_.sign(update_));
  Updater updater(settings_);
  ASSERT_TRUE(updater.check().value().has_value());

  // The cancellation comes before the download starts and stays in force for this Updater: both
  // the install and the later check fail with it.
  updater.cancel();
  auto installed =
      updater.download_and_install([this](const DownloadEvent& e) { events_.push_back(e); });
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message(), "download update " + server_.url("/brimtrace-print"));
  // The outer message names the step that failed and the root names the reason, so a cancelled
  // download can be told from a network failure.
  EXPECT_EQ(installed.error().root().message(), "cancelled");
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(downloaded());
  expect_old_program_untouched();

  auto checked = updater.check();
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "read update manifest " + server_.url("/latest.json"));
  EXPECT_EQ(checked.error().root().message(), "cancelled");
}

TEST_F(UpdaterInstall, CheckFailsOnAnUnusableManifestAnswer) {
  struct Case {
    ServedFile manifest;
    std::string error;
  };
  // The last row declares 45 bytes and sends 10, and must be reported as a failed read, not as
  // invalid JSON. The first has a valid JSON body, so the status alone must cause the error.
  const Case cases[] = {
      {{.status = 500, .body = "{}"}, "update manifest returned HTTP 500"},
      {{.body = "<html>"}, "update manifest is not valid JSON"},
      {{.body = R"({"version":"0.2.0","url":"u","signature":"s"})", .cut_after = 10},
       "read update manifest " + server_.url("/latest.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server_.serve("/latest.json", c.manifest);
    // A new Updater for each row keeps the result independent of earlier checks.
    Updater updater(settings_);
    auto checked = updater.check();
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), c.error);
  }
  // With the endpoint gone the check fails too (the page then reads the release feed).
  settings_.endpoint = server_.url("/none.json");
  EXPECT_EQ(Updater(settings_).check().error().message(), "update manifest returned HTTP 404");
  settings_.endpoint = "http://updates.invalid/latest.json";
  EXPECT_EQ(Updater(settings_).check().error().message(),
            "update manifest address is not https: http://updates.invalid/latest.json");
}

}  // namespace
}  // namespace brimtrace
