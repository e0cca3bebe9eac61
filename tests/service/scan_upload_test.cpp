// Scan upload against a recording stand-in of the service (and of the token endpoint for the
// refresh answers no real server gives).
#include "service/scan_upload.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "service/device_login.h"
#include "service_fixtures.h"

namespace brimtrace::testing {
namespace {

constexpr const char* kTokenPath = "/realms/dev/protocol/openid-connect/token";
constexpr const char* kRegisterPath = "/api/v1/devices/register";
constexpr const char* kSyncPath = "/api/v1/sync";

// The lifetime counts from now, so a test picks which side of the refresh margin it is on: 40
// seconds left still uses the token, 20 already asks for a new one. Pass nullopt for a session
// that cannot be refreshed.
AuthState tokens(uint64_t lifetime, std::optional<std::string> refresh = "rt-1") {
  AuthState auth;
  auth.access_token = "at-1";
  auth.refresh_token = std::move(refresh);
  auth.expires_at = unix_now() + lifetime;
  return auth;
}

// Keeps the order, so comparing two results checks the order of a queue as well as its contents.
std::vector<std::string> ids(const std::vector<ScanEvent>& events) {
  std::vector<std::string> out;
  for (const ScanEvent& e : events) out.push_back(e.id);
  return out;
}

// With a known device id and a token good for an hour, a sync needs neither registration nor
// refresh and is one request. Tests take away one of the two to bring the extra step in.
class ScanUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.configure([&](AppConfig& c) {
      c.apiBaseUrl = server.origin();
      c.issuer = server.origin() + "/realms/dev";
      c.deviceId = "dev-1";
    });
    env.shared.set_auth(tokens(3600));
    // Everything but the sync path gets a 404, so an unexpected registration or refresh makes the
    // call fail instead of passing unnoticed.
    server.set_handler([](const RecordedRequest& r) {
      return r.path == kSyncPath ? accept_all(r) : Reply{404, "", "text/plain"};
    });
  }

  // Empties the queue and queues `count` scans.
  std::vector<ScanEvent> queue(size_t count) {
    env.shared.remove_pending(ids(env.shared.pending()));
    for (size_t i = 0; i < count; ++i) {
      // The number in the value tells the scans apart; one test below reads it back to decide
      // which scans to refuse.
      env.shared.queue_scan("value-" + std::to_string(i), "CODE_128", "print", "job", "label");
    }
    return env.shared.pending();
  }

  // The paths in the recorded order, for checks on which steps ran.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server.requests()) out.push_back(r.path);
    return out;
  }

  RecordingServer server;
  ClientEnv env;
};

TEST_F(ScanUploadTest, EmptyQueueAsksNothingEvenSignedOut) {
  // An empty queue is settled before the sign-in is looked at, so a signed-out device gets a zero
  // result and not an error.
  env.shared.set_auth({});
  EXPECT_EQ(env.call("sync_pending"), R"({"synced":0,"pending":0})");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ScanUploadTest, WithoutUsableTokenAndRefreshTokenIsNotSignedIn) {
  auto queued = queue(2);
  AuthState long_expired = tokens(0, std::nullopt);
  long_expired.expires_at = 1;
  // No tokens at all, a token with 20 seconds left, and one that ran out long ago. The second has
  // not expired yet, but it is inside the refresh margin and there is no refresh token, so it
  // counts as unusable.
  for (const AuthState& auth : {AuthState{}, tokens(20, std::nullopt), long_expired}) {
    env.shared.set_auth(auth);
    EXPECT_EQ(env.call("sync_pending"), error("not signed in to BrimTrace"));
    // The failed call does not tidy up: even the expired token stays in the state.
    expect_same_auth(env.shared.auth(), auth);
  }
  EXPECT_EQ(env.shared.pending(), queued);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ScanUploadTest, SyncBodyHasSortedKeysAndStoredValues) {
  // A stored queue with metadata that is not ours: it must travel exactly as stored.
  TempDir dir;
  write_text(dir.path() / "pending.json", R"([
  {"sourceMetadata": {"zeta": 1, "alpha": {"b": [true, null], "a": "x"}}, "source": "print",
   "capturedAt": "2025-01-31T08:15:42.123+00:00", "duplicate": true, "format": "QR_CODE",
   "rawValue": "Grüße \"quoted\" \\ \u0001", "id": "11111111-2222-4333-8444-555555555555"}
])");
  // This state is loaded from the written file and is separate from env.shared, so sync_pending is
  // called directly and not through env.call.
  SharedState shared = SharedState::load(dir.path()).value();
  shared.update_config([&](AppConfig& c) {
    c.apiBaseUrl = server.origin();
    c.deviceId = "dev-1";
  });
  shared.set_auth(tokens(3600));
  ASSERT_EQ(sync_pending(shared).value().pending, 0u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& sync = requests[0];
  EXPECT_EQ(sync.method, "POST");
  EXPECT_EQ(sync.path, kSyncPath);
  // Keys are sorted in the request, the events and the payload, although the file lists them
  // otherwise. Inside sourceMetadata the stored order stays: zeta before alpha, b before a. The
  // scan's id appears as the event's id, as aggregateId and in the payload, and capturedAt also
  // serves as createdAt.
  EXPECT_EQ(
      sync.body,
      R"({"deviceId":"dev-1","events":[{"aggregateId":"11111111-2222-4333-8444-555555555555",)"
      R"("createdAt":"2025-01-31T08:15:42.123+00:00","eventType":"scan.captured",)"
      R"("id":"11111111-2222-4333-8444-555555555555","payload":{)"
      R"("capturedAt":"2025-01-31T08:15:42.123+00:00","duplicate":true,"format":"QR_CODE",)"
      R"("id":"11111111-2222-4333-8444-555555555555","rawValue":"Grüße \"quoted\" \\ \u0001",)"
      R"("schemaVersion":1,"source":"print","sourceMetadata":{"zeta":1,"alpha":{"b":[true,null],"a":"x"}}},)"
      R"("schemaVersion":1}],"schemaVersion":1})");
  EXPECT_EQ(sync.header("authorization"), "Bearer at-1");
  EXPECT_EQ(sync.header("content-type"), "application/json");
  std::vector<std::string> names;
  for (const auto& [name, value] : sync.headers) names.push_back(name);
  // Sorted first, so the test fixes which headers are sent but not their order.
  std::ranges::sort(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{"authorization", "content-length", "content-type", "host"}));
}

TEST_F(ScanUploadTest, AcknowledgementRules) {
  // "accepted" and "duplicate" both remove an event, and the match is case-sensitive. If one event
  // is rejected and then accepted, the acceptance wins. synced is not the number of events
  // removed: in the fourth case one id is accepted twice and an unknown id once, which gives 2
  // while a single event leaves. Entries or answers of the wrong shape are passed over, and the
  // call still succeeds with 0.
  struct Case {
    std::string response;  // {0}, {1}, {2} stand for the ids of the three queued events
    uint64_t synced;
    std::vector<size_t> left;
  } cases[] = {
      {R"({"acknowledgements":[{"eventId":"{0}","status":"accepted"},{"eventId":"{2}","status":"duplicate"}],"other":1})",
       2,
       {1}},
      // A rejected event waits behind the rest; an unknown status leaves its event in place.
      {R"({"acknowledgements":[{"eventId":"{0}","status":"rejected"},{"eventId":"{1}","status":"ACCEPTED"}]})",
       0,
       {1, 2, 0}},
      {R"({"acknowledgements":[{"eventId":"{1}","status":"rejected"},{"eventId":"{1}","status":"accepted"},{"eventId":"not-queued","status":"rejected"}]})",
       1,
       {0, 2}},
      {R"({"acknowledgements":[{"eventId":"{1}","status":"accepted"},{"status":"accepted","eventId":"{1}"},{"eventId":"not-queued","status":"accepted"}]})",
       2,
       {0, 2}},
      {R"({"acknowledgements":[{"eventId":5,"status":"accepted"},{"eventId":"{0}"},{"eventId":"{1}","status":1},"{2}",null]})",
       0,
       {0, 1, 2}},
      {R"({})", 0, {0, 1, 2}},
      {R"({"acknowledgements":{"eventId":"{0}","status":"accepted"}})", 0, {0, 1, 2}},
      {R"([{"eventId":"{0}","status":"accepted"}])", 0, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    auto queued = queue(3);
    std::string body = c.response;
    for (size_t i = 0; i < 3; ++i) {
      std::string mark = "{" + std::to_string(i) + "}";
      // Replaces every occurrence, since one id can stand in several acknowledgements. A mark such
      // as {0} is three characters long, and the ids put in contain no mark, so the search comes
      // to an end.
      for (size_t at; (at = body.find(mark)) != std::string::npos;)
        body.replace(at, 3, queued[i].id);
    }
    server.on(kSyncPath, {200, body});
    // With the old file gone, the file read below can only have been written by this sync.
    std::filesystem::remove(env.shared.pending_path());
    std::vector<std::string> left;
    for (size_t i : c.left) left.push_back(queued[i].id);

    EXPECT_EQ(env.call("sync_pending"), compact(to_json(SyncResult{c.synced, c.left.size()})));
    EXPECT_EQ(ids(env.shared.pending()), left);
    // The queue is stored even when nothing was acknowledged.
    auto stored = scan_events_from_json(ordered_json::parse(read_text(env.shared.pending_path())));
    EXPECT_EQ(ids(stored.value()), left);
  }
}

// Answers each event of a sync request with "rejected" when `refuse` says so, else "accepted".
RecordingServer::Handler refusing(std::function<bool(const std::string& raw_value)> refuse) {
  // Captured by value, because the handler is called long after the parameter of this function is
  // gone.
  return [refuse](const RecordedRequest& request) {
    ordered_json acks = ordered_json::array();
    const ordered_json body = ordered_json::parse(request.body);
    for (const auto& event : body["events"]) {
      const bool no = refuse(event["payload"]["rawValue"].get<std::string>());
      // One acknowledgement per event, with the id taken from the request, so the answer fits
      // whatever batch was sent.
      acks.push_back({{"eventId", event["id"]}, {"status", no ? "rejected" : "accepted"}});
    }
    return Reply{200, compact(ordered_json{{"acknowledgements", acks}})};
  };
}

// Like ids, but with the readable values, so a failed comparison of 150 scans shows which ones are
// out of place.
std::vector<std::string> values(const std::vector<ScanEvent>& events) {
  std::vector<std::string> out;
  for (const ScanEvent& e : events) out.push_back(e.rawValue);
  return out;
}

TEST_F(ScanUploadTest, RejectedScansWaitBehindTheRestAndNeverBlockTheQueue) {
  // 150 scans whose first 100 the service refuses: once those sat at the head of the queue, every
  // sync would send them and nothing else.
  auto queued = queue(150);
  // "value-" is six characters long, so the rest is the number: value-99 is refused and value-100
  // is taken.
  auto refused = [](const std::string& value) { return std::stoi(value.substr(6)) < 100; };
  server.set_handler(refusing(refused));

  // One sync sends at most 100 events. Here these are exactly the refused ones, so nothing is
  // synced and all 150 remain.
  EXPECT_EQ(env.call("sync_pending"), R"({"synced":0,"pending":150})");
  // The refused block moves behind the others and keeps its own order: 100 to 149, then 0 to 99.
  std::vector<ScanEvent> expected(queued.begin() + 100, queued.end());
  expected.insert(expected.end(), queued.begin(), queued.begin() + 100);
  EXPECT_EQ(values(env.shared.pending()), values(expected));
  auto stored = scan_events_from_json(ordered_json::parse(read_text(env.shared.pending_path())));
  EXPECT_EQ(ids(stored.value()), ids(expected));

  // The next sync sends the 50 never tried first, then the oldest refused ones, in order.
  EXPECT_EQ(env.call("sync_pending"), R"({"synced":50,"pending":100})");
  // The batch is the front of the reordered queue: the 50 untried scans and then value-0 to
  // value-49, which are refused a second time.
  auto sent = ordered_json::parse(server.requests().back().body)["events"];
  ASSERT_EQ(sent.size(), 100u);
  EXPECT_EQ(sent[0]["payload"]["rawValue"], "value-100");
  EXPECT_EQ(sent[49]["payload"]["rawValue"], "value-149");
  EXPECT_EQ(sent[50]["payload"]["rawValue"], "value-0");
  EXPECT_EQ(sent[99]["payload"]["rawValue"], "value-49");
  // Refused again, they go behind the 50 not sent this time; nothing is dropped.
  expected.assign(queued.begin() + 50, queued.begin() + 100);
  // value-50 to value-99 were not sent in this round and now lead; value-0 to value-49 follow.
  expected.insert(expected.end(), queued.begin(), queued.begin() + 50);
  EXPECT_EQ(values(env.shared.pending()), values(expected));

  // Once the service takes them, they go like any other.
  server.set_handler(accept_all);
  // The 100 scans left fit into one batch, so a single sync empties the queue.
  EXPECT_EQ(env.call("sync_pending"), R"({"synced":100,"pending":0})");
}

TEST_F(ScanUploadTest, ScansQueuedDuringTheUploadStay) {
  queue(2);
  // A capture thread queues a scan while the service is answering.
  server.set_handler([&](const RecordedRequest& r) {
    // The new scan enters the queue after the batch was chosen and before its answer is handled.
    // Acknowledged events must therefore be removed by id; clearing the queue would lose this one.
    env.shared.queue_scan("late", "EAN_13", "print", "job-2", "label");
    return accept_all(r);
  });
  // pending is counted after the answer and so includes the late scan.
  EXPECT_EQ(env.call("sync_pending"), R"({"synced":2,"pending":1})");
  auto left = env.shared.pending();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rawValue, "late");
  auto sent = ordered_json::parse(server.requests().at(0).body);
  EXPECT_EQ(sent["events"].size(), 2u);
}

TEST_F(ScanUploadTest, TokenIsRefreshedOnlyNearItsExpiry) {
  // The last case has a refresh token and neither an access token nor an expiry, which is enough
  // to sync. An answer with no refresh token, or a null one, keeps rt-1 in use.
  struct Case {
    AuthState before;
    const char* refresh_answer;
    std::optional<std::string> bearer_used;  // absent: no refresh, the old token is used
    std::string refresh_after;
  } cases[] = {
      {tokens(40), nullptr, std::nullopt, "rt-1"},
      {tokens(20), R"({"access_token":"at-2","expires_in":300,"refresh_token":"rt-2"})", "at-2",
       "rt-2"},
      {tokens(20), R"({"access_token":"at-2","expires_in":300})", "at-2", "rt-1"},
      {tokens(20), R"({"access_token":"at-2","expires_in":300,"refresh_token":null})", "at-2",
       "rt-1"},
      {AuthState{std::nullopt, std::nullopt, "rt-1", std::nullopt},
       R"({"access_token":"at-2","expires_in":300})", "at-2", "rt-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refresh_answer ? c.refresh_answer : "no refresh");
    // A server for each case, so the request counts below start from zero.
    RecordingServer fresh;
    env.configure([&](AppConfig& cfg) {
      cfg.apiBaseUrl = fresh.origin();
      // The trailing slash must not reach the token path, which the handler compares exactly.
      cfg.issuer = fresh.origin() + "/realms/dev/";
    });
    fresh.set_handler([&](const RecordedRequest& r) {
      if (r.path == kTokenPath) return Reply{200, c.refresh_answer};
      return r.path == kSyncPath ? accept_all(r) : Reply{404, ""};
    });
    queue(1);
    env.shared.set_auth(c.before);
    uint64_t before = unix_now();
    EXPECT_EQ(env.call("sync_pending"), R"({"synced":1,"pending":0})");

    auto requests = fresh.requests();
    AuthState after = env.shared.auth();
    if (!c.bearer_used) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].header("authorization"), "Bearer at-1");
      expect_same_auth(after, c.before);
      continue;
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, kTokenPath);
    EXPECT_EQ(requests[0].body,
              "client_id=brimtrace-print&grant_type=refresh_token&refresh_token=rt-1");
    // "<absent>" is what header gives for a missing header: the refresh carries its token in the
    // form and no bearer.
    EXPECT_EQ(requests[0].header("authorization"), "<absent>");
    // The token just received is used for the same sync, not only from the next one on.
    EXPECT_EQ(requests[1].header("authorization"), "Bearer " + *c.bearer_used);
    EXPECT_EQ(after.access_token, c.bearer_used);
    EXPECT_EQ(after.refresh_token, c.refresh_after);
    EXPECT_GE(after.expires_at.value(), before + 300);
    EXPECT_LE(after.expires_at.value(), unix_now() + 300);
  }
}

TEST_F(ScanUploadTest, RefreshFailuresKeepTokensAndQueue) {
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/realms/dev";
  // An unreachable or unusable issuer fails at the request step, a status outside 2xx is reported
  // with its body, and a 200 without a complete token answer fails at decoding. A missing
  // expires_in is among the last group.
  struct Case {
    std::string issuer;  // empty: the stand-in
    Reply reply;
    std::string error;
  } cases[] = {
      {unreachable, {}, "refresh BrimTrace token"},
      {"nonsense", {}, "refresh BrimTrace token"},
      {"",
       {400, R"({"error":"invalid_grant"})"},
       R"(token refresh failed with 400: {"error":"invalid_grant"})"},
      {"", {503, ""}, "token refresh failed with 503"},
      {"", {200, "<html/>", "text/html"}, "decode refresh response"},
      {"", {200, R"({"access_token":"at-2"})"}, "decode refresh response"},
      {"", {200, "", "application/json", Reply::Kind::Huge}, "decode refresh response"},
  };
  auto queued = queue(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    env.configure([&](AppConfig& cfg) {
      cfg.issuer = c.issuer.empty() ? server.origin() + "/realms/dev" : c.issuer;
    });
    server.on(kTokenPath, c.reply);
    // Kept in a variable because the expiry depends on the clock: a second call to tokens could
    // fall into the next second and compare unequal.
    AuthState before = tokens(10);
    env.shared.set_auth(before);
    EXPECT_TRUE(failed_at(env.call("sync_pending"), c.error));
    expect_same_auth(env.shared.auth(), before);
    EXPECT_EQ(env.shared.pending(), queued);
  }
  // The old token had 10 seconds left, yet a failed refresh ends the call. No scan is sent with
  // the token that was due for renewal.
  for (const std::string& path : paths()) EXPECT_EQ(path, kTokenPath);
}

TEST_F(ScanUploadTest, RegistrationHappensOnceAndIsStored) {
  // An absent, a blank and an empty device id all mean that the device is not registered. A blank
  // station is left out of the request, while any other is sent as typed: " north 1 " keeps its
  // spaces.
  struct Case {
    std::optional<std::string> device_id;
    std::string station;
    std::string body_tail;  // what follows "schemaVersion":1
  } cases[] = {
      {std::nullopt, "", "}"},
      {"   ", "  \t", "}"},
      {"", " north 1 ", R"(,"stationId":" north 1 "})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station);
    RecordingServer fresh;
    fresh.set_handler([](const RecordedRequest& r) {
      // A 201 is as good as a 200 here, and members other than id are ignored.
      if (r.path == kRegisterPath) return Reply{201, R"({"id":"dev-new","extra":{"x":1}})"};
      return r.path == kSyncPath ? accept_all(r) : Reply{404, ""};
    });
    env.configure([&](AppConfig& cfg) {
      cfg.apiBaseUrl = fresh.origin() + "/";
      cfg.deviceId = c.device_id;
      cfg.stationId = c.station;
    });
    queue(1);
    EXPECT_EQ(env.call("sync_pending"), R"({"synced":1,"pending":0})");
    // The second sync has to find the stored id. Three requests in total, one registration and two
    // syncs, show that it did not register again.
    queue(1);
    EXPECT_EQ(env.call("sync_pending"), R"({"synced":1,"pending":0})");

    auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, kRegisterPath);
    EXPECT_EQ(requests[0].body,
              R"({"appVersion":"0.1.7","installationId":")" + env.shared.config().installationId +
                  R"(","label":"BrimTrace Print","schemaVersion":1)" + c.body_tail);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer at-1");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    for (size_t i : {1, 2}) {
      EXPECT_EQ(requests[i].path, kSyncPath);
      EXPECT_EQ(ordered_json::parse(requests[i].body)["deviceId"], "dev-new");
    }
    EXPECT_EQ(env.shared.config().deviceId, "dev-new");
    // The id must be in the settings file as well as in memory, so that it is there when the
    // settings are next loaded.
    auto stored = app_config_from_json(ordered_json::parse(read_text(env.shared.config_path())));
    EXPECT_EQ(stored.value().deviceId, "dev-new");
  }
}

TEST_F(ScanUploadTest, ServiceFailuresKeepQueueDeviceAndRefreshedTokens) {
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
  // A body that is not JSON fails at decoding. One that is JSON but has no text id, such as
  // {"id":5} or an array, gets the message about the missing id. Unusable addresses fail at the
  // step that was due: registration, or the sync for a device that already has an id.
  struct Case {
    bool registered;  // false: the device has to register first
    std::string api;  // "stand-in": the recording server
    Reply reply;
    std::string error;
  } cases[] = {
      {false, unreachable, {}, "register BrimTrace Print device"},
      {false, "", {}, "register BrimTrace Print device"},
      {false, "nonsense", {}, "register BrimTrace Print device"},
      {false,
       "stand-in",
       {403, "station unknown", "text/plain"},
       "BrimTrace device registration failed with 403: station unknown"},
      {false, "stand-in", {200, "oops", "text/plain"}, "decode device registration"},
      {false, "stand-in", {200, ""}, "decode device registration"},
      {false,
       "stand-in",
       {200, "", "application/json", Reply::Kind::Huge},
       "decode device registration"},
      {false, "stand-in", {200, R"({"id":5})"}, "BrimTrace device registration returned no id"},
      {false,
       "stand-in",
       {200, R"({"device":"x"})"},
       "BrimTrace device registration returned no id"},
      {false, "stand-in", {200, R"(["id"])"}, "BrimTrace device registration returned no id"},
      {true, unreachable, {}, "sync print scans"},
      {true, "", {}, "sync print scans"},
      {true,
       "stand-in",
       {401, R"({"error":"invalid_token"})"},
       R"(BrimTrace sync failed with 401: {"error":"invalid_token"})"},
      {true,
       "stand-in",
       {500, "", "text/plain", Reply::Kind::Huge},
       "BrimTrace sync failed with 500"},
      {true, "stand-in", {200, "nope", "text/plain"}, "decode BrimTrace sync response"},
      {true,
       "stand-in",
       {200, "", "application/json", Reply::Kind::Huge},
       "decode BrimTrace sync response"},
  };
  auto queued = queue(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " " + c.api);
    const std::optional<std::string> device =
        c.registered ? std::optional<std::string>("dev-1") : std::nullopt;
    env.configure([&](AppConfig& cfg) {
      cfg.apiBaseUrl = c.api == "stand-in" ? server.origin() : c.api;
      cfg.deviceId = device;
    });
    server.on(c.registered ? kSyncPath : kRegisterPath, c.reply);
    // Near expiry, so a refresh comes first: its tokens stay whatever the service answers.
    server.on(kTokenPath,
              {200, R"({"access_token":"at-2","expires_in":300,"refresh_token":"rt-2"})"});
    env.shared.set_auth(tokens(5));
    // The server is shared by all cases and keeps every request, so this marks where the current
    // case begins.
    size_t sent_before = server.requests().size();

    EXPECT_TRUE(failed_at(env.call("sync_pending"), c.error));
    AuthState after = env.shared.auth();
    // The service failed after the refresh had succeeded. Going back to at-1 and rt-1 would throw
    // away the tokens the server just issued.
    EXPECT_EQ(after.access_token, "at-2");
    EXPECT_EQ(after.refresh_token, "rt-2");
    EXPECT_EQ(env.shared.config().deviceId, device);
    EXPECT_EQ(env.shared.pending(), queued);
    if (!c.registered) {
      auto requests = server.requests();
      // A device without an id must not send scans, so a failed registration ends the call before
      // the sync request.
      for (size_t i = sent_before; i < requests.size(); ++i) EXPECT_NE(requests[i].path, kSyncPath);
    }
  }
  // A 401 does not discard the token: the next call sends it again.
  server.on(kSyncPath, {401, ""});
  env.configure([&](AppConfig& cfg) { cfg.apiBaseUrl = server.origin(); });
  EXPECT_EQ(env.call("sync_pending"), error("BrimTrace sync failed with 401"));
  // at-2 is left from the last case. It was issued for 300 seconds and so needs no refresh, which
  // makes the sync the last request recorded.
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer at-2");
}

TEST_F(ScanUploadTest, UnwritableSettingsAfterRegistrationKeepTheIdInMemory) {
  auto queued = queue(1);
  env.configure([](AppConfig& cfg) { cfg.deviceId.reset(); });
  server.on(kRegisterPath, {200, R"({"id":"dev-new"})"});
  // A folder in the way of the temporary file makes the settings write fail, even for root.
  std::filesystem::create_directory(env.data_dir() / "config.tmp");
  // An entry inside makes the folder non-empty, so a plain remove cannot clear it out of the way
  // either.
  std::filesystem::create_directory(env.data_dir() / "config.tmp" / "x");
  auto result = env.call("sync_pending");
  // The same write fails again here and supplies the expected text, so the test does not depend on
  // the system's wording.
  auto expected = env.shared.persist_config();
  ASSERT_FALSE(expected);
  EXPECT_EQ(result, error(expected.error().message()));
  // The service already knows this device. Keeping the id in memory spares the next sync a second
  // registration.
  EXPECT_EQ(env.shared.config().deviceId, "dev-new");
  EXPECT_EQ(env.shared.pending(), queued);
  // The id has to be stored before any scan is sent under it: the failed write ends the call after
  // the registration.
  EXPECT_EQ(paths(), std::vector<std::string>{kRegisterPath});
}

TEST_F(ScanUploadTest, UnwritableQueueFileStillRemovesAcknowledgedInMemory) {
  queue(2);
  std::filesystem::create_directory(env.data_dir() / "pending.tmp");
  std::filesystem::create_directory(env.data_dir() / "pending.tmp" / "x");
  auto result = env.call("sync_pending");
  auto expected = env.shared.persist_pending();
  ASSERT_FALSE(expected);
  EXPECT_EQ(result, error(expected.error().message()));
  // The service has taken both scans by the time the file is written, so they leave the queue in
  // memory even though the call reports an error.
  EXPECT_EQ(env.shared.pending_count(), 0u);
}

TEST_F(ScanUploadTest, ServiceThatNeverAnswersIsCutOffAtTheAnswerLimit) {
  auto queued = queue(1);
  // The request arrives, but no answer follows, so the time limit is what ends the wait.
  server.on(kSyncPath, {0, "", "", Reply::Kind::Silent});
  // Production waits 15 s; the limit comes in as a value so that this test need not.
  auto result = sync_pending(env.shared, {.answer = std::chrono::milliseconds(300)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "sync print scans");
  // message gives just the step, while chain adds the cause with method, address and the limit
  // that ran out.
  EXPECT_EQ(result.error().chain(),
            "sync print scans: POST " + server.origin() + "/api/v1/sync: no answer within 300 ms");
  // A timeout does not tell whether the service took the scan, so it stays queued. Sending it
  // again does no harm, as the status "duplicate" also removes an event.
  EXPECT_EQ(env.shared.pending(), queued);
}

// The user points the program at another service while an answer of the old one is on the way:
// the upload ends, nothing of the old service is kept, and nothing at all reaches the new one.
TEST_F(ScanUploadTest, ServiceChangedWhileWaitingKeepsNothingAndSendsNothingMore) {
  // The two answers a sync can wait for before it sends scans. Without a device id and with an
  // hour left on the token, the registration comes first; with an id and 5 seconds left, the
  // refresh does.
  struct Case {
    const char* late_path;  // answered only after the settings changed
    std::optional<std::string> device_id;
    uint64_t token_lifetime;  // 5: refreshed first
    Reply reply;
  } cases[] = {
      {kRegisterPath, std::nullopt, 3600, {201, R"({"id":"OLD-SERVICE-DEVICE"})"}},
      {kTokenPath, "dev-1", 5, {200, R"({"access_token":"OLD-REFRESHED","expires_in":300})"}},
  };
  auto queued = queue(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late_path);
    // Stands for the new service. A request recorded here would mean that the running upload had
    // picked up the changed address.
    RecordingServer fresh;
    env.configure([&](AppConfig& cfg) {
      cfg.apiBaseUrl = server.origin();
      cfg.deviceId = c.device_id;
    });
    env.shared.set_auth(tokens(c.token_lifetime));
    server.set_handler([&](const RecordedRequest& r) {
      if (r.path != c.late_path) return Reply{404, ""};
      AppConfig moved = env.shared.config();
      moved.apiBaseUrl = fresh.origin();
      // Saved from within the handler, while sync_pending still waits for the old service's
      // answer.
      EXPECT_TRUE(env.dispatcher.call("save_config", {{"config", to_json(moved)}}));
      return c.reply;
    });

    EXPECT_EQ(env.call("sync_pending"), error(kServiceChangedError));
    EXPECT_TRUE(fresh.requests().empty());
    // The id from the late registration must not enter the settings, where it would be used with a
    // service that did not issue it.
    EXPECT_EQ(env.shared.config().deviceId, c.device_id);
    // Saving the new address signed the device out; the late refresh must not bring a token back.
    expect_same_auth(env.shared.auth(), AuthState{});
    // The scans belong to the device and not to the old service, so they stay queued for the next
    // sign-in.
    EXPECT_EQ(env.shared.pending(), queued);
  }
}

}  // namespace
}  // namespace brimtrace::testing
