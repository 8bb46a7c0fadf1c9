// keelhubd end to end, through keelhubctl over HTTPS (and raw sockets for
// what keelhubctl never sends), with the test bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "keelhub/session_store.h"
#include "keelhub/users_file.h"
#include "platform/atomic_file.h"
#include "platform/plist/json.h"
#include "platform/plist/xml.h"
#include "platform/text.h"
#include "tests/support/daemon_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/private_accounts.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only return from void
// functions. A failed exit status or unreadable output therefore marks the test as failed while
// the caller goes on, in the second case with a default-built Value.
plist::Value reply_of(const DaemonFixture::Result& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  auto v = plist::parse_xml(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : plist::Value();
}

// The daemon's reply to args, asked again until done(reply) holds or 10 s
// have passed; the last reply either way.
plist::Value reply_once(const DaemonFixture& d, const std::vector<std::string>& args,
                        const std::function<bool(const plist::Value&)>& done) {
  // Overwritten by each try, so the caller gets the newest reply even when the time runs out. The
  // result of eventually is dropped, which is why callers check the awaited field again
  // themselves. Each try goes through reply_of, so args must be a call that exits 0 even before
  // done holds; an early refusal would fail the test.
  plist::Value last;
  test_support::eventually(
      [&] {
        last = reply_of(d.admin(args));
        return done(last);
      },
      10s, 50ms);
  return last;
}

// Builds the raw bytes of one HTTP/1.1 request. Each line in headers must bring its own line end,
// since Content-Length is pasted straight after it; an empty body gives "Content-Length: 0".
// "Connection: close" asks the daemon to end the connection after its answer, so the end of the
// stream marks the end of the reply.
std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body) {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// gtest builds a new fixture object for each test, so each TEST_F has a daemon of its own and
// neither sessions nor log lines carry over from one to the next. Tests that need other daemon
// options use plain TEST and start their own DaemonFixture.
class Keelhubd : public ::testing::Test {
 protected:
  // The short read time-out lets the test with silent clients see them dropped after about two
  // seconds. Slow raw requests in the other fixture tests must finish within it too.
  void SetUp() override { d.start({"--read-timeout", "2"}); }
  DaemonFixture d;
};

TEST_F(Keelhubd, LoginOpensASessionThatLaterRequestsReuse) {
  auto r = d.admin({"--print-session", "keelhub_hosttest", "echo", "x=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --print-session the output is the session id on the first line and the reply after it, so
  // the text is cut at the first line end: the part before is the id, the part after is parsed as
  // a property list.
  std::string session = r.out.substr(0, r.out.find('\n'));
  // The length check also guards the log searches below: an empty id would be found at position 0
  // of any log and make them fail for the wrong reason.
  ASSERT_GE(session.size(), 40u);
  auto reply = plist::parse_xml(r.out.substr(r.out.find('\n') + 1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get("user")->string_or(), "admin");
  EXPECT_TRUE(reply->get("isAdmin")->truth());
  EXPECT_EQ(reply->get("command")->string_or(), "echo");

  // No user name or password goes with this call, so the "admin" in the reply can come only from
  // what the daemon keeps for the session.
  auto again = reply_of(d.ctl({"--session", session, "keelhub_hosttest", "echo"}));
  EXPECT_EQ(again.get("user")->string_or(), "admin");

  const std::string log = d.log();
  EXPECT_EQ(log.find(session), std::string::npos) << log;
  // A shortened id in the log would give part of the secret away as well, so the first 18
  // characters are searched for on their own.
  EXPECT_EQ(log.find(session.substr(0, 18)), std::string::npos);
  EXPECT_EQ(log.find("pass\"word"), std::string::npos);
}

// POST /plugins: each loaded plug-in's command table, for a console
// without the bundles; a user's, as every request.
TEST_F(Keelhubd, ThePluginsCommandTablesAreServedToAUser) {
  const std::string nobody = generate_unprivileged_session_id(0);
  const std::string body = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
  auto basic = [](const std::string& user_password) {
    return "Authorization: Basic " + platform::base64_encode(user_password) + "\r\n";
  };
  // Compared as a whole, so the order of the commands, their keys and the set of plug-ins all
  // count. Commands such as wait, release and openEcho, which other tests call, are not in this
  // table; a change that made them appear in the reply would fail here.
  const plist::Value tables = plist::Dictionary{
      {"plugins",
       plist::Dictionary{
           {"keelhub_hosttest", plist::Array{plist::Dictionary{{"command", "echo"}, {"keys", plist::Dictionary{}}},
                                             plist::Dictionary{{"command", "needsPath"},
                                                               {"keys", plist::Dictionary{{"path", "string"}}}}}}}}};
  struct Case {
    std::string name, method, headers;
    std::string status;                 // the status line's beginning
    std::optional<plist::Value> reply;  // the whole reply, when one is expected
    std::string error;                  // else its "error"
  };
  const std::vector<Case> cases = {
      {"the administrator", "POST", basic("admin:" + d.admin_password), "HTTP/1.1 200", tables, ""},
      {"another user", "POST", basic("guest:" + d.guest_password), "HTTP/1.1 200", tables, ""},
      {"no credentials", "POST", "", "HTTP/1.1 401", std::nullopt, "AUTHENTICATION_FAILED"},
      {"a wrong password", "POST", basic("admin:wrong"), "HTTP/1.1 401", std::nullopt, "AUTHENTICATION_FAILED"},
      {"a peer's public session", "POST", "X-Keelhub-Session: " + nobody + "\r\n", "HTTP/1.1 403", std::nullopt,
       "NOT_ENOUGH_PRIVS_ERR"},
      {"GET", "GET", basic("admin:" + d.admin_password), "HTTP/1.1 405", std::nullopt, "METHOD_NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    const std::string reply = d.raw_http(request(c.method, "/plugins", c.headers, body));
    // rfind with position 0 can match only at the very start, so this is a "starts with" test that
    // leaves the reason phrase after the status code open.
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.name << ": " << reply;
    // Skips the headers. Without a blank line find gives npos, and npos + 4 wraps round to 3; min
    // then keeps the start within the reply, so an empty reply gives substr(0) instead of an
    // exception from substr(3). The parse fails on what is left and the next line reports the
    // whole reply.
    auto answer = plist::parse_xml(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)));
    ASSERT_TRUE(answer) << c.name << ": " << reply;
    if (c.reply) {
      EXPECT_EQ(*answer, *c.reply) << c.name << ": " << answer->describe();
    } else {
      // A reply without an "error" key reads as an empty string here. Each row that gets to this
      // branch expects a word, so a missing key fails the comparison instead of dereferencing a
      // null pointer.
      EXPECT_EQ(answer->get("error") ? answer->get("error")->string_or() : "", c.error) << c.name << ": " << reply;
    }
  }
  // In JSON when asked so, as any answer.
  const std::string json = d.raw_http(
      request("POST", "/plugins", basic("admin:" + d.admin_password) + "Accept: application/json\r\n", body));
  EXPECT_NE(json.find("\"needsPath\""), std::string::npos) << json;
  EXPECT_NE(json.find("application/json"), std::string::npos) << json;
}

TEST_F(Keelhubd, WrongPasswordUnknownSessionAndNoCredentialsAreRefused) {
  // The credentials are put before the plug-in and command for each row; the last row has none,
  // which must read differently from a refused password or an unknown session.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--user", "admin", "--password", "bad-Secret-42"}, "user name or password refused"},
      {{"--user", "nosuchuser", "--password", "x"}, "user name or password refused"},
      {{"--session", "not-a-session"}, "session expired or unknown"},
      {{}, "no credentials given"},
  };
  for (const auto& [creds, text] : cases) {
    auto args = creds;
    args.insert(args.end(), {"keelhub_hosttest", "echo"});
    auto r = d.ctl(args);
    EXPECT_EQ(r.status, 1) << r.out;
    // The whole of the error output is compared, so an extra line, or a hint that tells an unknown
    // user from a wrong password, would fail.
    EXPECT_EQ(r.err, "keelhubctl: " + text + "\n");
  }
  EXPECT_EQ(d.log().find("bad-Secret-42"), std::string::npos);

  // On the wire: which refusal it was, never whether the user exists.
  auto basic = [](const std::string& user_password) {
    return "Authorization: Basic " + platform::base64_encode(user_password) + "\r\n";
  };
  const std::string body = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>";
  struct Wire {
    std::string headers, word, reason;
  };
  // The wrong password and the unknown user expect the very same word and reason. In the last row
  // an unknown session comes with a wrong password, and the refusal names the password: when both
  // are sent, the password's result is the one reported.
  const std::vector<Wire> wire = {
      {"", "NO_CREDENTIALS", "no credentials given"},
      {basic("admin:wrong"), "CREDENTIALS_REFUSED", "user name or password refused"},
      {basic("nosuchuser:wrong"), "CREDENTIALS_REFUSED", "user name or password refused"},
      {"Authorization: Bearer abc\r\n", "CREDENTIALS_REFUSED", "user name or password refused"},
      {"X-Keelhub-Session: not-a-session\r\n", "SESSION_UNKNOWN", "session expired or unknown"},
      {"X-Keelhub-Session: not-a-session\r\n" + basic("admin:wrong"), "CREDENTIALS_REFUSED",
       "user name or password refused"},
  };
  for (const auto& c : wire) {
    std::string reply = d.raw_http(request("POST", "/commands/keelhub_hosttest", c.headers, body));
    EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << c.headers << reply;
    auto answer = plist::parse_xml(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)));
    ASSERT_TRUE(answer) << reply;
    // Equality over the whole dictionary, not a search for single keys, so a further field that
    // told one refused login from another would be noticed.
    EXPECT_EQ(*answer, (plist::Value(plist::Dictionary{
                           {"error", "AUTHENTICATION_FAILED"}, {"authentication", c.word}, {"reason", c.reason}})))
        << c.headers;
  }
}

// A request without credentials that says so reaches the plug-in only for
// a command the plug-in calls open, as an anonymous caller; any other gets
// the refusal of a request without credentials.
TEST_F(Keelhubd, AnAnonymousRequestReachesOnlyTheCommandsThePluginCallsOpen) {
  auto body = [](const std::string& command) {
    return *plist::to_xml(plist::Value(plist::Dictionary{{"command", command}}));
  };
  // Both conditions are needed: the header with a command that is not open is refused, and so is
  // the open command without the header. The noreply row shows the refusal comes before the
  // plug-in's answer counts, since a logged-in caller gets UNEXPECTED_COMMAND for that command
  // instead of a 401.
  const struct {
    const char* headers;
    const char* command;
    bool served;
  } cases[] = {
      {"X-Keelhub-Anonymous: 1\r\n", "openEcho", true},
      {"X-Keelhub-Anonymous: 1\r\n", "echo", false},
      {"X-Keelhub-Anonymous: 1\r\n", "noreply", false},
      {"", "openEcho", false},
  };
  for (const auto& c : cases) {
    const std::string reply = d.raw_http(request("POST", "/commands/keelhub_hosttest", c.headers, body(c.command)));
    auto answer = plist::parse_xml(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)));
    ASSERT_TRUE(answer) << reply;
    if (c.served) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
      // An anonymous caller has an empty user name and the anonymous flag set, and its address is
      // still passed on, so the plug-in can tell it from a logged-in user.
      EXPECT_EQ(answer->string_at("user", "?"), "");
      EXPECT_TRUE(answer->get("anonymous") && answer->get("anonymous")->truth()) << reply;
      EXPECT_EQ(answer->string_at("from"), "127.0.0.1");
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << c.headers << c.command << reply;
      EXPECT_EQ(answer->string_at("authentication"), "NO_CREDENTIALS") << reply;
    }
  }
}

// The guest's session must carry its own name and no administrator right; an isAdmin that was true
// for any valid login would pass the tests that log in as admin and fail here.
TEST_F(Keelhubd, NonAdminUserIsServedAsSuch) {
  auto reply = reply_of(d.ctl({"--user", "guest", "--password", d.guest_password, "keelhub_hosttest", "echo"}));
  EXPECT_EQ(reply.get("user")->string_or(), "guest");
  EXPECT_FALSE(reply.get("isAdmin")->truth());
}

TEST_F(Keelhubd, RequestWithoutReplyIsUnexpectedCommand) {
  // A reply with an error is printed and exits 1.
  auto r = d.admin({"keelhub_hosttest", "noreply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(plist::parse_xml(r.out), (plist::Value(plist::Dictionary{{"error", "UNEXPECTED_COMMAND"}})));
  // The second way to get no reply: a request file with an empty dictionary, which names no
  // command at all. It must end in the same error as a command the plug-in leaves unanswered.
  auto empty = d.path("/empty.plist");
  ASSERT_TRUE(plist::write_file(empty, plist::Value(plist::Dictionary{}), 022));
  r = d.admin({"keelhub_hosttest", "--request", empty});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(plist::parse_xml(r.out)->get("error")->string_or(), "UNEXPECTED_COMMAND");
}

TEST_F(Keelhubd, ConsoleValuesAreTypedAndJsonIsOffered) {
  auto file = d.path("/req.plist");
  // The file and the command line both set n, to a string and to 42. The reply holds the integer
  // 42, so arguments win over the file, while "nested", found in the file alone, comes through
  // unchanged.
  ASSERT_TRUE(plist::write_file(
      file, plist::Value(plist::Dictionary{{"nested", plist::Dictionary{{"k", 1}}}, {"n", "from file"}}), 022));
  // Argument values get their type from their text: digits with an optional minus sign become
  // integers, true and false become booleans, and the rest stays a string, with spaces kept.
  auto reply = reply_of(d.admin({"keelhub_hosttest", "echo", "n=42", "neg=-7", "yes=true", "no=false", "s=hello",
                                 "big=18446744073709551615", "spaced=a b", "--request", file}));
  EXPECT_TRUE(reply.get("n")->is_integer());
  EXPECT_EQ(reply.get("n")->int_or(), 42);
  EXPECT_EQ(reply.get("neg")->int_or(), -7);
  EXPECT_TRUE(reply.get("yes")->is_bool());
  EXPECT_TRUE(reply.get("yes")->truth());
  EXPECT_FALSE(reply.get("no")->truth());
  EXPECT_EQ(reply.get("s")->string_or(), "hello");
  // 18446744073709551615 is 2^64 - 1, above the largest signed 64-bit integer, so it is read back
  // as unsigned; a path through a signed integer or a double would change it.
  EXPECT_EQ(reply.get("big")->as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(reply.get("spaced")->string_or(), "a b");
  EXPECT_EQ(reply.get("nested")->get("k")->int_or(), 1);

  auto json = d.admin({"--json", "keelhub_hosttest", "echo", "n=42", "s=q\"uote"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"n\": 42"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"s\": \"q\\\"uote\""), std::string::npos) << json.out;
}

TEST_F(Keelhubd, JsonIsTakenAndAnsweredWhenTheRequestSaysSo) {
  const std::string auth = "Authorization: " + d.basic_admin() + "\r\n";
  const std::string target = "/commands/keelhub_hosttest";
  // The "$" wrappers carry property list types that JSON has no form for. The big integer travels
  // as a string because a double is exact only up to 2^53, "aGk=" is base64 for the two bytes
  // "hi", and the wrapper round 2 keeps it a real, where a bare 2 could be taken for an integer.
  const std::string json_body =
      R"({"command":"echo","when":{"$date":"2026-01-02T03:04:05Z"},"big":{"$integer":"18446744073709551615"},)"
      R"("bytes":{"$data":"aGk="},"ratio":{"$real":2}})";
  const std::string xml_body = plist::to_xml(plist::Value(plist::Dictionary{{"command", "echo"}})).value_or("");
  struct Case {
    std::string name, headers, body, status, content_type, expected;
  };
  // Without an Accept header the answer takes the format of the request body, and with one the
  // Accept header decides, whatever the body was. A weight of q=0 rules a format out, so naming
  // application/json is not enough to get it. Errors follow the same choice, including the 401
  // given before any command runs.
  const std::vector<Case> cases = {
      {"json both ways", "Content-Type: application/json\r\nAccept: application/json\r\n", json_body, "200",
       "application/json", R"("when": {)"},
      {"json in, no accept", "Content-Type: application/json; charset=utf-8\r\n", json_body, "200", "application/json",
       R"("$integer": "18446744073709551615")"},
      {"xml in, json out", "Accept: text/html, application/json;q=0.9\r\n", xml_body, "200", "application/json",
       R"("user": "admin")"},
      {"json in, xml asked", "Content-Type: application/json\r\nAccept: application/xml\r\n", json_body, "200",
       "application/xml", "<date>2026-01-02T03:04:05Z</date>"},
      {"json refused by weight", "Accept: application/json;q=0, application/xml\r\n", xml_body, "200",
       "application/xml", "<key>user</key>"},
      {"bad json", "Content-Type: application/json\r\n", R"({"command":)", "400", "application/json",
       "not a property list in JSON"},
      {"null in json", "Content-Type: application/json\r\n", R"({"command":null})", "400", "application/json",
       "null at top.command"},
      {"refusal as json", "Accept: application/json\r\n", xml_body, "401", "application/json",
       R"("error": "AUTHENTICATION_FAILED")"},
  };
  for (const auto& c : cases) {
    // The one row that expects 401 is sent without the Authorization header; the rest are sent as
    // the administrator.
    const bool anonymous = c.status == "401";
    std::string reply = d.raw_http(request("POST", target, (anonymous ? "" : auth) + c.headers, c.body));
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << reply;
    EXPECT_NE(reply.find("Content-Type: " + c.content_type), std::string::npos) << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.expected), std::string::npos) << c.name << ": " << reply;
  }
  // The JSON reply reads back to the very values sent.
  std::string reply = d.raw_http(
      request("POST", target, auth + "Content-Type: application/json\r\nAccept: application/json\r\n", json_body));
  auto v = plist::from_json(reply.substr(reply.find("\r\n\r\n") + 4));
  ASSERT_TRUE(v) << reply;
  // 2026-01-02T03:04:05Z in seconds since 1970: 1767225600 for the start of 2026, plus 86400 for
  // one day, plus 11045 for 03:04:05, gives 1767323045.
  EXPECT_EQ(*v->get("when"), plist::Value(plist::Date{1767323045.0}));
  EXPECT_TRUE(v->get("big")->is_unsigned());
  EXPECT_EQ(*v->get("bytes"), plist::Value(plist::Data{{'h', 'i'}}));
  EXPECT_TRUE(v->get("ratio")->is_real());
}

TEST_F(Keelhubd, TheConsoleFilesAreServedAtTheRootAndNothingElse) {
  auto get = [&](const std::string& target, const std::string& headers = "") {
    return d.raw_http("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n");
  };
  // Looks for the name right after a line end, so a name that is the tail of a longer one does not
  // match. The value starts name.size() + 4 further on, for the line end before the name and the
  // ": " after it: 8 characters for ETag. A header that is absent gives an empty string, which the
  // Content-Encoding checks rely on.
  auto header = [](const std::string& reply, const std::string& name) {
    auto at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    at += name.size() + 4;
    return reply.substr(at, reply.find("\r\n", at) - at);
  };
  auto body = [](const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); };

  // Asked before the web folder exists. The daemon is already running when the files are written
  // below, so this also shows that installing the console needs no restart.
  std::string missing = get("/");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u) << missing;
  EXPECT_NE(missing.find("the web console is not installed"), std::string::npos) << missing;

  const std::string web = d.path("/usr/share/keelhubd/web");
  fs::create_directories(web + "/assets");
  // Each stream is a temporary that closes at the end of its statement, so the file is complete on
  // disk before the daemon is asked for it.
  std::ofstream(web + "/index.html") << "<!doctype html><title>console</title>";
  std::ofstream(web + "/assets/app.js") << "export const x = 1;";
  // Not real gzip data: the daemon passes the file on as it is, and the different text tells which
  // of the two copies was served. It is written after app.js because a compressed copy older than
  // its original is not used.
  std::ofstream(web + "/assets/app.js.gz") << "packed bytes";
  std::ofstream(web + "/.secret") << "hidden";
  // A file that really exists next to the web tree. The climbing and link rows would find it if
  // the path were followed, so their 404 comes from a refusal and not from a missing file.
  std::ofstream(d.path("/outside.txt")) << "outside";
  fs::create_symlink(d.path("/outside.txt"), web + "/link.txt");
  fs::create_symlink(d.path("/"), web + "/up");

  struct Case {
    std::string name, target, headers, status, type, text;
  };
  // The refused rows share one status and one text, so an answer does not tell a hidden file, a
  // link or a folder from a name that does not exist. The index row with a query shows that what
  // follows the path plays no part in choosing the file.
  const std::vector<Case> cases = {
      {"index", "/", "", "200", "text/html; charset=utf-8", "<title>console</title>"},
      {"index with query", "/?x=1#san", "", "200", "text/html; charset=utf-8", "<title>console</title>"},
      {"module", "/assets/app.js", "", "200", "text/javascript; charset=utf-8", "export const x"},
      {"gzip taken", "/assets/app.js", "Accept-Encoding: br, gzip;q=0.8\r\n", "200", "text/javascript", "packed bytes"},
      {"gzip refused", "/assets/app.js", "Accept-Encoding: gzip;q=0\r\n", "200", "text/javascript", "export"},
      {"unknown", "/nothing.html", "", "404", "text/plain", "no such file"},
      {"climbing", "/../outside.txt", "", "404", "text/plain", "no such file"},
      {"encoded climbing", "/%2e%2e/outside.txt", "", "404", "text/plain", "no such file"},
      {"hidden", "/.secret", "", "404", "text/plain", "no such file"},
      {"link to a file", "/link.txt", "", "404", "text/plain", "no such file"},
      {"link to a folder", "/up/outside.txt", "", "404", "text/plain", "no such file"},
      {"folder", "/assets", "", "404", "text/plain", "no such file"},
  };
  for (const auto& c : cases) {
    std::string reply = get(c.target, c.headers);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << reply;
    EXPECT_EQ(header(reply, "Content-Type").rfind(c.type, 0), 0u) << c.name << ": " << reply;
    EXPECT_NE(body(reply).find(c.text), std::string::npos) << c.name << ": " << reply;
    // Compares two booleans, so it checks both directions at once: the row that takes gzip must
    // have the header, and each other row must not, the one with q=0 included.
    EXPECT_EQ(header(reply, "Content-Encoding") == "gzip", c.name == "gzip taken") << c.name << ": " << reply;
    if (c.status != "200") continue;
    const std::string policy = header(reply, "Content-Security-Policy");
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << c.name;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << c.name;
    // Keeps both 'unsafe-inline' and 'unsafe-eval' out of the policy; a console build that needed
    // inline scripts would be blocked by it.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << c.name;
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_FALSE(header(reply, "ETag").empty()) << c.name;
  }

  // A known ETag is answered 304 without a body; the compressed copy has an
  // ETag of its own, and a changed file a new one.
  std::string first = get("/assets/app.js");
  const std::string etag = header(first, "ETag");
  std::string again = get("/assets/app.js", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(again.rfind("HTTP/1.1 304", 0), 0u) << again;
  EXPECT_TRUE(body(again).empty()) << again;
  // The two copies must not share a tag: a cache holding the plain file would otherwise get a 304
  // for the compressed one and pair the wrong bytes with the wrong encoding.
  EXPECT_NE(header(get("/assets/app.js", "Accept-Encoding: gzip\r\n"), "ETag"), etag);
  // Gives the rewritten file a later modification time than both the first app.js and the .gz. The
  // new text is as long as the old one, 19 bytes, so its size alone could not show that it
  // changed.
  std::this_thread::sleep_for(10ms);
  std::ofstream(web + "/assets/app.js") << "export const x = 2;";
  std::string changed = get("/assets/app.js", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(changed.rfind("HTTP/1.1 200", 0), 0u) << changed;
  EXPECT_NE(body(changed).find("x = 2"), std::string::npos) << changed;
  // Now older than the file it stands for: the compressed copy is not used.
  EXPECT_TRUE(header(get("/assets/app.js", "Accept-Encoding: gzip\r\n"), "Content-Encoding").empty());
}

TEST_F(Keelhubd, PlainHttpPortServesToo) {
  auto r = d.ctl({"--http", "--port", std::to_string(d.http_port), "--user", "admin", "--password", d.admin_password,
                  "keelhub_hosttest", "echo"});
  EXPECT_EQ(reply_of(r).get("user")->string_or(), "admin");
}

// The error has to name the plug-in that was asked for, so that a mistyped name can be told from a
// bundle that failed to load.
TEST_F(Keelhubd, UnknownPluginGetsAClearError) {
  auto r = d.admin({"no_such_plugin", "echo"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no plug-in named 'no_such_plugin'"), std::string::npos) << r.err;
}

TEST_F(Keelhubd, BadRequestsGetClearErrorsAndTheDaemonGoesOn) {
  const std::string auth = "Authorization: " + d.basic_admin() + "\r\n";
  const std::string target = "/commands/keelhub_hosttest";
  struct Case {
    std::string name, bytes, status, error;
  };
  // The rows go wrong at different stages. "huge" announces 17000000 bytes and sends 100000, so
  // its 413 rests on the announced length. "no credentials" has a body that would not parse
  // either, yet gets 401, so the login is judged before the body.
  const std::vector<Case> cases = {
      {"truncated", request("POST", target, auth, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>comm"),
       "400", "MALFORMED_REQUEST"},
      {"not xml", request("POST", target, auth, "command=echo"), "400", "MALFORMED_REQUEST"},
      {"not a dictionary",
       request("POST", target, auth, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"), "400",
       "MALFORMED_REQUEST"},
      {"empty", request("POST", target, auth, ""), "400", "MALFORMED_REQUEST"},
      {"bad integer",
       request("POST", target, auth,
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>n</key><integer>12abc</integer></dict>"
               "</plist>"),
       "400", "MALFORMED_REQUEST"},
      {"deeply nested",
       request(
           "POST", target, auth,
           "<?xml version=\"1.0\"?><plist version=\"1.0\">" +
               [] {
                 std::string a;
                 // 100000 opening and closing tags make 700000 + 800000 bytes, about 1.5 MB. That
                 // is far below the length refused in the "huge" row, so the 400 comes from the
                 // nesting; a parser that recursed once per level without a limit could run out of
                 // stack.
                 for (int i = 0; i < 100000; ++i) a += "<array>";
                 for (int i = 0; i < 100000; ++i) a += "</array>";
                 return a;
               }() +
               "</plist>"),
       "400", "MALFORMED_REQUEST"},
      {"huge",
       "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 17000000\r\n\r\n" +
           std::string(100000, '<'),
       "413", "REQUEST_TOO_LARGE"},
      {"get", request("GET", target, auth, ""), "405", "METHOD_NOT_ALLOWED"},
      {"other path", request("POST", "/etc/passwd", auth, ""), "404", "NOT_FOUND"},
      {"no credentials", request("POST", target, "", "x"), "401", "AUTHENTICATION_FAILED"},
      {"garbage", "\x16\x03\x01 not http at all\r\n\r\n", "400", "MALFORMED_REQUEST"},
  };
  for (const auto& c : cases) {
    std::string reply = d.raw_http(c.bytes);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.error), std::string::npos) << c.name << ": " << reply;
  }
  // One good request after all the bad ones: a daemon that crashed or hung on any of them would
  // not answer it.
  EXPECT_EQ(reply_of(d.admin({"keelhub_hosttest", "echo"})).get("user")->string_or(), "admin");
}

TEST_F(Keelhubd, PluginFailuresAreAnsweredAndTheDaemonGoesOn) {
  // Two ways for a plug-in to fail, by throwing and by handing back something that cannot be sent.
  // Both must become an HTTP 500 for that one caller and leave the daemon able to serve the echo
  // that follows.
  for (const std::string command : {"throw", "badReply"}) {
    auto r = d.admin({"keelhub_hosttest", command});
    EXPECT_NE(r.status, 0) << command;
    EXPECT_NE(r.err.find("(HTTP 500)"), std::string::npos) << r.err;
  }
  EXPECT_EQ(reply_of(d.admin({"keelhub_hosttest", "echo"})).get("user")->string_or(), "admin");
}

TEST_F(Keelhubd, SilentClientsHoldNoThreadAndAreDroppedWithoutLeakingDescriptors) {
  // A request is served before the count is taken, so descriptors the daemon opens on first use
  // and keeps belong to the baseline and are not mistaken for a leak at the end.
  ASSERT_EQ(reply_of(d.admin({"keelhub_hosttest", "echo"})).get("user")->string_or(), "admin");
  int baseline = d.open_descriptors();
  // More silent or slow clients than the daemon has threads.
  std::vector<std::future<std::string>> silent;
  for (int i = 0; i < 40; ++i) {
    // Odd clients send nothing at all and even ones stop before the blank line that ends the
    // headers, 20 of each, so both kinds of unfinished request are covered.
    std::string bytes = i % 2 ? "" : "POST /commands/keelhub_hosttest HTTP/1.1\r\nHost: x\r\n";  // never finished
    // bytes is captured by copy because it is gone once this round of the loop ends. The 15 s wait
    // is well above the daemon's read time-out, so the daemon, not the client, ends the
    // connection.
    silent.push_back(std::async(std::launch::async, [&, bytes] { return d.raw_http(bytes, 15s); }));
  }
  // All of them held open by the daemon before the request that must pass them.
  EXPECT_TRUE(test_support::eventually([&] { return d.open_descriptors() >= baseline + 40; }, 10s))
      << d.open_descriptors() << " descriptors, " << baseline << " at rest";
  EXPECT_EQ(reply_of(d.admin({"keelhub_hosttest", "echo"})).get("user")->string_or(), "admin");
  for (auto& f : silent) EXPECT_EQ(f.get(), "");  // closed at the read time-out, with no answer
  EXPECT_TRUE(test_support::eventually([&] { return d.open_descriptors() <= baseline; }, 5s, 50ms))
      << d.open_descriptors() << " descriptors, " << baseline << " at rest";
}

TEST_F(Keelhubd, TheLockSerialisesCallsUntilThePluginReleasesIt) {
  // Held: a second request waits until the first is over.
  auto held = std::async(std::launch::async, [&] {
    return reply_of(d.admin({"keelhub_hosttest", "wait", "ms=1500"}));
  });
  // Time for the first call to reach the plug-in and take the lock; about 1200 of its 1500 ms are
  // then left for the second request to wait through.
  std::this_thread::sleep_for(300ms);
  auto second = reply_of(d.admin({"keelhub_hosttest", "release"}));
  // By the time release gets the lock the first wait has run out, so it finds nobody waiting. The
  // first call's "released" is false for the same reason: it ended by its own time limit.
  EXPECT_EQ(second.get("waiting")->int_or(-1), 0);
  EXPECT_FALSE(held.get().get("released")->truth());

  // Released early: the second request runs while the first still waits.
  auto unlocked = std::async(std::launch::async, [&] {
    return reply_of(d.admin({"keelhub_hosttest", "wait", "unlock=true", "ms=20000"}));
  });
  // Each try is itself a release. One that comes before the wait has reached the plug-in finds 0
  // waiting and is asked again; the try that counts 1 is also the one that lets the waiter go,
  // long before its 20 s are over.
  plist::Value release = reply_once(d, {"keelhub_hosttest", "release"},
                                    [](const plist::Value& r) { return r.get("waiting")->int_or(0) == 1; });
  EXPECT_EQ(release.get("waiting")->int_or(-1), 1);
  EXPECT_TRUE(unlocked.get().get("released")->truth());

  // Several released early run at once, each on its own worker.
  std::vector<std::future<plist::Value>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(std::async(std::launch::async, [&] {
      return reply_of(d.admin({"keelhub_hosttest", "wait", "unlock=true", "ms=20000"}));
    }));
  }
  // Polls with waiters, which counts without letting anyone go. Polling with release would free
  // the early arrivals one by one, and the count might never reach 3.
  const std::int64_t waiting = reply_once(d, {"keelhub_hosttest", "waiters"},
                                          [](const plist::Value& r) { return r.get("waiting")->int_or(-1) >= 3; })
                                   .get("waiting")
                                   ->int_or(-1);
  EXPECT_EQ(waiting, 3);
  // One release frees all three: its count equals the one just read, and each wait below must
  // report that it was released.
  EXPECT_EQ(reply_of(d.admin({"keelhub_hosttest", "release"})).get("waiting")->int_or(-1), waiting);
  for (auto& w : waits) EXPECT_TRUE(w.get().get("released")->truth());
}

// Brief calls are made on the network threads: they are answered while
// every worker is taken (the session, first seen there, read from its file
// without one), and still wait for the plug-in's lock.
TEST(KeelhubdBriefCalls, AreAnsweredWhileEveryWorkerIsTakenAndWaitForTheLock) {
  DaemonFixture d;
  // Two workers, so that the two waits below take them all.
  d.start({"--workers", "2"});
  std::vector<std::future<plist::Value>> waits;
  for (int i = 0; i < 2; ++i) {
    waits.push_back(std::async(std::launch::async, [&] {
      return reply_of(d.admin({"keelhub_hosttest", "wait", "unlock=true", "ms=20000"}));
    }));
  }
  // Both workers wait in the plug-in, which has unlocked.
  plist::Value waiting = reply_once(d, {"keelhub_hosttest", "waiters"},
                                    [](const plist::Value& r) { return r.get("waiting")->int_or(-1) == 2; });
  // The answer came while both workers were held in the plug-in, so it cannot have used one of
  // them. The polling stops at exactly 2, which also makes sure that no worker is free when the
  // echo is sent.
  EXPECT_EQ(waiting.get("waiting")->int_or(-1), 2);
  // A call that is not brief needs a worker: it is answered once they are free.
  auto echo = std::async(std::launch::async, [&] { return reply_of(d.admin({"keelhub_hosttest", "echo"})); });
  // Must come before the release: an echo that finished within these 500 ms would have found a
  // free worker, and the brief calls above would then prove nothing.
  EXPECT_EQ(echo.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(reply_of(d.admin({"keelhub_hosttest", "release"})).get("waiting")->int_or(-1), 2);
  for (auto& w : waits) EXPECT_TRUE(w.get().get("released")->truth());
  EXPECT_EQ(echo.get().get("user")->string_or(), "admin");

  // A call holding the lock: a brief one waits until it is over.
  auto held = std::async(std::launch::async, [&] {
    return reply_of(d.admin({"keelhub_hosttest", "wait", "ms=1500"}));
  });
  std::this_thread::sleep_for(300ms);
  // Sent about 300 ms into a 1500 ms wait that keeps the lock. The count of 0 means it was read
  // after that wait had ended, so a call made on a network thread still respects the lock.
  EXPECT_EQ(reply_of(d.admin({"keelhub_hosttest", "waiters"})).get("waiting")->int_or(-1), 0);
  EXPECT_FALSE(held.get().get("released")->truth());
}

TEST_F(Keelhubd, UnprivilegedAndExpiredSessions) {
  std::string nobody = generate_unprivileged_session_id(0);  // written under the daemon's root
  auto reply = reply_of(d.ctl({"--session", nobody, "keelhub_hosttest", "echo"}));
  EXPECT_EQ(reply.get("user")->string_or(), "nobody");
  EXPECT_FALSE(reply.get("isAdmin")->truth());
  EXPECT_TRUE(reply.get("unprivileged")->truth());

  // Made directly in the session store, without a login, so that its file can be aged below. The
  // daemon has to find it there to judge it.
  std::string stale = keelhub::sessions::create_session("admin");
  for (const auto& e : fs::directory_iterator(keelhub::sessions::sessions_directory())) {
    std::string text;
    platform::read_whole_file(e.path(), &text);
    // Sets the file's modification time three hours back instead of waiting for the session to
    // expire. The file is picked by its content, the user name and a line end, so the session made
    // for nobody above keeps its time.
    if (text == "admin\n") fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(3));
  }
  auto r = d.ctl({"--session", stale, "keelhub_hosttest", "echo"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("session expired or unknown"), std::string::npos) << r.err;
}

TEST_F(Keelhubd, ConcurrentLoginsWithTheSamePasswordShareOneCheckAndOneSession) {
  std::vector<std::future<DaemonFixture::Result>> logins;
  for (int i = 0; i < 8; ++i) {
    logins.push_back(std::async(std::launch::async, [&] {
      return d.ctl({"--user", "admin", "--password", d.admin_password, "keelhub_hosttest", "echo"});
    }));
  }
  for (auto& l : logins) {
    auto r = l.get();
    EXPECT_EQ(reply_of(r).get("user")->string_or(), "admin") << r.err;
  }
  const std::string log = d.log();
  size_t opened = 0;
  // Counts by searching again from one past the last hit. The count must be exactly 1: eight
  // logins at once with the same password may open one session between them, not one each.
  for (size_t at = log.find("opened for admin"); at != std::string::npos; at = log.find("opened for admin", at + 1)) {
    ++opened;
  }
  EXPECT_EQ(opened, 1u) << log;
}

TEST_F(Keelhubd, OneSessionObjectKeepsItsConnectionAndSession) {
  KeelHubDaemonSession s;
  s.setService("keelhub_hosttest");
  s.setHost("127.0.0.1");
  s.setPort(std::to_string(d.https_port));
  s.setProtocol("https");
  s.setUserName(std::string("admin"));
  s.setPassword(d.admin_password);
  s.setUseTimeoutForTransactions(true);
  s.authenticateInSyncMode();
  // The login is synchronous, so the status can be read at once: 1 means logged in and 0 refused,
  // with the reason in failureReason().
  ASSERT_EQ(s.status(), 1) << s.failureReason().value_or("");
  auto id = s.sessionID();
  ASSERT_TRUE(id);
  // The number sent comes back in the reply, which ties each answer to its own request on the kept
  // connection; a reply left over from the request before would carry the wrong i.
  for (int i = 0; i < 3; ++i) {
    auto reply = s.sendSyncRequest(plist::Dictionary{{"command", "echo"}, {"i", i}});
    ASSERT_TRUE(reply) << s.failureReason().value_or("");
    EXPECT_EQ(reply->get("i")->int_or(-1), i);
  }
  EXPECT_EQ(s.sessionID(), id);
  s.deinit();
  const std::string log = d.log();
  size_t opened = 0;
  for (size_t at = log.find("opened for admin"); at != std::string::npos; at = log.find("opened for admin", at + 1)) {
    ++opened;
  }
  // The login and the three requests leave one session in the log. A client that logged in again
  // for each request could still get the same id back, so the id check above is not relied on
  // alone.
  EXPECT_EQ(opened, 1u) << log;
  // No failure reason at all does not count as an authentication failure, so a caller may pass
  // failureReason() on unchecked after a success.
  EXPECT_FALSE(KeelHubDaemonSession::didAuthenticationFail(std::nullopt));
}

TEST_F(Keelhubd, RefusedCredentialsReadAsAuthenticationFailure) {
  KeelHubDaemonSession s;
  s.setService("keelhub_hosttest");
  s.setHost("127.0.0.1");
  s.setPort(std::to_string(d.https_port));
  s.setUserName(std::string("admin"));
  s.setPassword(std::string("nope"));
  s.authenticateInSyncMode();
  EXPECT_EQ(s.status(), 0);
  EXPECT_TRUE(KeelHubDaemonSession::didAuthenticationFail(s.failureReason()));
  // A request after the refused login yields nothing, and the reason left behind must still read
  // as an authentication failure, not as some general error that a caller might answer by trying
  // again.
  EXPECT_FALSE(s.sendSyncRequest(plist::Dictionary{{"command", "echo"}}));
  EXPECT_TRUE(KeelHubDaemonSession::didAuthenticationFail(s.failureReason()));
  s.deinit();
}

TEST_F(Keelhubd, RevokedProxiedSessionIsEndedOnThePeerAndForgotten) {
  KeelHubDaemonSession s;
  s.setHost("127.0.0.1");
  s.setPort(std::to_string(d.https_port));
  s.setUserName(std::string("admin"));
  s.setPassword(d.admin_password);
  s.authenticateInSyncMode();
  ASSERT_EQ(s.status(), 1) << s.failureReason().value_or("");
  // Copied out before deinit, because the id is still needed to save, revoke and finally try the
  // session.
  std::string id = *s.sessionID();
  s.deinit();
  ASSERT_TRUE(save_session_id_multiple({"127.0.0.1"}, id, 0));
  // Points the revocation at this fixture's port. It is unset straight after the call, since the
  // environment belongs to the whole test process and would send later peer calls to a daemon that
  // is gone.
  setenv("KEELHUB_PEER_PORT", std::to_string(d.https_port).c_str(), 1);
  EXPECT_TRUE(revoke_session_id("127.0.0.1", 0));
  unsetenv("KEELHUB_PEER_PORT");
  // Both halves are checked: the saved id is gone on this side, and the daemon itself no longer
  // accepts it. Dropping the local copy alone would leave a session that works for whoever still
  // has the id.
  EXPECT_EQ(restore_session_id("127.0.0.1", 0), std::nullopt);
  EXPECT_NE(d.ctl({"--session", id, "keelhub_hosttest", "echo"}).status, 0);
}

// One login to host:https_port with pins kept in pins: how it went.
struct PinnedLogin {
  int status = 0;
  std::string reason;
  bool resumed = false;
  // Empty when the certificate was refused because it does not match the pin.
  std::optional<std::string> fingerprint;
};

// Builds a new session object for each login, so a resumed TLS session must have been saved
// outside the object. The pin directory is set before the login because the certificate is checked
// during it.
PinnedLogin pinned_login(const DaemonFixture& d, const std::string& pins, const std::string& host = "127.0.0.1") {
  KeelHubDaemonSession s;
  s.setService("keelhub_hosttest");
  s.setHost(host);
  s.setPort(std::to_string(d.https_port));
  s.setUserName(std::string("admin"));
  s.setPassword(d.admin_password);
  s.setPinDirectory(pins);
  s.authenticateInSyncMode();
  // Read before deinit, and listed in the order in which PinnedLogin declares its fields, since
  // this is plain aggregate initialization.
  PinnedLogin result{s.status(), s.failureReason().value_or(""), s.resumedTlsSession(), s.peerCertificateFingerprint()};
  s.deinit();
  return result;
}

std::string pin_of(const std::string& pins, const std::string& host, int port) {
  std::string pinned;
  EXPECT_TRUE(platform::read_whole_file(pins + "/" + host + "_" + std::to_string(port), &pinned));
  return std::string(platform::trim_end(pinned));
}

TEST_F(Keelhubd, ATlsSessionIsResumedOnlyAtItsOwnAddressAndUnderItsOwnPin) {
  const std::string pins = d.path("/client-pins");
  const PinnedLogin first = pinned_login(d, pins);
  ASSERT_EQ(first.status, 1) << first.reason;
  EXPECT_FALSE(first.resumed);
  // The test wrote no pin itself: the first login to an address not seen before stored one, and
  // the later logins are held to it.
  const std::string pin = pin_of(pins, "127.0.0.1", d.https_port);

  // The next connection resumes, and its certificate (the one the resumed
  // session carries) is still the one checked against the pin.
  const PinnedLogin again = pinned_login(d, pins);
  ASSERT_EQ(again.status, 1) << again.reason;
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(again.fingerprint, pin);

  // The same daemon by another name, its pin the same certificate: a
  // session of its own, never the one made for 127.0.0.1, although the
  // daemon would take it.
  fs::copy_file(pins + "/127.0.0.1_" + std::to_string(d.https_port),
                pins + "/localhost_" + std::to_string(d.https_port));
  // The pin was copied to this name beforehand, so the certificate is already accepted for
  // localhost. That leaves the different host name as the reason why no saved session is used.
  const PinnedLogin other = pinned_login(d, pins, "localhost");
  ASSERT_EQ(other.status, 1) << other.reason;
  EXPECT_FALSE(other.resumed);
  EXPECT_EQ(other.fingerprint, pin);

  // Other trust (another pin directory): nothing saved under it is offered.
  const PinnedLogin elsewhere = pinned_login(d, d.path("/other-pins"));
  ASSERT_EQ(elsewhere.status, 1) << elsewhere.reason;
  EXPECT_FALSE(elsewhere.resumed);

  // A pin that names another certificate refuses the address, resumable or
  // not, before any password goes.
  {
    // Sixty-four times the letter a, in the place of the real fingerprint. Only the pin changes;
    // the daemon and its certificate stay the same, so the refusal below rests on the pin alone.
    std::ofstream(pins + "/127.0.0.1_" + std::to_string(d.https_port), std::ios::trunc) << std::string(64, 'a') << "\n";
  }
  const PinnedLogin refused = pinned_login(d, pins);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.reason.rfind("CERTIFICATE_MISMATCH", 0), 0u) << refused.reason;
  EXPECT_FALSE(refused.fingerprint);
}

TEST_F(Keelhubd, ChangedPeerCertificateIsRefusedBeforeCredentialsAreSent) {
  const std::string pins = d.path("/client-pins");
  auto connect = [&] {
    const PinnedLogin login = pinned_login(d, pins);
    return std::make_pair(login.status, login.reason);
  };
  struct stat key {
  }, cert{};
  ASSERT_EQ(stat(d.path("/var/keelhubd/keelhubd.key").c_str(), &key), 0);
  ASSERT_EQ(stat(d.path("/var/keelhubd/keelhubd.crt").c_str(), &cert), 0);
  // The private key may be read by its owner alone, while the certificate, which each client gets
  // anyway, may be read by others.
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(cert.st_mode & 0777, 0644u);
  EXPECT_EQ(connect().first, 1);
  EXPECT_EQ(connect().first, 1);  // same certificate: still fine (and the same session, checked a moment ago)
  // The saved TLS session is offered to the daemon that replaces this one.
  ASSERT_TRUE(pinned_login(d, pins).resumed);
  // Kept for the second start: pins are filed by host and port, so a daemon on a new port would be
  // an address without a pin, and its certificate would be accepted as a first contact.
  int port = d.https_port;
  ASSERT_EQ(d.stop(), 0);
  // With certificate and key both gone the next start makes a new pair, which stands in for
  // another computer answering at the same address.
  fs::remove(d.path("/var/keelhubd/keelhubd.crt"));
  fs::remove(d.path("/var/keelhubd/keelhubd.key"));
  d.start({"--https-port", std::to_string(port)});
  auto [status, reason] = connect();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reason.rfind("CERTIFICATE_MISMATCH", 0), 0u) << reason;
  const std::string log = d.log();
  size_t opened = 0;
  for (size_t at = log.find("opened for admin"); at != std::string::npos; at = log.find("opened for admin", at + 1)) {
    ++opened;
  }
  // The one opening belongs to the logins before the restart, which shared a session. A second
  // would mean that the client had sent its password to the daemon with the new certificate.
  EXPECT_EQ(opened, 1u) << "the impostor must not have seen the password";
}

TEST(KeelhubdLifecycle, IdleCallsCountFromZeroAndTheContextOutlivesARestart) {
  DaemonFixture d;
  d.start({"--idle-interval", "0.05"});
  plist::Value log = reply_once(d, {"keelhub_hosttest", "idleLog"},
                                [](const plist::Value& r) { return r.get("calls")->array_if()->size() >= 3; });
  // Refers into log, so it must not be used once log is assigned again after the restart.
  const plist::Array& calls = *log.get("calls")->array_if();
  ASSERT_GE(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].string_or(), std::to_string(i));
  // Nothing was saved before this first start, so there is no count to restore; after the restart
  // the same key has to be there.
  EXPECT_EQ(log.get("restoredIdleCount"), nullptr);

  ASSERT_EQ(reply_of(d.admin({"keelhub_hosttest", "storeContext", "value=kept"})).get("stored")->truth(), true);
  ASSERT_EQ(d.stop(), 0);
  EXPECT_FALSE(fs::exists(d.path("/var/run/keelhubd_ports.plist")));
  const std::string saved = d.path("/var/keelhubd/contexts/keelhub_hosttest.plist");
  auto context = plist::read_file(saved);
  ASSERT_TRUE(context);
  // Read after the daemon has stopped, so the count is final. It is at least 3 because three idle
  // calls had been seen before, and it is the number the restarted plug-in must report.
  std::int64_t count = context->get("idleCount")->int_or(0);
  EXPECT_GE(count, 3);
  EXPECT_EQ(context->get("fromRequest")->string_or(), "kept");
  // The plug-in's stop came after its last idle call, before the save.
  ASSERT_TRUE(context->get("stoppedAfterIdleCalls"));
  EXPECT_EQ(context->get("stoppedAfterIdleCalls")->int_or(), count);
  struct stat st {};
  stat(saved.c_str(), &st);
  // The saved context may hold whatever a plug-in keeps, so its file is for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  d.start({"--idle-interval", "0.05"});
  log = reply_once(d, {"keelhub_hosttest", "idleLog"},
                   [](const plist::Value& r) { return r.get("restoredIdleCount") != nullptr; });
  ASSERT_TRUE(log.get("restoredIdleCount"));
  EXPECT_EQ(log.get("restoredIdleCount")->int_or(), count);
  // The calls themselves count from "0" again after the restart; the earlier count comes back only
  // through the restored context.
  EXPECT_EQ((*log.get("calls")->array_if())[0].string_or(), "0");
}

TEST(KeelhubdLifecycle, AnIdleCallThatBlocksHoldsNoRequestBack) {
  DaemonFixture d;
  d.start({"--idle-interval", "0.05"});
  // Arms the plug-in so that a coming idle call blocks until it is released. The call returns at
  // once, so the poll below waits until the idle call is really stuck.
  ASSERT_TRUE(reply_of(d.admin({"keelhub_hosttest", "blockNextIdle"})).get("blocking")->truth());
  plist::Value idle =
      reply_once(d, {"keelhub_hosttest", "idleState"}, [](const plist::Value& r) { return r.get("blocked")->truth(); });
  ASSERT_TRUE(idle.get("blocked")->truth()) << "no request was answered while the idle call blocked";
  EXPECT_EQ(reply_of(d.admin({"keelhub_hosttest", "echo"})).get("user")->string_or(), "admin");
  // The release reaches the plug-in while the idle call still waits.
  EXPECT_TRUE(reply_of(d.admin({"keelhub_hosttest", "release"})).get("idleWaiting")->truth());
  idle = reply_once(d, {"keelhub_hosttest", "idleState"},
                    [](const plist::Value& r) { return !r.get("blocked")->truth(); });
  EXPECT_FALSE(idle.get("blocked")->truth());
  EXPECT_TRUE(idle.get("released")->truth());
}

TEST(KeelhubdLifecycle, ABrokenBundleOrContextFileIsLoggedAndTheOthersServe) {
  DaemonFixture d;
  // The damaged files are laid out before the start, because bundles and saved contexts are read
  // as the daemon comes up: a context cut off in the middle, a library that is plain text and a
  // bundle with no library in it.
  fs::create_directories(d.path("/var/keelhubd/contexts"));
  std::ofstream(d.path("/var/keelhubd/contexts/keelhub_hosttest.plist")) << "<plist><dict><key>x</key>";
  fs::create_directories(d.path("/usr/share/keelhubd/bundles/keelhub_broken.bundle"));
  std::ofstream(d.path("/usr/share/keelhubd/bundles/keelhub_broken.bundle/keelhub_broken.so")) << "not a library";
  fs::create_directories(d.path("/usr/share/keelhubd/bundles/keelhub_empty.bundle"));
  d.start();
  EXPECT_EQ(reply_of(d.admin({"keelhub_hosttest", "echo"})).get("user")->string_or(), "admin");
  EXPECT_NE(d.log().find("cannot load " + d.path("/usr/share/keelhubd/bundles/keelhub_broken.bundle")),
            std::string::npos)
      << d.log();
  EXPECT_NE(d.log().find("ignored the saved context of keelhub_hosttest"), std::string::npos) << d.log();
  // A bundle that failed to load reads to the client like one that does not exist; the cause is
  // found in the log.
  auto r = d.admin({"keelhub_broken", "echo"});
  EXPECT_NE(r.err.find("no plug-in named 'keelhub_broken'"), std::string::npos) << r.err;
}

// The administrators' group of a directory service, thousands strong: its
// members administer through keelhubd, others do not. The daemon runs where
// /etc/passwd and /etc/group hold that group; the users file gives the two
// users their passwords and no group of theirs.
TEST(KeelhubdAdministrators, MembersOfAGroupOfThousandsAdministerAndOthersDoNot) {
  const test_support::Accounts a = test_support::large_group_accounts();
  std::string reason;
  // The function passed in captures nothing and hands its findings back as one string, so the
  // assertions stay out here, with reason telling why the accounts could not be set up.
  auto out = test_support::with_accounts(
      a.passwd, a.group,
      [] {
        DaemonFixture d;
        d.start({"--admin-group", "sanadmins"});
        std::string answers;
        for (const char* user : {"bigadmin", "outsider"}) {
          const auto hash = keelhub::users::hash_password("Pw-of-" + std::string(user));
          // The users file puts both users in "staff" and neither in "sanadmins", so an
          // administrator's right can come only from the group in the prepared accounts. The
          // explicit std::string in the early return keeps the function's two return types the
          // same.
          if (!hash || !keelhub::users::write_user({user, *hash, {"staff"}}, nullptr, d.path("/var/keelhubd/users"))) {
            return std::string("the users file was not written");
          }
          // Without the session cache each user is logged in by the password given here, and not
          // by a session the client kept from an earlier call.
          auto r = d.ctl({"--user", user, "--password", "Pw-of-" + std::string(user), "--no-session-cache",
                          "keelhub_hosttest", "echo"});
          auto reply = plist::parse_xml(r.out);
          const plist::Value* admin = reply ? reply->get("isAdmin") : nullptr;
          // Adds one "user=result " per user, so success reads "bigadmin=admin outsider=not ". A
          // missing reply puts the client's error text in the same place, and the comparison at
          // the end then shows it.
          answers +=
              std::string(user) + "=" + (admin ? (admin->truth() ? "admin" : "not") : "no reply: " + r.err) + " ";
        }
        return answers;
      },
      &reason);
  ASSERT_TRUE(out) << reason;
  EXPECT_EQ(*out, "bigadmin=admin outsider=not ");
}

TEST(KeelhubdLifecycle, PamDecidesInPamMode) {
  DaemonFixture d;
  fs::create_directories(d.path("/etc/pam.d"));
  std::ofstream(d.path("/etc/pam.d/keelhubd-permit"))
      << "auth required pam_permit.so\naccount required pam_permit.so\n";
  std::ofstream(d.path("/etc/pam.d/keelhubd-deny")) << "auth required pam_deny.so\naccount required pam_deny.so\n";
  // The password sent below is not the guest's real one, so the login can succeed only if PAM is
  // asked and the users file is not.
  d.start({"--auth", "pam", "--pam-service", "keelhubd-permit"});
  auto reply = reply_of(d.ctl({"--user", "guest", "--password", "anything", "keelhub_hosttest", "echo"}));
  EXPECT_EQ(reply.get("user")->string_or(), "guest");
  ASSERT_EQ(d.stop(), 0);
  d.start({"--auth", "pam", "--pam-service", "keelhubd-deny"});
  // The other way round: this is the administrator's right password, and it is refused because
  // pam_deny says no. Falling back to the users file would let it in.
  auto r = d.ctl({"--user", "admin", "--password", d.admin_password, "keelhub_hosttest", "echo"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("user name or password refused"), std::string::npos) << r.err;
}

TEST(KeelhubdLifecycle, HelpNamesEveryOption) {
  std::string out;
  ASSERT_EQ(launch_task(KEELHUBD_PATH, {"--help"}, &out, nullptr), 0);
  for (const char* option : {"--root", "--https-port", "--http-port", "--idle-interval", "--log-file", "--auth",
                             "--foreground", "--add-user", "--password-file", "--group"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option;
  }
  ASSERT_EQ(launch_task(KEELHUBCTL_PATH, {"--help"}, &out, nullptr), 0);
  for (const char* option : {"--host", "--port", "--http", "--user", "--password", "--password-file", "--session",
                             "--request", "--json", "--print-session"}) {
    EXPECT_NE(out.find(option), std::string::npos) << option;
  }
  std::string err;
  // An unknown option must end with status 2 instead of starting a daemon, which would leave this
  // call waiting. keelhubctl without arguments must fail as well.
  EXPECT_EQ(launch_task(KEELHUBD_PATH, {"--no-such-option"}, nullptr, &err), 2);
  EXPECT_NE(launch_task(KEELHUBCTL_PATH, {}, nullptr, &err), 0);
}

}  // namespace
