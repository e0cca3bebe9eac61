// The whole service client against the real authorization server and the service stand-in,
// and against a TLS server nobody trusts.
#include <gtest/gtest.h>

#include <set>

#include "base/child_process.h"
#include "service/device_login.h"
#include "service_fixtures.h"

namespace brimtrace::testing {
namespace {

constexpr const char* kRegisterPath = "/api/v1/devices/register";
constexpr const char* kSyncPath = "/api/v1/sync";

// Signs in, queues 250 scans and syncs twice, checking after the first sync what the client sent,
// kept in memory and wrote to disk. Each command's answer is collected in results, so the last
// block can search them all for secrets.
TEST(ServiceEndToEnd, LoginThenSyncOf250ScansUploadsTheOldest100) {
  // Access tokens live 20 s: inside the 30 s margin, so every sync refreshes first.
  IdentityServer idp({"--access-token-ttl", "20"});
  RecordingServer service;
  service.set_handler([](const RecordedRequest& r) {
    if (r.path == kRegisterPath) return Reply{200, R"({"id":"device-7"})"};
    // Any other path gets 404, so a request to an unexpected endpoint shows up as a failed command
    // as well as in the request count.
    if (r.path != kSyncPath) return Reply{404, ""};
    ordered_json body = ordered_json::parse(r.body);
    ordered_json acks = ordered_json::array();
    for (const auto& event : body["events"]) {
      acks.push_back({{"eventId", event["id"]}, {"status", "accepted"}});
    }
    return Reply{200, compact(ordered_json{{"acknowledgements", acks}})};
  });

  ClientEnv env;
  env.configure([&](AppConfig& c) {
    c.issuer = idp.issuer();
    c.apiBaseUrl = service.origin();
  });
  std::vector<std::string> queued;
  // The ids are kept in queueing order, which lets the later checks tell the oldest 100 from the
  // rest by position.
  for (int i = 0; i < 250; ++i) {
    queued.push_back(
        env.shared.queue_scan("SCAN" + std::to_string(i), "CODE_128", "print", "job", "label").id);
  }

  std::vector<Outcome> results;
  results.push_back(env.call("begin_login"));
  ASSERT_TRUE(results.back().ok) << results.back().text;
  // Kept for the secrets check at the end, which takes only the access and refresh tokens from the
  // AuthState copies made later.
  const std::string device_code = env.shared.auth().device_code.value();
  results.push_back(env.call("poll_login"));
  EXPECT_EQ(results.back(), R"({"status":"pending"})");
  // The user code comes from the answer to begin_login, the first entry in results. The approval
  // falls between the two polls, so the first must say pending and the second authorized.
  idp.approve(ordered_json::parse(results.front().text)["userCode"]);
  results.push_back(env.call("poll_login"));
  EXPECT_EQ(results.back(), R"({"status":"authorized"})");
  // A copy from before the sync; comparing it with the state afterwards is what proves that the
  // tokens were replaced.
  const AuthState login = env.shared.auth();

  results.push_back(env.call("sync_pending"));
  EXPECT_EQ(results.back(), R"({"synced":100,"pending":150})");
  const AuthState refreshed = env.shared.auth();
  // The refresh grant of the real server rotated both tokens.
  EXPECT_NE(refreshed.access_token, login.access_token);
  EXPECT_NE(refreshed.refresh_token, login.refresh_token);

  auto requests = service.requests();
  // No device id was configured, so the first sync has to register before it uploads. Token
  // requests go to the identity server and are not counted here.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kRegisterPath);
  EXPECT_EQ(requests[1].path, kSyncPath);
  for (const RecordedRequest& r : requests) {
    // Both requests carry the token held after the sync, so the refresh happened before the
    // registration, not just before the upload.
    EXPECT_EQ(r.header("authorization"), "Bearer " + refreshed.access_token.value());
  }
  ordered_json body = ordered_json::parse(requests[1].body);
  EXPECT_EQ(body["deviceId"], "device-7");
  std::vector<std::string> sent;
  for (const auto& event : body["events"]) sent.push_back(event["id"]);
  // Comparing whole vectors checks the order too: SCAN0 to SCAN99, oldest first.
  EXPECT_EQ(sent, std::vector<std::string>(queued.begin(), queued.begin() + 100));

  std::vector<std::string> left;
  for (const ScanEvent& e : env.shared.pending()) left.push_back(e.id);
  EXPECT_EQ(left, std::vector<std::string>(queued.begin() + 100, queued.end()));
  // The file on disk must have shrunk along with the queue in memory: 250 less 100 leaves 150,
  // starting at queued[100].
  auto stored = scan_events_from_json(ordered_json::parse(read_text(env.shared.pending_path())));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 150u);
  EXPECT_EQ(stored->front().id, queued[100]);

  // The next press uploads the next 100, refreshing with the rotated token.
  results.push_back(env.call("sync_pending"));
  EXPECT_EQ(results.back(), R"({"synced":100,"pending":50})");
  // One request more, not two: the device id from the first sync is reused, so there is no second
  // registration.
  EXPECT_EQ(service.requests().size(), 3u);

  // Secrets stay in memory: no stored file and no command result holds one.
  const AuthState last = env.shared.auth();
  std::set<std::string> secrets{device_code};
  for (const AuthState& a : {login, refreshed, last}) {
    secrets.insert(a.access_token.value());
    secrets.insert(a.refresh_token.value());
  }
  for (const std::string& secret : secrets) {
    EXPECT_EQ(files_containing(env.data_dir(), secret), std::vector<std::filesystem::path>{});
    for (const Outcome& result : results) EXPECT_EQ(result.text.find(secret), std::string::npos);
  }
}

TEST(ServiceEndToEnd, UntrustedCertificateIsRefusedByEveryRequest) {
  TempDir certs;
  make_self_signed_certificate(certs.path());
  NodeServer tls("service/tls_server.mjs",
                 {(certs.path() / "cert.pem").string(), (certs.path() / "key.pem").string()});
  // Built by hand because NodeServer::origin() gives an http address.
  const std::string origin = "https://127.0.0.1:" + std::to_string(tls.port());
  // The server does speak TLS, and with its certificate trusted the handshake succeeds.
  auto probe = run_child("openssl",
                         {"s_client", "-connect", "127.0.0.1:" + std::to_string(tls.port()),
                          "-CAfile", (certs.path() / "cert.pem").string(), "-verify_return_error"},
                         {.input = ""});
  // Without this control, a server that failed to speak TLS at all would also make every command
  // below fail, and the test would pass for the wrong reason.
  ASSERT_TRUE(probe && probe->success());
  ASSERT_NE(probe->out.find("Verify return code: 0 (ok)"), std::string::npos) << probe->out;

  ClientEnv env;
  env.shared.queue_scan("SCAN", "CODE_128", "print", "job", "label");
  // Each row sets up just enough state to make a different request the first one to fail. An
  // expiry of 1 lies in the past and forces a refresh; one an hour ahead skips it, and then the
  // device id decides between registering and uploading.
  struct Case {
    const char* command;
    AuthState auth;
    std::optional<std::string> device_id;
    std::string error;
  } cases[] = {
      {"begin_login", {}, std::nullopt, "request Keycloak device code"},
      {"poll_login",
       {"dc", std::nullopt, std::nullopt, std::nullopt},
       std::nullopt,
       "poll Keycloak device login"},
      {"sync_pending", {std::nullopt, "at", "rt", 1}, "dev-1", "refresh BrimTrace token"},
      {"sync_pending",
       {std::nullopt, "at", "rt", unix_now() + 3600},
       std::nullopt,
       "register BrimTrace Print device"},
      {"sync_pending", {std::nullopt, "at", "rt", unix_now() + 3600}, "dev-1", "sync print scans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // All rows share one environment, so issuer, address, device id and login state are set afresh
    // each time; an empty device id clears the one left by the row before.
    env.configure([&](AppConfig& cfg) {
      cfg.issuer = origin + "/realms/dev";
      cfg.apiBaseUrl = origin;
      cfg.deviceId = c.device_id;
    });
    env.shared.set_auth(c.auth);
    EXPECT_TRUE(failed_at(env.call(c.command), c.error));
    // A refused connection must cost the user nothing: the access token stays, and the one scan
    // queued above is still pending after every row.
    EXPECT_EQ(env.shared.auth().access_token, c.auth.access_token);
    EXPECT_EQ(env.shared.pending_count(), 1u);
  }
}

}  // namespace
}  // namespace brimtrace::testing
