#include "updater/updater.h"

#include "base/app_identity.h"
#include "net/http_get.h"
#include "updater/package_kind.h"
#include "updater/program_install.h"
#include "updater/update_signature.h"

namespace brimtrace {

namespace {

const char* this_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

// Clears the install mark however the install ends.
class InstallMark {
 public:
  explicit InstallMark(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~InstallMark() {
    if (held_) flag_ = false;
  }
  InstallMark(const InstallMark&) = delete;
  InstallMark& operator=(const InstallMark&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

}  // namespace

UpdaterSettings default_updater_settings(std::filesystem::path program_path) {
  return UpdaterSettings{.endpoint = BRIMTRACE_UPDATER_ENDPOINT,
                         .public_key = BRIMTRACE_UPDATER_PUBKEY,
                         .current_version = kAppVersion,
                         .platform_key = this_platform_key(),
                         .program_path = std::move(program_path),
                         .dpkg_info_dir = kDpkgInfoDir,
                         .release_feed = BRIMTRACE_RELEASE_FEED};
}

nlohmann::ordered_json to_json(const DownloadEvent& event) {
  using Kind = DownloadEvent::Kind;
  switch (event.kind) {
    case Kind::Started: {
      nlohmann::ordered_json data = nlohmann::ordered_json::object();
      if (event.content_length) data["contentLength"] = *event.content_length;
      return {{"event", "Started"}, {"data", std::move(data)}};
    }
    case Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case Kind::Finished:
      break;
  }
  return {{"event", "Finished"}};
}

nlohmann::ordered_json offer_json(const UpdateOffer& offer, const std::string& current_version) {
  return {{"version", offer.version},
          {"currentVersion", current_version},
          {"notes", offer.notes},
          {"pubDate", offer.pub_date}};
}

std::optional<std::string> Updater::package_kind() const {
  return brimtrace::package_kind(settings_.program_path, settings_.dpkg_info_dir);
}

Result<std::optional<UpdateOffer>> Updater::check() {
  {
    std::lock_guard lock(offer_mutex_);
    offer_.reset();
  }
  if (!is_update_url_allowed(settings_.endpoint)) {
    return fail("update manifest address is not https: " + settings_.endpoint);
  }
  std::string body;
  HttpGetLimits limits{.total_timeout = std::chrono::seconds(15),
                       .max_body_bytes = kMaxManifestBytes,
                       .cancel = &cancelled_};
  auto status = http_get(settings_.endpoint, limits,
                         {.on_chunk = [&body](std::string_view chunk) { body += chunk; }});
  if (!status) return fail("read update manifest " + settings_.endpoint, status.error());
  if (*status == 204) return std::nullopt;  // the server's way of saying "nothing new"
  if (*status < 200 || *status > 299) {
    return fail("update manifest returned HTTP " + std::to_string(*status));
  }
  auto offer = parse_update_manifest(body, settings_.platform_key, settings_.current_version);
  if (!offer) return std::unexpected(offer.error());
  if (*offer) {
    std::lock_guard lock(offer_mutex_);
    offer_ = **offer;
  }
  return offer;
}

Result<FeedAnswer> Updater::read_release_feed() const {
  const std::string& url = settings_.release_feed;
  if (!is_update_url_allowed(url)) return fail("release feed address is not https: " + url);
  FeedAnswer answer;
  HttpGetLimits limits{.total_timeout = std::chrono::seconds(15),
                       .max_body_bytes = kMaxFeedBytes,
                       .cancel = &cancelled_};
  auto status = http_get(url, limits,
                         {.on_chunk = [&answer](std::string_view chunk) { answer.body += chunk; }});
  if (!status) return fail("read release feed " + url, status.error());
  answer.status = *status;
  return answer;
}

Result<void> Updater::download_and_install(const DownloadEventHandler& on_event) {
  InstallMark mark(installing_);
  if (!mark.held()) return fail("an update is already being installed");
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(offer_mutex_);
    offer = offer_;
  }
  if (!offer) return fail("no update is on offer; check for updates first");
  if (auto kind = package_kind()) {
    return fail("the updater does not serve " + *kind +
                " installations; update brimtrace-print with the package manager");
  }
  if (!is_update_url_allowed(offer->url)) {
    return fail("update download address is not https: " + offer->url);
  }
  auto key = decode_updater_public_key(settings_.public_key);
  if (!key) return std::unexpected(key.error());
  auto signature = decode_update_signature(offer->signature);
  if (!signature) return std::unexpected(signature.error());

  auto emit = [&on_event](const DownloadEvent& event) {
    if (on_event) on_event(event);
  };
  std::string content;
  HttpGetLimits limits{.max_body_bytes = kMaxUpdateBytes, .cancel = &cancelled_};
  HttpBodyHandlers handlers{
      .on_start =
          [&](std::optional<uint64_t> length) {
            if (length && *length <= kMaxUpdateBytes) content.reserve(*length);
            emit({.kind = DownloadEvent::Kind::Started, .content_length = length});
          },
      .on_chunk =
          [&](std::string_view chunk) {
            content += chunk;
            emit({.kind = DownloadEvent::Kind::Progress, .chunk_length = chunk.size()});
          }};
  auto status = http_get(offer->url, limits, handlers);
  if (!status) return fail("download update " + offer->url, status.error());
  if (*status < 200 || *status > 299) {
    return fail("update download returned HTTP " + std::to_string(*status));
  }
  emit({.kind = DownloadEvent::Kind::Finished});

  if (auto verified = verify_update_signature(content, *signature, *key); !verified) {
    return verified;
  }
  return replace_program(settings_.program_path, content);
}

}  // namespace brimtrace
