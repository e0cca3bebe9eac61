/*
 * Opens web pages in the user's browser and replaces the process on a restart. open_url() launches
 * only what is_openable_url() accepts; restart_process() takes an empty program, which
 * current_program_path() gives when the link cannot be read, to mean the running file itself.
 */
#include "shell/shell_services.h"

#include <gio/gio.h>

#include "base/child_process.h"
#include "base/files.h"
#include "base/host_address.h"
#include "base/log.h"
#include "shell/glib_ptr.h"

namespace brimtrace {

bool is_openable_url(std::string_view url) {
  std::string text(url);
  const char* scheme = g_uri_peek_scheme(text.c_str());  // lower-cased and interned, or null
  if (scheme == nullptr) return false;
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  const bool openable = host != nullptr && *host != '\0' && is_https_or_local_http(scheme, host);
  g_uri_unref(parsed);
  return openable;
}

Result<void> open_url(const std::string& url) {
  if (!is_openable_url(url))
    return fail("refusing to open " + url +
                ": only https pages, or http pages on this machine, open");
  GError* raw_error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
    // GLib sets the error only on failure, so ownership is taken here and not on the success path.
    GErrorPtr error(raw_error);
    return fail("open " + url, Error(error ? error->message : "no application handles it"));
  }
  return {};
}

std::string current_program_path() {
  auto path = read_link("/proc/self/exe");
  if (!path) {
    // A restart then starts /proc/self/exe, which is right unless an update replaced the file.
    log_warning("find this program's file", path.error());
    return {};
  }
  return path->string();
}

Error restart_process(const std::string& program, const std::vector<std::string>& arguments) {
  if (!program.empty()) {
    // Only returns on failure; the running file may still start.
    log_warning("restart from " + program, replace_process(program, arguments));
  }
  // Reached with an empty program or after the first replacement failed. The caller gets the error
  // of this last try; the first one is only logged.
  return Error("restart BrimTrace Print", replace_process("/proc/self/exe", arguments));
}

}  // namespace brimtrace
