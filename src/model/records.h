#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brimtrace {

enum class CaptureMode { RawProxy, SpoolFolder, Both };

// Deployment values of the defaults; any HTTPS origin may be configured.
inline constexpr const char* kDefaultApiBaseUrl = "https://api.brimtrace.com";
inline constexpr const char* kDefaultIssuer = "https://auth.brimtrace.com/realms/dev";
inline constexpr const char* kDefaultClientId = "brimtrace-print";
inline constexpr const char* kDefaultListenAddr = "127.0.0.1:9100";
// Saving the settings and watching the folder both refuse a relative spoolDir, in these words.
inline constexpr const char* kRelativeSpoolDirError = "spool folder must be an absolute path";

struct AppConfig {
  CaptureMode mode = CaptureMode::RawProxy;
  std::string listenAddr = kDefaultListenAddr;
  std::string forwardAddr;
  std::string forwardPrinter;
  std::string spoolDir;
  std::string apiBaseUrl = kDefaultApiBaseUrl;
  std::string issuer = kDefaultIssuer;
  std::string clientId = kDefaultClientId;
  std::string stationId;
  // Upload pending scans in the background while signed in. Off unless the user turns it on.
  bool autoUpload = false;
  std::string installationId;  // set by make_default_config
  std::optional<std::string> deviceId;

  bool operator==(const AppConfig&) const = default;
};

// The default settings, with a freshly generated installationId on every call.
AppConfig make_default_config();

struct DecodedBarcode {
  std::string format;
  std::string value;
  bool operator==(const DecodedBarcode&) const = default;
};

struct JobSummary {
  std::string id;
  std::string source;
  std::string label;
  uint64_t bytes = 0;
  std::vector<DecodedBarcode> barcodes;
  std::string capturedAt;
  bool forwarded = false;
  // Capture, forwarding and saving failures only.
  std::optional<std::string> error;
  // What barcode reading could not do (a picture it could not decode, a spent budget): the job
  // itself went through, so these are never shown as errors.
  std::vector<std::string> notes;
};

struct ScanEvent {
  std::string id;
  std::string rawValue;
  std::string format;
  bool duplicate = false;
  std::string capturedAt;
  std::string source;
  nlohmann::ordered_json sourceMetadata;

  bool operator==(const ScanEvent&) const = default;
};

// Device-login and token state; memory only, never written or shown.
struct AuthState {
  std::optional<std::string> device_code;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_at;
};

struct CaptureStatus {
  bool running = false;
  CaptureMode mode = CaptureMode::RawProxy;
  uint64_t pending = 0;
  uint64_t jobs = 0;
};

struct LoginStart {
  std::string userCode;
  std::string verificationUri;
  std::optional<std::string> verificationUriComplete;
  uint64_t expiresIn = 0;
  uint64_t interval = 5;
};

enum class LoginPoll { Pending, Authorized, Denied, Expired };

struct SyncResult {
  uint64_t synced = 0;
  uint64_t pending = 0;
};

}  // namespace brimtrace
