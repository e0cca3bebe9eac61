/*
 * Checks a manifest for a newer version, keeps the offer, and on request downloads that file,
 * verifies its signature and has the program replaced. The check stores the offer in `offer_` and
 * the install copies it from there, so a check must succeed with an offer before an install can
 * start. Each network operation passes the shared `cancelled_` flag to its client, while
 * `installing_` admits one install at a time. The public entry points wrap inner steps that return
 * at the first failure, so each outcome is logged in one place. The rest turns events and offers
 * into JSON for the page.
 */
#include "updater/updater.h"

#include "base/app_identity.h"
#include "base/log.h"
#include "net/http_client.h"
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
  // The exchange sets the flag and reads its old value in one atomic step, so of two simultaneous
  // callers only the one that saw false holds the mark.
  explicit InstallMark(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~InstallMark() {
    // A refused caller must leave the flag alone, or it would release the mark of the install
    // still running.
    if (held_) flag_ = false;
  }
  InstallMark(const InstallMark&) = delete;
  InstallMark& operator=(const InstallMark&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

// A GET of a small JSON file from the update host: manifest or release feed.
Result<HttpResponse> get_small_file(const std::string& url, const HttpTimeouts& timeouts,
                                    uint64_t max_bytes, const std::atomic<bool>& cancelled) {
  HttpClient client = TRY(HttpClient::create({.timeouts = timeouts,
                                              .max_body_bytes = max_bytes,
                                              .follow_redirects = true,
                                              .bypass_caches = true,
                                              .cancel = &cancelled}));
  // An HTTP error status comes back as a response, not as a failure, so callers test success()
  // themselves.
  return client.get(url);
}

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
      // Made an object explicitly: a default-constructed JSON value is null, and the page would
      // get "data":null when the length is unknown.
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
  // The address and signature stay out of the page's form; the install takes them from the stored
  // offer.
  return {{"version", offer.version},
          {"currentVersion", current_version},
          {"notes", offer.notes},
          {"pubDate", offer.pub_date}};
}

std::optional<std::string> Updater::package_kind() const {
  // Qualified because the member of the same name hides the free function here.
  return brimtrace::package_kind(settings_.program_path, settings_.dpkg_info_dir);
}

Result<std::optional<UpdateOffer>> Updater::check() {
  auto offer = check_steps();
  if (!offer) {
    log_warning("update check failed", offer.error());
  } else if (*offer) {
    log_info("update " + (*offer)->version + " is on offer");
  }
  return offer;
}

Result<std::optional<UpdateOffer>> Updater::check_steps() {
  {
    std::lock_guard lock(offer_mutex_);
    // Dropped before the request, so that a check that fails or finds nothing leaves no older
    // offer to install.
    offer_.reset();
  }
  const std::string& url = settings_.endpoint;
  if (!require_secure_url(url)) return fail("update manifest address is not https: " + url);
  const std::string context = "read update manifest " + url;
  HttpResponse answer =
      TRY_CONTEXT(get_small_file(url, settings_.timeouts, kMaxManifestBytes, cancelled_), context);
  if (answer.status == 204) return std::nullopt;  // the server's way of saying "nothing new"
  if (!answer.success()) {
    return fail("update manifest returned HTTP " + std::to_string(answer.status));
  }
  // Tested after the status, so an error answer is reported by its status even if its body failed
  // too.
  if (answer.body_error) return fail(context, *answer.body_error);
  std::optional<UpdateOffer> offer =
      TRY(parse_update_manifest(answer.body, settings_.platform_key, settings_.current_version));
  if (offer) {
    std::lock_guard lock(offer_mutex_);
    offer_ = *offer;
  }
  return offer;
}

Result<FeedAnswer> Updater::read_release_feed() const {
  const std::string& url = settings_.release_feed;
  // The lambda gives TRY_CONTEXT and the early returns a scope of their own, so every failure
  // reaches the one log line below. A 404 is not a failure here: it becomes a FeedAnswer with
  // status 404 and an empty body.
  auto answer = [&]() -> Result<FeedAnswer> {
    if (!require_secure_url(url)) return fail("release feed address is not https: " + url);
    const std::string context = "read release feed " + url;
    HttpResponse got =
        TRY_CONTEXT(get_small_file(url, settings_.timeouts, kMaxFeedBytes, cancelled_), context);
    // The page judges the status itself; it gets a body only with a success.
    if (!got.success()) return FeedAnswer{got.status};
    if (got.body_error) return fail(context, *got.body_error);
    return FeedAnswer{got.status, std::move(got.body)};
  }();
  if (!answer) log_warning("release feed could not be read", answer.error());
  return answer;
}

Result<void> Updater::download_and_install(const DownloadEventHandler& on_event) {
  auto installed = download_and_install_steps(on_event);
  if (installed) {
    log_info("update installed over " + settings_.program_path.string());
  } else {
    log_error("update not installed", installed.error());
  }
  return installed;
}

Result<void> Updater::download_and_install_steps(const DownloadEventHandler& on_event) {
  // Lives until the function returns, so every early exit below clears the flag too.
  InstallMark mark(installing_);
  if (!mark.held()) return fail("an update is already being installed");
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(offer_mutex_);
    // A copy, so a check that resets `offer_` during the download cannot change the address or
    // signature in use.
    offer = offer_;
  }
  if (!offer) return fail("no update is on offer; check for updates first");
  if (auto kind = package_kind()) {
    return fail("the updater does not serve " + *kind +
                " installations; update brimtrace-print with the package manager");
  }
  if (!require_secure_url(offer->url)) {
    return fail("update download address is not https: " + offer->url);
  }
  // Key and signature are decoded before the request, so a malformed one costs no download.
  UpdaterPublicKey key = TRY(decode_updater_public_key(settings_.public_key));
  UpdateSignature signature = TRY(decode_update_signature(offer->signature));

  auto emit = [&on_event](const DownloadEvent& event) {
    // Calling an empty std::function throws, so a caller without a handler is allowed for here.
    if (on_event) on_event(event);
  };
  std::string content;
  HttpBodySink sink{
      .on_start =
          [&](std::optional<uint64_t> length) {
            // The declared length is only a claim, so it reserves memory only within the limit:
            // 600 MiB declared against the 512 MiB limit reserves nothing, though Started still
            // reports it.
            if (length && *length <= kMaxUpdateBytes) content.reserve(*length);
            emit({.kind = DownloadEvent::Kind::Started, .content_length = length});
          },
      .on_chunk =
          [&](std::string_view chunk) {
            content += chunk;
            // The size of this piece, not a running total: pieces of 1000 and 500 bytes are
            // reported as 1000 and 500, and the receiver adds them up.
            emit({.kind = DownloadEvent::Kind::Progress, .chunk_length = chunk.size()});
          }};
  HttpTimeouts timeouts = settings_.timeouts;
  // Zero lifts the limit on total body time. It is set on a copy, so manifest and feed requests
  // keep theirs.
  timeouts.body = std::chrono::milliseconds::zero();
  const std::string context = "download update " + offer->url;
  HttpClient client = TRY_CONTEXT(HttpClient::create({.timeouts = timeouts,
                                                      .max_body_bytes = kMaxUpdateBytes,
                                                      .follow_redirects = true,
                                                      .bypass_caches = true,
                                                      .cancel = &cancelled_}),
                                  context);
  HttpResponse answer = TRY_CONTEXT(client.get(offer->url, sink), context);
  if (!answer.success()) {
    return fail("update download returned HTTP " + std::to_string(answer.status));
  }
  if (answer.body_error) return fail(context, *answer.body_error);
  // Finished means the bytes have arrived, not that the update is installed: the signature or the
  // replacement can still fail, which only the returned result tells.
  emit({.kind = DownloadEvent::Kind::Finished});

  // Must come before replace_program, which gets the same buffer, so the bytes verified are the
  // bytes installed. Neither step is given `cancelled_`, so a cancel from here on does not stop
  // the install.
  TRY(verify_update_signature(content, signature, key));
  return replace_program(settings_.program_path, content);
}

}  // namespace brimtrace
