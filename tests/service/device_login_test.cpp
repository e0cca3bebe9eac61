// Device login against the real authorization server, and against a stand-in for the answers
// no real server gives.
#include "service/device_login.h"

#include <gtest/gtest.h>

#include "service_fixtures.h"

namespace brimtrace::testing {
namespace {

// The client has to build both paths from the configured issuer, which ends in /realms/dev. The
// tests set just the issuer and use these paths to match or answer requests.
constexpr const char* kDevicePath = "/realms/dev/protocol/openid-connect/auth/device";
constexpr const char* kTokenPath = "/realms/dev/protocol/openid-connect/token";

// A state with all three token fields set and no device code. The values are constant, so a test
// can call this again to get the expected state after a step that must change nothing. The expiry
// is in seconds since the epoch and lies far ahead.
AuthState signed_in() {
  AuthState auth;
  auth.access_token = "old-access";
  auth.refresh_token = "old-refresh";
  auth.expires_at = 4'000'000'000;
  return auth;
}

// The opposite of signed_in: a device code and no tokens. The code alone is what makes poll_login
// send a request.
AuthState waiting_for(std::string device_code) {
  AuthState auth;
  auth.device_code = std::move(device_code);
  return auth;
}

// Records a failure with the error text but lets the test go on. An error text is not JSON and
// would make parse throw, so a failed call gives a null value instead.
ordered_json result_json(const Outcome& result) {
  EXPECT_TRUE(result.ok) << result.text;
  return result.ok ? ordered_json::parse(result.text) : ordered_json();
}

// --- the real authorization server ---------------------------------------------------------

TEST(DeviceLoginWithIdentityServer, PendingThenSlowDownThenApprovedSignsIn) {
  IdentityServer idp;
  ClientEnv env;
  env.configure([&](AppConfig& c) { c.issuer = idp.issuer(); });
  // Begin from a signed-in state, otherwise the later check that the tokens are gone would hold
  // without begin_login doing anything.
  env.shared.set_auth(signed_in());

  auto begun = env.call("begin_login");
  ordered_json start = result_json(begun);
  const std::string user_code = start["userCode"];
  EXPECT_FALSE(user_code.empty());
  EXPECT_EQ(start["verificationUri"], idp.issuer() + "/device");
  EXPECT_NE(start["verificationUriComplete"].get<std::string>().find(user_code), std::string::npos);
  EXPECT_EQ(start["expiresIn"], 600);
  EXPECT_EQ(start["interval"], 5);  // the server sends none
  // Beginning signs out at once.
  AuthState pending = env.shared.auth();
  // An ASSERT, because the optional is dereferenced below.
  ASSERT_TRUE(pending.device_code);
  EXPECT_FALSE(pending.access_token || pending.refresh_token || pending.expires_at);
  const std::string device_code = *pending.device_code;
  // The device code is what a poll trades for tokens, so it stays in the shared state. The caller
  // gets just the user code and the addresses.
  EXPECT_EQ(begun.text.find(device_code), std::string::npos);

  EXPECT_EQ(env.call("poll_login"), R"({"status":"pending"})");
  // A second poll straight away is answered with slow_down.
  EXPECT_EQ(env.call("poll_login"), R"({"status":"pending"})");
  // Neither pending nor slow_down may touch the code, or the next poll would have nothing to ask
  // about.
  EXPECT_EQ(env.shared.auth().device_code, device_code);

  idp.approve(user_code);
  // The expiry is computed somewhere between this reading and the one after the poll, so the two
  // give a window instead of an exact value. With before = 1000, a poll handled at 1001 and a
  // check at 1002, the stored 1301 lies within 1300 to 1302.
  uint64_t before = unix_now();
  EXPECT_EQ(env.call("poll_login"), R"({"status":"authorized"})");
  AuthState auth = env.shared.auth();
  EXPECT_FALSE(auth.device_code);
  ASSERT_TRUE(auth.access_token && auth.refresh_token && auth.expires_at);
  EXPECT_GE(*auth.expires_at, before + 300);
  EXPECT_LE(*auth.expires_at, unix_now() + 300);

  // Signing in used up the device code, so another poll ends with an error before it asks the
  // server.
  EXPECT_EQ(env.call("poll_login"), error("no device login is active"));
  // Neither the spent code nor the new tokens may turn up in a file of the data directory. The
  // empty vector is the expected list of matches, so a failure prints the offending paths.
  for (const std::string& secret : {device_code, *auth.access_token, *auth.refresh_token}) {
    EXPECT_EQ(files_containing(env.data_dir(), secret), std::vector<std::filesystem::path>{});
  }
}

// A refusal is a successful call with the status "denied", not an error. It leaves the waiting
// state as it was, with the code still set and no access token.
TEST(DeviceLoginWithIdentityServer, RefusedLoginIsDeniedAndKeepsTheCode) {
  IdentityServer idp;
  ClientEnv env;
  env.configure([&](AppConfig& c) { c.issuer = idp.issuer(); });
  ordered_json start = result_json(env.call("begin_login"));
  idp.deny(start["userCode"]);
  EXPECT_EQ(env.call("poll_login"), R"({"status":"denied"})");
  AuthState auth = env.shared.auth();
  EXPECT_TRUE(auth.device_code);
  EXPECT_FALSE(auth.access_token);
}

TEST(DeviceLoginWithIdentityServer, CodeOutlivingItsLifetimeIsExpired) {
  // The lifetime is set to 30 seconds, which must also come through as expiresIn.
  IdentityServer idp({"--device-code-ttl", "30"});
  ClientEnv env;
  env.configure([&](AppConfig& c) { c.issuer = idp.issuer(); });
  ordered_json start = result_json(env.call("begin_login"));
  EXPECT_EQ(start["expiresIn"], 30);
  EXPECT_EQ(env.call("poll_login"), R"({"status":"pending"})");
  // 31 seconds is just past the lifetime of 30. The server's clock is moved, not the client's, so
  // "expired" has to come from the server's answer, and the test need not sleep.
  idp.advance_clock(std::chrono::seconds(31));
  EXPECT_EQ(env.call("poll_login"), R"({"status":"expired"})");
  EXPECT_TRUE(env.shared.auth().device_code);
}

// --- the stand-in: exact requests and every failure row ------------------------------------

class DeviceLoginTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, which gets a server and an environment of its own. No
  // request is answered usefully until the test calls server.on or set_handler.
  void SetUp() override {
    env.configure([&](AppConfig& c) { c.issuer = server.origin() + "/realms/dev"; });
  }
  // Declared before env and so destroyed after it: the server outlives the client state that
  // points to its address.
  RecordingServer server;
  ClientEnv env;
};

TEST_F(DeviceLoginTest, RequestsAreFormPostsWithOnlyTheNeededHeaders) {
  // An issuer with no, one or two trailing slashes must lead to the same paths. Joining the
  // strings as they are would give /realms/dev//protocol for the second.
  for (const char* suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    env.configure([&](AppConfig& c) { c.issuer = server.origin() + "/realms/dev" + suffix; });
    // The device code holds a space and the characters / + & =, which have a meaning in a form
    // body or an address. Sent as it is, the & would end the field early and the + would be read
    // as a space.
    server.on(
        kDevicePath,
        {200,
         R"({"device_code":"dc-1 /+&=","user_code":"U","verification_uri":"v","expires_in":9})"});
    ASSERT_TRUE(begin_login(env.shared));
    // A pending answer counts as success and leaves the code in place; the next round's
    // begin_login then replaces it.
    server.on(kTokenPath, {400, R"({"error":"authorization_pending"})"});
    ASSERT_TRUE(poll_login(env.shared));
  }
  auto requests = server.requests();
  // Three suffixes with one begin and one poll each make 6. The loop below reads i + 1, so the
  // count has to be right before it starts.
  ASSERT_EQ(requests.size(), 6u);
  for (size_t i = 0; i < requests.size(); i += 2) {
    const RecordedRequest& begin = requests[i];
    const RecordedRequest& poll = requests[i + 1];
    EXPECT_EQ(begin.method, "POST");
    EXPECT_EQ(begin.path, kDevicePath);
    EXPECT_EQ(begin.body, "client_id=brimtrace-print");
    EXPECT_EQ(poll.path, kTokenPath);
    // "dc-1 /+&=" becomes dc-1%20%2F%2B%26%3D: the space is written as %20 and not as +, and the
    // colons of the grant type become %3A.
    EXPECT_EQ(poll.body,
              "client_id=brimtrace-print"
              "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
              "&device_code=dc-1%20%2F%2B%26%3D");
    for (const RecordedRequest& r : {begin, poll}) {
      EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
      std::vector<std::string> names;
      for (const auto& [name, value] : r.headers) names.push_back(name);
      // The whole list is compared, order included, so an added header such as a user agent fails
      // the test as surely as a missing one.
      EXPECT_EQ(names, (std::vector<std::string>{"host", "content-type", "content-length"}));
    }
  }
}

TEST_F(DeviceLoginTest, DeviceAnswerDecoding) {
  // Members may come in any order and unknown ones are ignored. An absent or null interval becomes
  // 5, and an absent or null complete address becomes null. A lifetime of 0 is still a valid
  // answer.
  struct Case {
    const char* body;
    const char* start;
  } cases[] = {
      {R"({"device_code":"d","user_code":"U","verification_uri":"https://v","expires_in":600,"extra":[1]})",
       R"({"userCode":"U","verificationUri":"https://v","verificationUriComplete":null,"expiresIn":600,"interval":5})"},
      {R"({"interval":7,"verification_uri_complete":"https://v?c=U","expires_in":1,"verification_uri":"https://v","user_code":"U","device_code":"d"})",
       R"({"userCode":"U","verificationUri":"https://v","verificationUriComplete":"https://v?c=U","expiresIn":1,"interval":7})"},
      {R"({"device_code":"d","user_code":"U","verification_uri":"v","verification_uri_complete":null,"expires_in":0,"interval":null})",
       R"({"userCode":"U","verificationUri":"v","verificationUriComplete":null,"expiresIn":0,"interval":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The previous round left a device code and no tokens. Signing in again makes each case show
    // that the tokens are cleared.
    env.shared.set_auth(signed_in());
    server.on(kDevicePath, {200, c.body});
    // The text is compared as a whole, which fixes the key order and the compact form as well as
    // the values.
    EXPECT_EQ(env.call("begin_login"), c.start);
    AuthState auth = env.shared.auth();
    EXPECT_EQ(auth.device_code, "d");
    EXPECT_FALSE(auth.access_token || auth.refresh_token || auth.expires_at);
  }
}

TEST_F(DeviceLoginTest, BeginFailuresLeaveTheStateAlone) {
  const std::string decode = "decode device authorization response";
  // Two groups. A status outside 2xx is reported with its number, followed by the body if there is
  // a usable one; an empty or huge body leaves the number alone. A 200 that cannot be decoded
  // names the decoding step: a missing device code, a lifetime given as "600" or -1, an interval
  // of 2.5, a numeric user code and a repeated key are all refused.
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {{401, R"({"error":"unauthorized_client"})"},
       R"(device authorization failed with 401: {"error":"unauthorized_client"})"},
      {{401, ""}, "device authorization failed with 401"},
      {{302, "", "text/plain"}, "device authorization failed with 302"},
      {{500, "", "text/plain", Reply::Kind::Huge}, "device authorization failed with 500"},
      {{200, "<html>hello</html>", "text/html"}, decode},
      {{200, ""}, decode},
      {{200, "[]"}, decode},
      {{200, R"({"user_code":"U","verification_uri":"v","expires_in":1})"}, decode},
      {{200, R"({"device_code":"d","user_code":"U","verification_uri":"v","expires_in":"600"})"},
       decode},
      {{200, R"({"device_code":"d","user_code":"U","verification_uri":"v","expires_in":-1})"},
       decode},
      {{200,
        R"({"device_code":"d","user_code":"U","verification_uri":"v","expires_in":5,"interval":2.5})"},
       decode},
      {{200, R"({"device_code":"d","user_code":7,"verification_uri":"v","expires_in":5})"}, decode},
      {{200,
        R"({"device_code":"d","device_code":"e","user_code":"U","verification_uri":"v","expires_in":5})"},
       decode},
      {{200, "", "application/json", Reply::Kind::Huge}, decode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    env.shared.set_auth(signed_in());
    server.on(kDevicePath, c.reply);
    EXPECT_TRUE(failed_at(env.call("begin_login"), c.error));
    // The old tokens survive, so begin_login may replace the state only after the whole answer has
    // been decoded.
    expect_same_auth(env.shared.auth(), signed_in());
  }
}

TEST_F(DeviceLoginTest, UndeliveredRequestsNameTheStep) {
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/realms/dev";
  // A port nobody listens on, an empty issuer, a text that is no address and a scheme other than
  // HTTP: each must fail at the same named step.
  for (const std::string& issuer : {unreachable, std::string(), std::string("not a url"),
                                    std::string("ftp://127.0.0.1/realms/dev")}) {
    SCOPED_TRACE(issuer);
    env.configure([&](AppConfig& c) { c.issuer = issuer; });
    env.shared.set_auth(signed_in());
    const Outcome begun = env.call("begin_login");
    EXPECT_TRUE(failed_at(begun, "request Keycloak device code"));
    // What kept the request from going out (a closed port, a bad address) follows the step.
    EXPECT_GT(begun.text.size(), std::string("request Keycloak device code: ").size());
    expect_same_auth(env.shared.auth(), signed_in());

    // Without a device code the poll would stop at "no device login is active" and not get as far
    // as the request.
    AuthState waiting;
    waiting.device_code = "dc";
    env.shared.set_auth(waiting);
    EXPECT_TRUE(failed_at(env.call("poll_login"), "poll Keycloak device login"));
    expect_same_auth(env.shared.auth(), waiting);
  }
  // None of the four issuers leads to the fixture's server, so a request here would mean an
  // address was taken from somewhere else.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DeviceLoginTest, PollAnswersMapToStatusesOrErrors) {
  // The four error codes of the device flow are successful calls with a status. Other error
  // strings become the error text after cleaning, and without a usable string the text is http_
  // plus the status. In the long case the override is dropped and the line break becomes a space;
  // "invalid client" takes 14 characters, so the limit less 14 remains for the x's before the
  // ellipsis.
  struct Case {
    Reply reply;
    Outcome result;
  } cases[] = {
      {{400, R"({"error":"authorization_pending","error_description":"wait"})"},
       ok(R"({"status":"pending"})")},
      {{400, R"({"error":"slow_down"})"}, ok(R"({"status":"pending"})")},
      {{400, R"({"error":"expired_token"})"}, ok(R"({"status":"expired"})")},
      {{400, R"({"error":"access_denied"})"}, ok(R"({"status":"denied"})")},
      {{401, R"({"error":"invalid_client"})"}, error("invalid_client")},
      {{401, R"({"error":"\u202Einvalid\nclient)" + std::string(400, 'x') + R"("})"},
       error("invalid client" + std::string(kServerTextLimit - 14, 'x') + "…")},
      {{503, "<html>busy</html>", "text/html"}, error("http_503")},
      {{500, ""}, error("http_500")},
      {{400, R"({"error":5})"}, error("http_400")},
      {{400, "", "application/json", Reply::Kind::Huge}, error("http_400")},
      {{200, "not json", "text/plain"}, error("decode token response")},
      {{200, R"({"access_token":"a"})"}, error("decode token response")},
      {{200, R"({"access_token":"a","expires_in":60,"refresh_token":1})"},
       error("decode token response")},
      {{200, "", "application/json", Reply::Kind::Huge}, error("decode token response")},
  };
  AuthState waiting;
  waiting.device_code = "dc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    env.shared.set_auth(waiting);
    server.on(kTokenPath, c.reply);
    EXPECT_TRUE(same_outcome(env.call("poll_login"), c.result));
    // No answer in the table clears the device code, not even "expired" or "denied".
    expect_same_auth(env.shared.auth(), waiting);
  }
}

TEST_F(DeviceLoginTest, TokenAnswerSignsIn) {
  struct Case {
    const char* body;
    // An absent refresh token and a null one both end as an empty optional; neither makes the
    // sign-in fail.
    std::optional<std::string> refresh;
  } cases[] = {
      {R"({"access_token":"a1","expires_in":60,"refresh_token":"r1","token_type":"Bearer"})", "r1"},
      {R"({"access_token":"a1","expires_in":60})", std::nullopt},
      {R"({"access_token":"a1","expires_in":60,"refresh_token":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    AuthState waiting;
    waiting.device_code = "dc";
    env.shared.set_auth(waiting);
    server.on(kTokenPath, {200, c.body});
    uint64_t before = unix_now();
    EXPECT_EQ(env.call("poll_login"), R"({"status":"authorized"})");
    AuthState auth = env.shared.auth();
    EXPECT_FALSE(auth.device_code);
    EXPECT_EQ(auth.access_token, "a1");
    EXPECT_EQ(auth.refresh_token, c.refresh);
    ASSERT_TRUE(auth.expires_at);
    EXPECT_GE(*auth.expires_at, before + 60);
    EXPECT_LE(*auth.expires_at, unix_now() + 60);
  }
}

// A poll whose answer arrives after a new login began, or after the service settings changed,
// must not sign the device in.
TEST_F(DeviceLoginTest, LatePollAnswerAfterANewLoginOrSettingsChangeDoesNotSignIn) {
  struct Case {
    const char* name;
    // Run by the server's handler, after the poll was sent and before it is answered, so the state
    // changes under the waiting call.
    std::function<void()> meanwhile;
    // What the step in between left behind: the new login still waiting with dc-2, or an empty
    // state, because saving changed settings signs the device out. The late token must alter
    // neither.
    AuthState after;
    std::string error;
  } cases[] = {
      {"new login", [&] { env.shared.set_auth(waiting_for("dc-2")); }, waiting_for("dc-2"),
       kLoginReplacedError},
      {"settings changed",
       [&] {
         AppConfig moved = env.shared.config();
         // A different client id alone counts as a change of service; the issuer stays the same.
         moved.clientId = "another-client";
         EXPECT_TRUE(env.dispatcher.call("save_config", {{"config", to_json(moved)}}));
       },
       AuthState{}, kServiceChangedError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the client id back to a known value, so that "another-client" is a real change whatever
    // ran before.
    env.configure([&](AppConfig& cfg) { cfg.clientId = "brimtrace-print"; });
    env.shared.set_auth(waiting_for("dc-1"));
    server.set_handler([&](const RecordedRequest& r) {
      if (r.path != kTokenPath) return Reply{404, ""};
      c.meanwhile();
      return Reply{200, R"({"access_token":"LATE","expires_in":60,"refresh_token":"r"})"};
    });
    EXPECT_EQ(env.call("poll_login"), error(c.error));
    expect_same_auth(env.shared.auth(), c.after);
  }
}

TEST_F(DeviceLoginTest, PollWithoutALoginSendsNothing) {
  EXPECT_EQ(env.call("poll_login"), error("no device login is active"));
  // Being signed in is not a login in progress: without a device code the answer is the same as
  // for an empty state.
  env.shared.set_auth(signed_in());
  EXPECT_EQ(env.call("poll_login"), error("no device login is active"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DeviceLoginTest, FailuresAreLoggedWithTheirCauseButNoSecret) {
  AuthState waiting;
  waiting.device_code = "dc-secret-1";
  env.shared.set_auth(waiting);
  // The answer has both tokens but no expires_in, so decoding fails while the secrets are at hand.
  // The message has to name the missing key without quoting the body.
  server.on(kTokenPath, {200, R"({"access_token":"at-secret-1","refresh_token":"rt-secret-1"})"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(env.call("poll_login"), error(R"(decode token response: missing key "expires_in")"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("<4>device login poll failed: decode token response: missing key "
                     "\"expires_in\"\n"),
            std::string::npos)
      << log;
  // The device code and both tokens contain the word "secret", so one search covers all three.
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// 200 to 299 is success, checked at both ends with 199 and 300 just outside. An empty body adds no
// colon to the message, and the stray byte ff comes out as the replacement character U+FFFD.
TEST(EnsureSuccess, ComposesStatusAndBody) {
  struct Case {
    HttpResponse response;
    std::optional<std::string> error;
  } cases[] = {
      {{200, "body"}, std::nullopt},
      {{299, ""}, std::nullopt},
      {{199, ""}, "ctx failed with 199"},
      {{300, "moved"}, "ctx failed with 300: moved"},
      {{401, R"({"error":"x"})"}, R"(ctx failed with 401: {"error":"x"})"},
      {{502, "bad \xff byte"}, "ctx failed with 502: bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    auto checked = ensure_success(c.response, "ctx");
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), *c.error);
    } else {
      ASSERT_TRUE(checked);
      // On success the response is handed on with its body unaltered; the cleaning applies to
      // error messages.
      EXPECT_EQ(checked->body, c.response.body);
    }
  }
}

// Server answers end up in errors on the page and in the journal: they are bounded and cannot
// carry control characters or bidirectional overrides that make a text read as another.
TEST(BoundedServerText, CleansAndCutsServerAnswers) {
  const std::string limit(kServerTextLimit, 'a');
  // As many characters as the limit allows but twice as many bytes, so a cut that counted bytes
  // would show up.
  const std::string accents = [] {
    std::string text;
    for (size_t i = 0; i < kServerTextLimit; ++i) text += "\xc3\xa9";  // é, two bytes each
    return text;
  }();
  // The string with controls needs its length of 13, since a plain literal would end at the zero
  // byte. It is split into pieces because a hex escape would otherwise swallow the following b or
  // d. The bytes c2 85 are one control character, U+0085. A trailing line break vanishes instead
  // of becoming a space, so in the last case the text still fits the limit and gets no ellipsis.
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "Service unavailable", "Service unavailable"},
      {"line breaks become one space", "<html>\r\n<b>busy</b>\n\n\tnow</html>\n",
       "<html> <b>busy</b> now</html>"},
      {"controls removed",
       std::string("a\x00"
                   "b\x1b[31mc\x7f\xc2\x85"
                   "d",
                   13),
       "ab[31mcd"},
      {"bidi formatting removed", "pay \u202eevil\u202c \u2066x\u2069\u200e\u200f\u061c.",
       "pay evil x."},
      {"ill-formed bytes replaced", "bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"exactly the limit", limit, limit},
      {"cut at the limit", limit + "b", limit + "…"},
      {"counted in characters", accents + "\xc3\xa9", accents + "…"},
      {"removed characters do not count", limit + "\u202e\n", limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bounded_server_text(c.in), c.out);
  }
}

TEST(EnsureSuccess, AHugeErrorBodyBecomesABoundedMessage) {
  // One mebibyte of text behind an override. The override is neither shown nor counted, so the
  // message holds exactly the limit in x's and then the ellipsis.
  const std::string body = "\u202e" + std::string(1024 * 1024, 'x');
  auto checked = ensure_success({500, body}, "BrimTrace sync");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "BrimTrace sync failed with 500: " + std::string(kServerTextLimit, 'x') + "…");
}

}  // namespace
}  // namespace brimtrace::testing
