// keelhubctl against a keelhubd of its own: exit statuses and failure texts,
// JSON in and out, the session cache, pins, the administrators' group, the
// operator's own certificate, and --version on every program.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/plist/xml.h"
#include "tests/support/daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The result of the read is ignored, so a failed read is not reported here. Tests that compare
// session files check the length of the text first.
std::string slurp(const std::string& path) {
  std::string text;
  platform::read_whole_file(path, &text);
  return text;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// googletest builds a new fixture object for each test, so a test gets its own daemon, root
// directory and log. That is why tests can count log lines from zero. The ports in d are read
// after start(), which SetUp calls before the test body runs.
class Keelhubctl : public ::testing::Test {
 protected:
  void SetUp() override { d.start(); }
  std::string cache_file() const {
    return d.root + "/cache/keelhubctl/sessions/admin@127.0.0.1_" + std::to_string(d.https_port);
  }
  // Ages every session file the daemon keeps past its time-out.
  void expire_sessions() const {
    // The age of a session is taken from its file's modification time, so moving that three hours
    // back expires it without waiting. The daemon keeps running meanwhile and has to notice on the
    // next request.
    for (const auto& e : fs::directory_iterator(d.path("/var/keelhubd/sessions"))) {
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(3));
    }
  }
  DaemonFixture d;
};

TEST_F(Keelhubctl, ExitStatusesAndFailureTexts) {
  // Without the session cache each case stands on its own credentials, and no login of an earlier
  // case can help a later one.
  const std::vector<std::string> admin = {"--user", "admin", "--password-file", d.root + "/pw-admin",
                                          "--no-session-cache"};
  // The options go in front of the plug-in and command words, so the KEY=VALUE pairs stay last.
  auto as_admin = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), admin.begin(), admin.end());
    return rest;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;   // the first line on standard error
    std::string code;  // "error" of the JSON on standard output under --json
  };
  // Status 1 means that the request failed or was refused, 2 that the command line itself is
  // wrong. The cases with a bad port carry no credentials and still end in 2, so the usage check
  // comes first. A reply with a non-zero status or readStatus ends in 1 but has no error code,
  // because the reply itself is what --json prints.
  const std::vector<Case> cases = {
      {"reply", as_admin({"keelhub_hosttest", "echo"}), 0, "", ""},
      {"status 0", as_admin({"keelhub_hosttest", "echo", "status=0", "writeStatus=0"}), 0, "", ""},
      {"non-zero status", as_admin({"keelhub_hosttest", "echo", "status=100002"}), 1,
       "keelhubctl: keelhub_hosttest echo: status 100002", ""},
      {"non-zero readStatus", as_admin({"keelhub_hosttest", "echo", "readStatus=100004"}), 1,
       "keelhubctl: keelhub_hosttest echo: readStatus 100004", ""},
      {"error reply", as_admin({"keelhub_hosttest", "noreply"}), 1,
       "keelhubctl: keelhub_hosttest noreply: UNEXPECTED_COMMAND", "UNEXPECTED_COMMAND"},
      {"wrong password",
       {"--user", "admin", "--password", "Wr0ng-Secret-77", "keelhub_hosttest", "echo"},
       1,
       "keelhubctl: user name or password refused",
       "AUTHENTICATION_FAILED"},
      {"unknown user",
       {"--user", "nosuchuser", "--password", "Wr0ng-Secret-77", "keelhub_hosttest", "echo"},
       1,
       "keelhubctl: user name or password refused",
       "AUTHENTICATION_FAILED"},
      {"unknown session",
       {"--session", "not-a-session", "keelhub_hosttest", "echo"},
       1,
       "keelhubctl: session expired or unknown",
       "AUTHENTICATION_FAILED"},
      {"no credentials", {"keelhub_hosttest", "echo"}, 1, "keelhubctl: no credentials given", "AUTHENTICATION_FAILED"},
      {"unknown plug-in", as_admin({"nosuch", "echo"}), 1, "keelhubctl: no plug-in named 'nosuch' on 127.0.0.1",
       "UNKNOWN_PLUGIN"},
      {"port not a number",
       {"--port", "abc", "keelhub_hosttest", "echo"},
       2,
       "keelhubctl: invalid port 'abc'",
       "USAGE"},
      {"port out of range",
       {"--port", "70000", "keelhub_hosttest", "echo"},
       2,
       "keelhubctl: invalid port '70000'",
       "USAGE"},
      {"the HTTP port over TLS",
       {"--port", std::to_string(d.http_port), "--pin-dir", d.root + "/pins-http", "keelhub_hosttest", "echo"},
       1,
       "keelhubctl: cannot reach keelhubd at 127.0.0.1:" + std::to_string(d.http_port) +
           ": TLS: wrong version number; port " + std::to_string(d.http_port) +
           " speaks plain HTTP: add --http (or use HTTPS, port 311)",
       "CONNECTION_FAILED"},
      {"no plug-in", {}, 2, "keelhubctl: no plug-in named", "USAGE"},
      {"no command", {"keelhub_hosttest"}, 2, "keelhubctl: no command given", "USAGE"},
      {"not KEY=VALUE", as_admin({"keelhub_hosttest", "echo", "=x"}), 2, "keelhubctl: expected KEY=VALUE, got '=x'",
       "USAGE"},
      {"unknown option",
       {"--frobnicate", "keelhub_hosttest", "echo"},
       2,
       "keelhubctl: unknown option --frobnicate",
       "USAGE"},
      {"bad output",
       {"--output", "yaml", "keelhub_hosttest", "echo"},
       2,
       "keelhubctl: --output takes human, xml or json, not 'yaml'",
       "USAGE"},
  };
  for (const auto& c : cases) {
    // Each case runs twice, and both runs must give the same exit status and the same first line
    // on standard error; --json adds the check of standard output.
    for (bool json : {false, true}) {
      auto args = c.args;
      if (json) args.insert(args.begin(), "--json");
      // Cases that give their own --port replace the fixture's.
      bool own_port = std::find(args.begin(), args.end(), "--port") != args.end();
      DaemonFixture::Result r;
      if (own_port) {
        r.status = launch_task(KEELHUBCTL_PATH, args, &r.out, &r.err);
      } else {
        r = d.ctl(args);
      }
      SCOPED_TRACE(c.name + (json ? " --json" : ""));
      EXPECT_EQ(r.status, c.status) << r.err;
      // Without a newline find gives npos and substr keeps the whole text, so the empty output of
      // a successful call compares equal to an empty err.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
      if (!json) continue;
      // With exceptions switched off, bad JSON gives a discarded value, and the assertion below
      // can show the text that did not parse.
      Json out = Json::parse(r.out, nullptr, false);
      ASSERT_FALSE(out.is_discarded()) << r.out;
      if (c.code.empty()) {
        EXPECT_FALSE(out.contains("error")) << r.out;
      } else {
        EXPECT_EQ(out.value("error", ""), c.code) << r.out;
      }
      // A reply that merely carries a non-zero status may have no "message", so its presence is
      // asked first. Where there is one, it is the line on standard error without the "keelhubctl:
      // " prefix.
      if (c.status != 0 && out.contains("message")) {
        EXPECT_EQ("keelhubctl: " + out["message"].get<std::string>(), c.err);
      }
    }
  }
  // Two cases above sent this password, one for a known user and one for an unknown one; the
  // daemon may log the refusals but not the password.
  EXPECT_EQ(d.log().find("Wr0ng-Secret-77"), std::string::npos);
}

TEST_F(Keelhubctl, JsonRequestsAreTypedLikePropertyLists) {
  struct Case {
    std::string name, text;
    bool ok;
    std::string reason;
  };
  // 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit integer but no signed one. The
  // reason for a null names the place by its path, here top.hole. The last case shows that
  // --request takes an XML property list as well as JSON.
  const std::vector<Case> cases = {
      {"typed values",
       R"({"command": "echo", "n": -3, "big": 18446744073709551615, "r": 2.5, "b": true, "s": "x",
           "a": [1, "two"], "d": {"k": {"deep": false}}})",
       true, ""},
      {"null refused", R"({"command": "echo", "hole": null})", false, "null at top.hole"},
      {"not JSON", R"({"command": "echo",)", false, "not JSON"},
      {"not a dictionary XML", "<plist><array/></plist>", false, "not a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = d.path("/request");
    // The temporary stream truncates the file of the previous case and closes at the end of this
    // statement, so the text is on disk before keelhubctl opens it.
    std::ofstream(file) << c.text;
    // No command word is given here: the command comes from the "command" key of the request file.
    auto r = d.admin({"keelhub_hosttest", "--request", file});
    if (!c.ok) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      // A refused request has no reply, so the type checks below apply just to the case that went
      // through.
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    auto reply = plist::parse_xml(r.out);
    // Asserted because the lines after it dereference the reply.
    ASSERT_TRUE(reply) << r.out;
    EXPECT_EQ(reply->get("n")->int_or(), -3);
    // The sign kind must survive the way through JSON, the request, the daemon's echo and XML;
    // read as signed, this number would not fit.
    EXPECT_TRUE(reply->get("big")->is_unsigned());
    EXPECT_EQ(reply->get("big")->as_uint64(), 18446744073709551615ull);
    EXPECT_TRUE(reply->get("r")->is_real());
    EXPECT_DOUBLE_EQ(*reply->get("r")->as_double(), 2.5);
    EXPECT_TRUE(reply->get("b")->is_bool());
    // The list keeps its mixed types: 1 stays an integer and "two" a string.
    EXPECT_EQ(*reply->get("a"), (plist::Value(plist::Array{1, "two"})));
    EXPECT_TRUE(reply->get("d")->get("k")->get("deep")->is_bool());
  }
  // Standard input, with pairs set on top; the reply back as JSON.
  std::string out, err;
  // The word echo on the command line replaces "overridden" from standard input, while the key s,
  // which the command line does not set, is kept. The pair x=1 arrives as a number, as the
  // comparison with 1 below shows.
  int status = launch_task_with_input_and_environment(
      KEELHUBCTL_PATH,
      {"--port", std::to_string(d.https_port), "--cert", d.path("/var/keelhubd/keelhubd.crt"), "--user", "admin",
       "--password-file", d.root + "/pw-admin", "--json", "--request", "-", "keelhub_hosttest", "echo", "x=1"},
      R"({"command": "overridden", "s": "from stdin"})", {{"XDG_CACHE_HOME", d.root + "/cache"}}, &out, &err);
  // Json::parse below throws on text that is not JSON, so a failed call has to stop the test here,
  // with its error text.
  ASSERT_EQ(status, 0) << err;
  Json j = Json::parse(out);
  EXPECT_EQ(j["command"], "echo");
  EXPECT_EQ(j["s"], "from stdin");
  EXPECT_EQ(j["x"], 1);
}

TEST_F(Keelhubctl, PasswordLoginIsCachedOwnerOnlyReusedAndRenewedAfterExpiry) {
  const std::string ctl_dir = d.root + "/cache/keelhubctl";
  // The credentials come first and the same harmless echo follows, so the calls differ in nothing
  // but how they log in.
  auto call = [&](std::vector<std::string> creds) {
    creds.insert(creds.end(), {"keelhub_hosttest", "echo"});
    return d.ctl(creds);
  };
  const std::vector<std::string> password = {"--user", "admin", "--password-file", d.root + "/pw-admin"};
  ASSERT_EQ(call(password).status, 0);
  const std::string first = slurp(cache_file());
  // The minimum length rules out an empty or unread file, with which the later comparisons of file
  // contents would prove nothing.
  ASSERT_GE(first.size(), 40u);
  struct stat st {};
  ASSERT_EQ(stat(cache_file().c_str(), &st), 0);
  // The session stands in for a login, so the file is for its owner alone, and its directory,
  // checked next, is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((ctl_dir + "/sessions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Reused: with the password again, and with the user name alone.
  ASSERT_EQ(call(password).status, 0);
  auto by_name = call({"--user", "admin"});
  ASSERT_EQ(by_name.status, 0) << by_name.err;
  EXPECT_EQ(plist::parse_xml(by_name.out)->get("user")->string_or(), "admin");
  EXPECT_EQ(slurp(cache_file()), first);
  // Three calls have succeeded by now, two with the password and one by name, yet the daemon
  // opened one session. Together with the unchanged file this shows reuse, not a silent second
  // login.
  EXPECT_EQ(count(d.log(), "opened for admin"), 1u) << d.log();

  // Expired: the user name alone is told so; the password renews it.
  expire_sessions();
  auto stale = call({"--user", "admin"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.err.find("session expired or unknown"), std::string::npos) << stale.err;
  // With a password at hand the expired session is no failure: keelhubctl logs in again and stores
  // the new session, which the changed file and the second "opened" line confirm.
  ASSERT_EQ(call(password).status, 0);
  const std::string renewed = slurp(cache_file());
  EXPECT_GE(renewed.size(), 40u);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(count(d.log(), "opened for admin"), 2u);
  EXPECT_EQ(call({"--user", "admin"}).status, 0);

  // Another user's, or a file others may read, is not used.
  chmod(cache_file().c_str(), 0644);
  EXPECT_EQ(call({"--user", "admin"}).status, 1);
  // Without the cache nothing is kept.
  fs::remove_all(ctl_dir);
  auto r = call({"--no-session-cache", "--user", "admin", "--password-file", d.root + "/pw-admin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(ctl_dir));
}

// A cached session never stands in for a password given: the password is
// checked on its own, a wrong one fails and leaves the cached session as it
// was (still good for calls without a password).
TEST_F(Keelhubctl, APasswordGivenIsCheckedWhateverIsCached) {
  ASSERT_TRUE(platform::replace_file_atomically(d.root + "/pw-wrong", "Wr0ng-Secret-77\n", 0077));
  auto call = [&](std::vector<std::string> creds) {
    creds.insert(creds.end(), {"keelhub_hosttest", "echo"});
    return d.ctl(creds);
  };
  // This login fills the cache, so the wrong passwords below are tried while a valid session is
  // there to be mistaken for them.
  ASSERT_EQ(call({"--user", "admin", "--password-file", d.root + "/pw-admin"}).status, 0);
  const std::string kept = slurp(cache_file());
  ASSERT_GE(kept.size(), 40u);

  struct Case {
    std::string name;
    std::vector<std::string> creds;
    int status;
  };
  // The third case hands over the valid session itself beside a wrong password, and the password
  // still decides. The right password comes last, so the wrong ones meet the session that was
  // stored first.
  const std::vector<Case> cases = {
      {"wrong --password", {"--user", "admin", "--password", "Wr0ng-Secret-77"}, 1},
      {"wrong --password-file", {"--user", "admin", "--password-file", d.root + "/pw-wrong"}, 1},
      {"wrong password beside the session itself",
       {"--user", "admin", "--password", "Wr0ng-Secret-77", "--session", kept},
       1},
      {"right password", {"--user", "admin", "--password-file", d.root + "/pw-admin"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.creds);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("user name or password refused"), std::string::npos) << r.err;
      // The contents are compared after a refusal alone, as a successful login is free to store
      // another session.
      EXPECT_EQ(slurp(cache_file()), kept);
    }
    // Asked after each case, since an unchanged file would not show whether the daemon had dropped
    // the session on a failed login.
    auto cached = call({"--user", "admin"});
    EXPECT_EQ(cached.status, 0) << cached.err;
  }
  // The log names the address, the user and the reason, though the client is told just that user
  // name or password were refused.
  EXPECT_NE(d.log().find(" from 127.0.0.1 for admin: wrong password"), std::string::npos) << d.log();
}

TEST_F(Keelhubctl, FirstUsePinIsPrintedListedAndForgotten) {
  const std::string pins = d.path("/pins");
  // Launched directly and without --cert, which the other direct calls pass, so that trust has to
  // come from the pin directory. That directory belongs to this test, so the first call finds no
  // pin in it.
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--pin-dir", pins});
    DaemonFixture::Result r;
    r.status = launch_task(KEELHUBCTL_PATH, args, &r.out, &r.err);
    return r;
  };
  const std::string port = std::to_string(d.https_port);
  std::string fingerprint;
  // The fingerprint is worked out by openssl from the certificate file, independently of
  // keelhubctl's own reckoning.
  ASSERT_EQ(launch_task("/usr/bin/openssl",
                        {"x509", "-noout", "-fingerprint", "-sha256", "-in", d.path("/var/keelhubd/keelhubd.crt")},
                        &fingerprint, nullptr),
            0);
  // openssl prints a label, "=", the fingerprint in hex pairs and a newline; the cut after "=" and
  // pop_back leave the bare fingerprint.
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  fingerprint.pop_back();

  const std::vector<std::string> echo = {
      "--port",           port,  "--user", "admin", "--password-file", d.root + "/pw-admin", "--no-session-cache",
      "keelhub_hosttest", "echo"};
  auto first = ctl(echo);
  ASSERT_EQ(first.status, 0) << first.err;
  // Standard error is compared whole, so the first call prints this line and nothing else. The
  // second call must be silent, because the pin is already there and matches.
  EXPECT_EQ(first.err, "keelhubctl: pinned the certificate of 127.0.0.1:" + port + ", SHA-256 " + fingerprint + "\n");
  auto again = ctl(echo);
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");

  // The list comes from the pin directory, so neither port nor credentials are given.
  auto list = ctl({"--json", "pins"});
  ASSERT_EQ(list.status, 0);
  Json j = Json::parse(list.out);
  ASSERT_EQ(j["pins"].size(), 1u);
  EXPECT_EQ(j["pins"][0]["host"], "127.0.0.1");
  // The port is listed as a string, not a number; comparing it with an integer would fail.
  EXPECT_EQ(j["pins"][0]["port"], port);
  EXPECT_EQ(j["pins"][0]["sha256"], fingerprint);

  EXPECT_EQ(ctl({"pins", "--forget", "10.9.9.9"}).status, 1);
  auto forget = ctl({"pins", "--forget", "127.0.0.1"});
  EXPECT_EQ(forget.status, 0) << forget.err;
  EXPECT_EQ(Json::parse(ctl({"--json", "pins"}).out)["pins"].size(), 0u);
}

TEST_F(Keelhubctl, CommandsComeFromThePluginsOwnTablesAndExplainARefusal) {
  // The SAN plug-in's real table.
  std::string out, err;
  // No port and no credentials are given, since the tables are read from the bundle directory. The
  // short name talmofss is accepted for keelhub_talmofss, whose full name the --names call prints.
  ASSERT_EQ(launch_task(KEELHUBCTL_PATH, {"--bundles", KEELHUB_BUNDLE_DIR, "--output", "human", "commands", "talmofss"},
                        &out, &err),
            0)
      << err;
  EXPECT_NE(out.find("getState"), std::string::npos) << out;
  EXPECT_NE(out.find("path (string), offset (number), amount (number)"), std::string::npos) << out;
  ASSERT_EQ(launch_task(KEELHUBCTL_PATH, {"--bundles", KEELHUB_BUNDLE_DIR, "commands", "--names"}, &out, &err), 0);
  EXPECT_NE(out.find("keelhub_talmofss\n"), std::string::npos) << out;
  // One letter short of the name is no match, so the call fails and offers the nearest plug-in
  // instead of picking it.
  EXPECT_EQ(launch_task(KEELHUBCTL_PATH, {"--bundles", KEELHUB_BUNDLE_DIR, "commands", "talmofs"}, &out, &err), 1);
  EXPECT_NE(err.find("did you mean keelhub_talmofss?"), std::string::npos) << err;

  // Refusals of the daemon explained from the test bundle's table.
  const std::string bundles = d.path("/usr/share/keelhubd/bundles");
  struct Case {
    std::vector<std::string> args;
    std::string explained;
  };
  // Command names are told apart by case, but Echo is near enough to be offered echo; frobnicate
  // resembles nothing and gets no offer. In the needsPath case path=1 is read as a number where a
  // string is wanted, and --no-check lets it reach the daemon, so the explanation follows the
  // refusal.
  const std::vector<Case> cases = {
      {{"keelhub_hosttest", "ecko"}, "keelhubctl: unknown command ecko; did you mean echo?\n"},
      {{"keelhub_hosttest", "Echo"}, "keelhubctl: unknown command Echo; did you mean echo?\n"},
      {{"keelhub_hosttest", "frobnicate"}, "keelhubctl: unknown command frobnicate\n"},
      {{"--no-check", "keelhub_hosttest", "needsPath", "path=1"}, "keelhubctl: needsPath needs path (string)\n"},
      {{"hosttst", "echo"}, "; did you mean keelhub_hosttest?\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"--bundles", bundles});
    auto r = d.admin(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_GE(r.err.size(), c.explained.size());
    // The explanation is expected at the end, after the refusal itself. The min keeps the start
    // from wrapping below zero: with 10 characters of output and 40 expected it is 10 - 10 = 0,
    // and the whole output is compared.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.explained.size())), c.explained) << r.err;
  }

  // A request the table refuses is named before it is sent (2, a usage
  // error); one it accepts goes to the daemon, which here knows no such
  // command (1).
  struct Refused {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // path=12 is there but becomes a number, so it is refused with the same words as a missing path,
  // while path=/x stays a string and is sent. The texts keep the plug-in name as it was typed,
  // short or long.
  const std::vector<Refused> refused = {
      {{"keelhub_hosttest", "needsPath"},
       2,
       "keelhubctl: keelhub_hosttest needsPath needs path (string) (its table in " + bundles +
           "; --no-check sends it anyway)"},
      {{"keelhub_hosttest", "needsPath", "path=12"},
       2,
       "keelhubctl: keelhub_hosttest needsPath needs path (string) (its table in " + bundles +
           "; --no-check sends it anyway)"},
      {{"hosttest", "needsPath", "path=/x"}, 1, "keelhubctl: hosttest needsPath: UNEXPECTED_COMMAND"},
      {{"keelhub_hosttest", "echo"}, 0, ""},
  };
  for (const auto& c : refused) {
    auto args = c.args;
    args.insert(args.begin(), {"--bundles", bundles});
    auto r = d.admin(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // Only the first line is compared, because an explanation may follow it on lines of its own.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
  }
}

// On a computer without the bundles keelhubctl asks the daemon for the
// tables, for listing them and for the checks before a request is sent.
TEST_F(Keelhubctl, WithoutTheBundlesTheTablesComeFromTheDaemon) {
  const std::string bundles = d.path("/usr/share/keelhubd/bundles");
  // This directory is never created, which stands for a computer where the bundles are not
  // installed.
  const std::string none = d.path("/no-bundles-here");
  const std::string at = "127.0.0.1:" + std::to_string(d.https_port);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool as_admin;
    int status;
    std::vector<std::string> out, err;  // each found there
    std::vector<std::string> not_err;   // none of these on standard error
  };
  // The first case has no credentials and still succeeds, which shows that bundles on disk need no
  // login. The last one has neither bundles nor credentials, so the daemon refuses to give its
  // tables and the listing fails. The cases between log in as admin and get from the daemon what
  // the bundles would have given.
  const std::vector<Case> cases = {
      {"bundles here: their tables, nothing asked",
       {"--bundles", bundles, "--output", "human", "commands", "hosttest"},
       false,
       0,
       {"echo", "needsPath", "path (string)"},
       {},
       {"the commands of the daemon"}},
      {"no bundles: the daemon's tables",
       {"--bundles", none, "--output", "human", "commands", "hosttest"},
       true,
       0,
       {"echo", "needsPath", "path (string)"},
       {"no plug-in bundles in " + none + ": the commands of the daemon at " + at},
       {}},
      {"no bundles: the daemon's plug-ins by name",
       {"--bundles", none, "commands", "--names"},
       true,
       0,
       {"keelhub_hosttest\n"},
       {},
       {}},
      {"no bundles: a mistyped plug-in from the daemon's names",
       {"--bundles", none, "commands", "hosttst"},
       true,
       1,
       {},
       {"no plug-in named 'hosttst' at " + at + "; did you mean keelhub_hosttest?"},
       {}},
      {"no bundles: a missing key named before sending",
       {"--bundles", none, "keelhub_hosttest", "needsPath"},
       true,
       2,
       {},
       {"keelhub_hosttest needsPath needs path (string) (its table at " + at + "; --no-check sends it anyway)"},
       {}},
      {"no bundles: a refusal explained",
       {"--bundles", none, "keelhub_hosttest", "ecko"},
       true,
       1,
       {},
       {"keelhubctl: unknown command ecko; did you mean echo?"},
       {}},
      {"no bundles: a request the table accepts is sent",
       {"--bundles", none, "--output", "json", "keelhub_hosttest", "echo", "word=hi"},
       true,
       0,
       {"\"word\": \"hi\""},
       {},
       {"needs"}},
      {"no bundles, no credentials: the daemon's refusal",
       {"--bundles", none, "--no-session-cache", "commands"},
       false,
       1,
       {},
       {"gave no command tables"},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // An admin case leaves no session in the cache, so a later case without credentials finds
    // nothing to log in with.
    if (c.as_admin) args.insert(args.begin(), {"--no-session-cache"});
    const DaemonFixture::Result r = c.as_admin ? d.admin(args) : d.ctl(args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    for (const auto& text : c.out) EXPECT_NE(r.out.find(text), std::string::npos) << c.name << ": " << r.out;
    // An empty list checks nothing, so a case names just the texts that matter to it.
    for (const auto& text : c.err) EXPECT_NE(r.err.find(text), std::string::npos) << c.name << ": " << r.err;
    for (const auto& text : c.not_err) EXPECT_EQ(r.err.find(text), std::string::npos) << c.name << ": " << r.err;
  }
  // A wrong password is refused once: the request is not sent after the
  // tables were refused.
  const size_t refused_before = count(d.log(), "for admin: wrong password");
  DaemonFixture::Result wrong = d.ctl({"--no-session-cache", "--user", "admin", "--password", "Wr0ng-Secret-77",
                                       "--bundles", none, "keelhub_hosttest", "echo"});
  EXPECT_EQ(wrong.status, 1) << wrong.err;
  EXPECT_NE(wrong.err.find("user name or password refused"), std::string::npos) << wrong.err;
  EXPECT_EQ(count(d.log(), "for admin: wrong password"), refused_before + 1) << d.log();

  // The daemon down: listing says so, and a request fails once, as sent.
  d.stop();
  DaemonFixture::Result r = d.admin({"--no-session-cache", "--bundles", none, "commands"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("no plug-in bundles in " + none + ", and the daemon at " + at +
                       " gave no command tables: cannot reach keelhubd at " + at),
            std::string::npos)
      << r.err;
  r = d.admin({"--no-session-cache", "--bundles", none, "keelhub_hosttest", "echo"});
  EXPECT_EQ(r.status, 1) << r.err;
  // Two steps need the daemon, fetching the tables and sending the request, and both would fail
  // here; the person must see the message once.
  EXPECT_EQ(count(r.err, "cannot reach keelhubd"), 1u) << r.err;
  // With the bundles here the daemon is not needed for the list.
  r = d.ctl({"--bundles", bundles, "commands", "--names"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("keelhub_hosttest\n"), std::string::npos) << r.out;
}

TEST(KeelhubctlOutput, HumanOnATerminalWithoutColourUnderNoColor) {
  DaemonFixture d;
  d.start();
  // keelhubctl's standard output on a pseudo-terminal, as a person sees it.
  auto on_terminal = [&](bool no_color) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (no_color) setenv("NO_COLOR", "1", 1);
      // Set in the child so that the outcome does not hang on the terminal type the tests happen
      // to run under.
      setenv("TERM", "xterm", 1);
      std::string port = std::to_string(d.https_port), cert = d.path("/var/keelhubd/keelhubd.crt"),
                  pw = d.root + "/pw-admin";
      // No --output is given, so the form is keelhubctl's own choice for a terminal. execl takes a
      // variable argument list, which has to end in a null pointer of type char*, hence the cast.
      execl(KEELHUBCTL_PATH, KEELHUBCTL_PATH, "--port", port.c_str(), "--cert", cert.c_str(), "--user", "admin",
            "--password-file", pw.c_str(), "keelhub_hosttest", "echo", "name=vol1", "sharedSecret=Abc123secretText",
            (char*)nullptr);
      // Reached when execl fails. _exit skips the exit handlers and buffered output copied from
      // the test process, and 127 makes the status check in the parent fail.
      _exit(127);
    }
    std::string out;
    char buf[4096];
    // On Linux, read on the master side fails once the child has closed the terminal, so the loop
    // ends on an error as well as on zero. It drains the output before waitpid; the other way
    // round, a child with much to write could block on a full terminal buffer and never exit.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    return out;
  };
  const std::string coloured = on_terminal(false);
  // This is the terminal sequence for bold. Under NO_COLOR not even the escape character that
  // starts such sequences may appear.
  EXPECT_NE(coloured.find("\033[1m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("vol1"), std::string::npos);
  const std::string plain = on_terminal(true);
  EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
  EXPECT_NE(plain.find("name: vol1"), std::string::npos) << plain;
  EXPECT_NE(plain.find("isAdmin: yes"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("<plist"), std::string::npos);
  // The value is hidden and its length given instead: Abc123secretText has 16 characters. The
  // check for the text itself comes first, as the notice alone would not rule out that the value
  // is printed as well.
  EXPECT_EQ(plain.find("Abc123secretText"), std::string::npos) << plain;
  EXPECT_NE(plain.find("sharedSecret: (16 characters, not shown"), std::string::npos) << plain;
}

TEST(KeelhubctlSettings, TheAdministratorsGroupIsASetting) {
  DaemonFixture d;
  std::ofstream(d.root + "/pw-op") << "op-pass\n";
  // The user is added by a run of keelhubd that ends by itself, before the daemon starts on the
  // same root directory.
  ASSERT_EQ(
      launch_task(KEELHUBD_PATH,
                  {"--root", d.root, "--add-user", "op", "--password-file", d.root + "/pw-op", "--group", "sanops"},
                  nullptr, nullptr),
      0);
  // The setting moves the right from one group to another and does not add to it: op, in sanops,
  // becomes an administrator, and the user admin is one no longer, though its login still works.
  d.start({"--admin-group", "sanops"});
  auto is_admin = [&](const std::string& user, const std::string& pw_file) {
    auto r = d.ctl({"--user", user, "--password-file", pw_file, "keelhub_hosttest", "echo"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto v = plist::parse_xml(r.out);
    // A reply that does not parse counts as "not an administrator" here, so the status check above
    // matters for the case that expects false.
    return v && v->get("isAdmin")->truth();
  };
  EXPECT_TRUE(is_admin("op", d.root + "/pw-op"));
  EXPECT_FALSE(is_admin("admin", d.root + "/pw-admin"));
}

TEST(KeelhubctlSettings, TheOperatorsOwnCertificateIsServedAndAnOpenKeyRefused) {
  DaemonFixture d;
  const std::string crt = d.root + "/own.crt", key = d.root + "/own.key";
  // -nodes leaves the key without a passphrase, so the daemon can load it unattended, and its file
  // mode is then what protects it.
  ASSERT_EQ(launch_task("/usr/bin/openssl",
                        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                         "-subj", "/CN=own", "-keyout", key, "-out", crt},
                        nullptr, nullptr),
            0);
  // Others may read a key with mode 0644, and the daemon must refuse to start with it. The run
  // below is in the foreground, so its exit status 1 comes straight back.
  chmod(key.c_str(), 0644);
  std::string out, err;
  EXPECT_EQ(launch_task(KEELHUBD_PATH,
                        {"--root", d.root, "--foreground", "--bind", "127.0.0.1", "--https-port", "0", "--http-port",
                         "-1", "--certificate", crt, "--key", key},
                        &out, &err),
            1);
  EXPECT_NE(err.find("readable by others"), std::string::npos) << err;
  // Nothing but the mode changes between the refused start and this one, so the mode was the
  // reason for the refusal.
  chmod(key.c_str(), 0600);
  d.start({"--certificate", crt, "--key", key});
  // --cert names the operator's certificate, so the call succeeds just when the daemon serves that
  // one and not one of its own making.
  std::vector<std::string> args = {
      "--port",          std::to_string(d.https_port), "--cert",           crt,   "--user", "admin",
      "--password-file", d.root + "/pw-admin",         "keelhub_hosttest", "echo"};
  EXPECT_EQ(launch_task(KEELHUBCTL_PATH, args, &out, &err), 0) << err;
  // Given a key, the daemon does not make one at its usual place.
  EXPECT_FALSE(fs::exists(d.path("/var/keelhubd/keelhubd.key")));
  // A certificate without its key is a usage error, hence 2 and not the 1 of a refused key.
  EXPECT_EQ(launch_task(KEELHUBD_PATH, {"--certificate", crt}, nullptr, &err), 2);
}

TEST(KeelhubctlSettings, EveryProgramTellsItsVersion) {
  for (const char* program : {KEELHUBD_PATH, KEELHUBCTL_PATH, KZFAIL_PATH}) {
    std::string out;
    EXPECT_EQ(launch_task(program, {"--version"}, &out, nullptr), 0) << program;
    // The whole output is compared, so this text has to change with the version number. The first
    // word is the program's file name without its directory.
    EXPECT_EQ(out, fs::path(program).filename().string() + " (Vorn) 1.4.2\n") << program;
  }
}

TEST(KeelhubctlSettings, ForegroundWithoutLogFileLogsTimedLinesToStandardError) {
  DaemonFixture d;
  d.start();
  // Stopped before the log is read, so that its closing lines are in the file too.
  d.stop();
  // The fixture's daemon logs to a file: every line there is timed.
  const std::string log = d.log();
  ASSERT_FALSE(log.empty());
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The positions fit YYYY-MM-DDTHH:MM:SS.mmmZ and a blank: the first dash at 4, T at 10, Z at
    // 23 and the blank at 24. The length is tested first, so a short line fails without being read
    // past its end.
    EXPECT_TRUE(line.size() > 25 && line[4] == '-' && line[10] == 'T' && line[23] == 'Z' && line[24] == ' ') << line;
  }
  std::string out, err;
  // timeout sends TERM after two seconds, and --preserve-status passes on the daemon's own exit
  // status instead of timeout's 124. The 0 below thus means that the daemon ended properly on
  // TERM.
  int status = launch_task("/usr/bin/timeout",
                           {"--preserve-status", "-s", "TERM", "2", KEELHUBD_PATH, "--root", d.root, "--foreground",
                            "--bind", "127.0.0.1", "--https-port", "0", "--http-port", "0", "--auth", "file"},
                           &out, &err);
  EXPECT_EQ(status, 0) << err;
  // The search starts at the Z that closes the time stamp, which shows a timed line without
  // depending on the time.
  EXPECT_NE(err.find("Z keelhubd: serving"), std::string::npos) << err;
  EXPECT_NE(err.find("Z keelhubd: stopped"), std::string::npos) << err;

  // Under systemd, standard error is the journal (JOURNAL_STREAM names it),
  // which has every line from the system log already: none twice. Another
  // stream named there is not standard error.
  struct Case {
    std::string name, journal_stream;
    bool lines;
  };
  // systemd gives JOURNAL_STREAM as device and inode, joined by a colon. The shell of the script
  // below fills in the stat commands: $E is the file that receives standard error, so the daemon
  // takes it for the journal, while $R is the root directory, a real inode but another one. In
  // 12:x the inode is no number, so the variable must be ignored.
  const std::vector<Case> cases = {
      {"standard error is the journal", "$(stat -L -c %d:%i \"$E\")", false},
      {"the journal is another stream", "$(stat -L -c %d:%i \"$R\")", true},
      {"a stream that does not parse", "12:x", true},
  };
  for (const auto& c : cases) {
    const std::string stderr_file = d.root + "/stderr.txt";
    fs::remove(stderr_file);
    // The file has to exist before the script runs, because stat asks for its inode before the
    // daemon is started. The script appends with >>, which keeps that inode.
    std::ofstream(stderr_file).flush();
    // The daemon until it wrote its run files, which it does after the
    // plug-ins' "loaded" lines; 0 once it got there (how it ends is not
    // what is asked here).
    const std::string script =
        "export JOURNAL_STREAM=" + c.journal_stream +
        "; P=\"$R/var/run/keelhubd_ports.plist\"; rm -f \"$P\"; \"$0\" --root \"$R\" --foreground --bind 127.0.0.1 "
        "--https-port 0 --http-port 0 --auth file 2>>\"$E\" & d=$!; i=0; "
        "while [ ! -f \"$P\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; "
        "[ -f \"$P\" ] || exit 3; kill -TERM $d; wait $d; exit 0";
    // The environment is given by hand: E and R are what the script and the stat commands in the
    // cases refer to, and PATH lets the shell find stat, rm and sleep.
    status = launch_task_with_input_and_environment("/bin/sh", {"-c", script, KEELHUBD_PATH}, "",
                                                    {{"E", stderr_file}, {"R", d.root}, {"PATH", "/usr/bin:/bin"}},
                                                    &out, &err);
    EXPECT_EQ(status, 0) << c.name << ": " << err;
    const std::string lines = slurp(stderr_file);
    // Both sides are truth values: the "loaded" line must be there when lines is true and absent
    // when it is false.
    EXPECT_EQ(lines.find("Z keelhubd: loaded keelhub_hosttest") != std::string::npos, c.lines)
        << c.name << ": " << lines;
  }
}

}  // namespace

namespace {

// keelhubctl on a pseudo-terminal: what it writes there, and its exit
// status; answer is typed once the password prompt shows.
struct OnTerminal {
  // Stays -1 unless the program exits by itself, so an end by a signal cannot be mistaken for an
  // exit status.
  int status = -1;
  std::string screen;
};

OnTerminal on_terminal(const std::vector<std::string>& args, const std::string& answer) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv = {const_cast<char*>(KEELHUBCTL_PATH)};
    // execv wants pointers to non-const characters but does not change them, and the strings in
    // args outlive the call. The null pointer added after the loop marks the end of the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv("NO_COLOR", "1", 1);
    execv(KEELHUBCTL_PATH, argv.data());
    _exit(127);
  }
  OnTerminal t;
  char buf[4096];
  bool typed = false;
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
    t.screen.append(buf, static_cast<size_t>(n));
    // The prompt may arrive in pieces, so the search runs over the whole screen so far and not
    // over the last read. Typing waits until the prompt shows, and the flag keeps the answer from
    // being typed again when more output follows.
    if (!typed && t.screen.find("Password for ") != std::string::npos && t.screen.find(": ") != std::string::npos) {
      const std::string line = answer + "\n";
      // What is written to the master side reaches the program as if typed, and the newline ends
      // the entry. If the terminal echoed it, it would come back through read and land in screen.
      EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      typed = true;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

}  // namespace

TEST(KeelhubctlDefaultsAndPrompt, EnvironmentOverConfigFileAndAPasswordAskedWithoutEcho) {
  DaemonFixture d;
  d.start();
  const std::string config = d.root + "/config";
  fs::create_directories(config + "/keelhubctl");
  // Set in the test process itself, from which the programs it launches inherit it; the config
  // file is then looked for under this test's own directory.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  struct Case {
    std::string name, file, host_variable, user_variable;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the config file's user", "user = admin\n", "", "", 0, ""},
      {"KEELHUB_USER over the config file", "user = admin\n", "", "nosuchuser", 1,
       "keelhubctl: user name or password refused"},
      {"KEELHUB_USER alone", "", "", "admin", 0, ""},
      {"the config file's host", "host = 127.0.0.9\nuser = admin\n", "", "", 1,
       "keelhubctl: cannot reach keelhubd at 127.0.0.9:" + std::to_string(d.https_port)},
      {"KEELHUB_HOST over the config file", "host = 127.0.0.9\nuser = admin\n", "127.0.0.1", "", 0, ""},
      {"a bad config line", "user admin\n", "", "", 2,
       "keelhubctl: " + config + "/keelhubctl/config: line 1: expected host, user, port or http = VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(config + "/keelhubctl/config", std::ios::trunc) << c.file;
    for (const auto& [variable, value] :
         {std::pair{"KEELHUB_HOST", c.host_variable}, std::pair{"KEELHUB_USER", c.user_variable}}) {
      // Empty means "not set" here: the variable is removed, so the value of the previous case
      // does not carry over.
      if (value.empty()) {
        unsetenv(variable);
      } else {
        setenv(variable, value.c_str(), 1);
      }
    }
    std::vector<std::string> args = {"--no-session-cache", "keelhub_hosttest", "echo"};
    // --password-file takes its value as the next word.
    args.insert(args.begin(), {"--password-file", d.root + "/pw-admin"});
    auto r = d.ctl(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The first line is cut to the length of the expected text, because the reason a connection
    // failed follows the address. When nothing is expected the cut is lifted, so any text on the
    // first line fails the case.
    EXPECT_EQ(r.err.substr(0, std::min(r.err.find('\n'), c.err.empty() ? std::string::npos : c.err.size())), c.err);
  }
  // The variables and the file are cleared, so that the calls below get user and host from their
  // own arguments or the defaults.
  unsetenv("KEELHUB_HOST");
  unsetenv("KEELHUB_USER");
  fs::remove(config + "/keelhubctl/config");

  // --user without a password: asked on the terminal, not echoed; a wrong one is refused.
  const std::vector<std::string> args = {"--port",
                                         std::to_string(d.https_port),
                                         "--cert",
                                         d.path("/var/keelhubd/keelhubd.crt"),
                                         "--user",
                                         "admin",
                                         "--no-session-cache",
                                         "keelhub_hosttest",
                                         "echo",
                                         "name=vol1"};
  struct Typed {
    std::string name, password;
    int status;
    std::string shown;
  };
  // The right password shows that what was typed really reached the daemon; the wrong one shows
  // that it was checked there.
  for (const auto& t : std::vector<Typed>{{"the right password", d.admin_password, 0, "name: vol1"},
                                          {"a wrong password", "Wr0ng-Typed-55", 1, "user name or password refused"}}) {
    SCOPED_TRACE(t.name);
    OnTerminal r = on_terminal(args, t.password);
    EXPECT_EQ(r.status, t.status) << r.screen;
    EXPECT_NE(r.screen.find("Password for admin at 127.0.0.1: "), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find(t.shown), std::string::npos) << r.screen;
    // The screen holds whatever the terminal displayed, echo included, so the password must not
    // occur in it, whether it was accepted or refused.
    EXPECT_EQ(r.screen.find(t.password), std::string::npos) << "the password was echoed: " << r.screen;
  }
  // Without a terminal nothing is asked: the daemon is told no password.
  auto script = d.ctl({"--user", "admin", "--no-session-cache", "keelhub_hosttest", "echo"});
  EXPECT_EQ(script.status, 1);
  EXPECT_EQ(script.err.find("Password for"), std::string::npos) << script.err;
}
