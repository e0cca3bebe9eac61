#include "shell/shell_services.h"

#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/host_address.h"
#include "shell/glib_ptr.h"

namespace brimtrace {

bool is_openable_url(std::string_view url) {
  std::string text(url);
  const char* scheme = g_uri_peek_scheme(text.c_str());  // lower-cased and interned, or null
  if (scheme == nullptr) return false;
  const std::string_view name = scheme;
  if (name != "http" && name != "https") return false;
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  const bool openable = host != nullptr && *host != '\0' && is_https_or_local_http(name, host);
  g_uri_unref(parsed);
  return openable;
}

Result<void> open_url(const std::string& url) {
  if (!is_openable_url(url))
    return fail("refusing to open " + url +
                ": only https pages, or http pages on this machine, open");
  GError* raw_error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    return fail("open " + url, Error(error ? error->message : "no application handles it"));
  }
  return {};
}

std::string current_program_path() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

Error restart_process(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  if (!program.empty()) ::execv(program.c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
  return Error("restart BrimTrace Print", system_error(errno));
}

}  // namespace brimtrace
