#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/http_client.h"
#include "updater/update_manifest.h"

namespace brimtrace {

// What the updater works with. The shell fills it from `default_updater_settings`; tests put in
// their own server, key and program copy.
struct UpdaterSettings {
  std::string endpoint;    // URL of the update manifest
  std::string public_key;  // base64 of the Ed25519 key update files are signed with
  std::string current_version;
  std::string platform_key;             // e.g. "linux-x86_64"
  std::filesystem::path program_path;   // the executable an install replaces
  std::filesystem::path dpkg_info_dir;  // where a Debian package's file lists are
  std::string release_feed{};           // URL of the release feed the page reads
  // Limits of the manifest and feed requests. A download keeps their answer and stall limits
  // but has no bound on its total time: an update file may be large and the line slow.
  HttpTimeouts timeouts{};
};

// The deployment's endpoint, feed and key, this build's version and platform, and `program_path`.
UpdaterSettings default_updater_settings(std::filesystem::path program_path);

// Progress of one download, in the order Started, Progress (any number), Finished.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<uint64_t> content_length{};  // Started: the total, when the server declared one
  uint64_t chunk_length = 0;                 // Progress: bytes received with this piece
};
using DownloadEventHandler = std::function<void(const DownloadEvent&)>;

// Forms the page receives: {"event":"Started","data":{"contentLength":N}} (data empty without a
// total), {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}; and an offer as
// {"version","currentVersion","notes","pubDate"}.
nlohmann::ordered_json to_json(const DownloadEvent& event);
nlohmann::ordered_json offer_json(const UpdateOffer& offer, const std::string& current_version);

// A release feed as the server answered it: the body only for a success status.
struct FeedAnswer {
  long status = 0;
  std::string body{};
};

// The updater service. `check` and `download_and_install` block on the network and belong on a
// worker thread; both may be called from different threads.
class Updater {
 public:
  static constexpr uint64_t kMaxManifestBytes = 1024 * 1024;
  static constexpr uint64_t kMaxUpdateBytes = 512ull * 1024 * 1024;
  static constexpr uint64_t kMaxFeedBytes = 1024 * 1024;

  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  const UpdaterSettings& settings() const { return settings_; }

  // The installation's package kind ("deb"), or nothing for a standalone program.
  std::optional<std::string> package_kind() const;

  // Reads the manifest and remembers what it offers (forgetting any earlier offer first):
  // nothing when it names no newer version.
  Result<std::optional<UpdateOffer>> check();

  // Ends a running check, feed read or download soon, with an error; later ones fail at once.
  // For a program that is closing. Any thread.
  void cancel() { cancelled_ = true; }

  // Reads the release feed past every cache. The page judges status and body itself.
  Result<FeedAnswer> read_release_feed() const;

  // Downloads the last offer, verifies its signature and replaces the program with it. The
  // download is held in memory and written to disk only once its signature holds; an update
  // that is cut off, too large or wrongly signed is never installed. A packaged installation
  // and a missing or malformed public key are refused before anything is downloaded.
  Result<void> download_and_install(const DownloadEventHandler& on_event);

 private:
  Result<std::optional<UpdateOffer>> check_steps();
  Result<void> download_and_install_steps(const DownloadEventHandler& on_event);

  UpdaterSettings settings_;
  std::mutex offer_mutex_;  // guards offer_ only; never held across the network
  std::optional<UpdateOffer> offer_;
  std::atomic<bool> installing_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace brimtrace
