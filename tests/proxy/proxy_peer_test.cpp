// get_remote_properties and set_remote_properties against real keelhubd
// peers that serve a stand-in SAN plug-in, and against peers that misbehave,
// each on its own loopback address at port 311 of a private network
// namespace (this computer's own address there is 10.99.0.1).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/CacheVendor.h"
#include "common/ThreadContainer.h"
#include "common/talmo_logging.h"
#include "common/talmo_peer_contacts.h"
#include "common/talmo_proxy.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "platform/text.h"
#include "talmofss/talmofss_computerproperties.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

// Drives the proxy calls, the fan-out, the session refresh and the worker collection, and checks
// each result from several sides: the reply, the session IDs and log left under the caller's root,
// and what the peer itself recorded. Peers are spawned keelhubd processes, a spawned stranger
// program, or a TLS server on a thread of this process; all listen on port 311, so peers alive
// together need different addresses. The fixture gives a test its own root and log and puts the
// process-wide time-outs back afterwards. Sessions and pinned certificates build up within one
// test, so the order of calls inside a test matters.
extern char** environ;
namespace fs = std::filesystem;
using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Peer writes these bytes to the file read by --add-user and the tests pass the same bytes to the
// proxy, so both sides must keep using this one constant. The space and the apostrophe travel
// through the password file and the login alike.
const char kPassword[] = "peer pass'word";

using test_support::read_text;

// The search resumes one character after the start of the last match, so overlapping matches count
// too: "aa" in "aaa" gives 2. The log phrases counted here cannot overlap themselves, so for them
// this is the plain number of occurrences.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A missing key and a member that is not a string both give "", so a test can compare a status
// without first checking a pointer. An empty result for "sessionStatus" therefore reads as "no
// failure reported".
std::string string_of(const Value& v, const char* key) {
  const Value* member = v.get(key);
  return member && member->is_string() ? member->string_or() : std::string();
}

// A fan-out of the SAN plug-in's kind over a fixed list of computers.
struct FanOutList {
  // The lambda copies the list, because it is called by fan_out after this constructor has
  // returned and the caller's vector, often a temporary, may be gone. Only the service, the
  // direction and the list are set; get_local and check keep their defaults, unlike in
  // FanOutTest::how.
  explicit FanOutList(const std::vector<std::string>& computers, bool write = false) {
    how.peer.service = "keelhub_talmofss";
    how.write = write;
    how.list_computers = [computers] { return computers; };
  }
  talmo::FanOut how;
};

// A keelhubd at address:311 with the stand-in plug-in and the user "admin";
// with more addresses, one more keelhubd at each on the same root: one
// computer (one certificate, one session store) with several addresses.
class Peer {
 public:
  // Everything the daemon reads is put under the root before start(): the plug-in bundle, the user
  // and the properties file. The given properties are served as they are, so a test can make a
  // peer list addresses at which it does not listen.
  Peer(std::string address, const Value& properties, std::vector<std::string> more = {}) {
    addresses_.push_back(std::move(address));
    for (std::string& a : more) addresses_.push_back(std::move(a));
    std::string pattern = (fs::temp_directory_path() / "proxy-peer-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, which is why the pattern is a modifiable
    // string and not a literal. The directory is new for each Peer, so two peers in one test share
    // neither users nor sessions.
    root_ = mkdtemp(pattern.data());
    fs::create_directories(root_ + "/usr/share/keelhubd/bundles");
    fs::copy(PEER_BUNDLE_DIR, root_ + "/usr/share/keelhubd/bundles/keelhub_talmofss.bundle",
             fs::copy_options::recursive);
    std::ofstream(root_ + "/pw") << kPassword << "\n";
    std::string err;
    // The same binary is run once just to add the user and must have ended before a daemon is
    // started on this root. Its error text is shown if the exit status is not 0; the constructor
    // goes on even then, as EXPECT does not return.
    EXPECT_EQ(
        launch_task(KEELHUBD_PATH,
                    {"--root", root_, "--add-user", "admin", "--password-file", root_ + "/pw", "--group", "admin"},
                    nullptr, &err),
        0)
        << err;
    plist::write_file(root_ + "/peer_properties.plist", properties, 022);
    // -1 marks a daemon that is not running. The vector gets its full size here because start_at
    // writes pids_[i] by index, with the same index as addresses_.
    pids_.assign(addresses_.size(), -1);
    start();
  }
  ~Peer() {
    stop();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // One after the other: the first makes the certificate the others show.
  void start() {
    for (std::size_t i = 0; i < addresses_.size(); ++i) start_at(i);
  }
  // Returns only once the daemon accepts connections on port 311, so a test may call the proxy
  // straight after construction. An ASSERT that fails in here leaves this function alone: start()
  // still goes on to the next address and the test body still runs.
  void start_at(std::size_t i) {
    const std::string& address = addresses_[i];
    std::vector<std::string> args = {KEELHUBD_PATH, "--root",       root_,        "--foreground", "--bind",
                                     address,       "--https-port", "311",        "--http-port",  "687",
                                     "--auth",      "file",         "--log-file", log_path(i)};
    // posix_spawn wants modifiable char pointers ended by a null. They point into the strings of
    // args, so args must not grow or change between here and the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pids_[i], args[0].c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Polls until the port answers. The sleeps alone allow 400 x 50 ms = 20 s, and the probes add
    // to that; the check after the loop then turns a daemon that never came up into a failure that
    // shows its log.
    for (int n = 0; n < 400 && !is_host_reachable(address, 311, 100); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(is_host_reachable(address, 311, 1000)) << log();
  }
  // May be called again after a stop, since stop_at skips entries already set to -1. The
  // destructor relies on this when a test has stopped one or all of the daemons itself.
  void stop() {
    for (std::size_t i = 0; i < addresses_.size(); ++i) stop_at(i);
  }
  void stop_at(std::size_t i) {
    // This guard matters beyond saving work: kill with a pid of -1 signals every process the
    // caller may signal, and 0 signals the caller's own group, so a daemon that is not running
    // must never get that far.
    if (pids_[i] <= 0) return;
    kill(pids_[i], SIGTERM);
    int status = 0;
    // Waiting for the exit means that the daemon no longer holds port 311 when this returns, so
    // start() can bind the address again and the destructor can delete the root without a daemon
    // still writing to it.
    waitpid(pids_[i], &status, 0);
    pids_[i] = -1;
  }

  // Joins the logs of all the daemons in address order, not in order of time. A count over it thus
  // covers the whole computer, whichever of its addresses was called.
  std::string log() const {
    std::string all;
    for (std::size_t i = 0; i < addresses_.size(); ++i) all += read_text(log_path(i));
    return all;
  }
  // Counts password logins by their log line. Tests compare this number before and after a call to
  // tell a call served by a saved session from one that logged in again.
  int logins() const { return count_of(log(), "opened for admin"); }
  // The plug-in overwrites this file with each request, so only the latest one is seen, whichever
  // address it came through. Without any request the result is an empty Value, on which a lookup
  // by key finds nothing to compare.
  Value last_request() const { return plist::read_file(root_ + "/last_request.plist").value_or(Value()); }
  std::string path(const std::string& absolute) const { return root_ + absolute; }

 private:
  // The daemons of one Peer share a root, so the address in the name keeps their logs apart.
  std::string log_path(std::size_t i) const { return root_ + "/keelhubd-" + addresses_[i] + ".log"; }

  std::vector<std::string> addresses_;
  std::string root_;
  std::vector<pid_t> pids_;
};

class ProxyPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, yet TearDown still runs, so TearDown must
    // not depend on anything set up below this line. FanOutTest inherits the same condition.
    if (!std::getenv("VORN_PRIVATE_NET")) GTEST_SKIP() << "needs the private network namespace (root)";
    fs::create_directories(root_.path() + "/var/keelhubd");
    // Opening the stream is enough to create the file; nothing is written to it. Many tests look
    // up phrases with log(), so they depend on logging being on and going to the file under this
    // test's root.
    std::ofstream switch_file(root_.path() + "/var/keelhubd/enable_vorn_logging");
    talmo::logging::reset_for_tests();
    platform::set_log_file(root_.path() + "/log");
    // The cache is shared by the whole process, so entries that one test puts there would
    // otherwise answer calls in the next.
    CacheVendor::discoveredVornSystemsCache()->clear();
  }
  void TearDown() override {
    platform::set_log_file("");
    // These settings belong to the process, not to the fixture. Tests shorten them to 1.5 s or 3
    // s, and without this reset the tests after them would run with the short limits and could
    // time out against a healthy but slow peer.
    talmo::set_peer_session_timeouts(std::chrono::seconds(15), std::chrono::seconds(300));
    keelhub::set_peer_call_timeout(std::chrono::seconds(30));
  }
  std::string log() const { return read_text(root_.path() + "/log"); }

  // The caller's side: saved sessions, pinned certificates and the proxy's log live here. A Peer
  // has a separate root, so removing files here does not touch what the peer knows.
  TempRoot root_;
};

// Lists two addresses even when a test starts a daemon only at the first. The second is then a
// claim that nobody answers for, unless the Peer was given it as an extra address.
Value two_address_properties() {
  return Dictionary{{"computerName", "peer"},
                    {"hostIPs", Array{Dictionary{{"ipAddress", "127.0.0.2"}}, Dictionary{{"ipAddress", "127.0.0.3"}}}}};
}

TEST_F(ProxyPeerTest, PasswordReadSavesTheSessionForAllAddressesWhichThenServesAloneUntilAWrongPasswordRevokesIt) {
  Peer peer("127.0.0.2", two_address_properties(), {"127.0.0.3"});
  // The session goes in and out through the same variable: empty on entry, it holds the ID that
  // the peer granted after a login. Later calls pass a copy, so that this one stays as the
  // reference value.
  std::optional<std::string> session;
  Value reply;
  EXPECT_EQ(
      get_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), true, &session, &reply, false),
      std::nullopt);
  EXPECT_EQ(reply.get("type")->string_or(), "Tarn");
  EXPECT_EQ(reply.get("ipAddress")->string_or(), "127.0.0.2");
  EXPECT_EQ(reply.get("userName")->string_or(), "admin");
  EXPECT_EQ(reply.get("password"), nullptr);
  EXPECT_TRUE(reply.get("shouldSaveToKeychain")->truth());
  ASSERT_NE(reply.get("properties"), nullptr) << reply.describe();
  EXPECT_EQ(*reply.get("properties"), two_address_properties());
  EXPECT_EQ(reply.get("sessionStatus"), nullptr);
  // Compares the whole request and not single keys, so a user name, password or session ID that
  // slipped into what the plug-in receives would fail here.
  EXPECT_EQ(peer.last_request(),
            Value(Dictionary{{"command", "getLocalProperties"}, {"remoteAddress", talmo::first_host_address()}}));
  // rfind with position 0 can match only at the start of the string, so this is a prefix test:
  // "nobody@tok" gives 0, a user session gives npos. The same idiom checks status texts below,
  // where more text may follow the code word.
  ASSERT_TRUE(session && session->rfind("nobody", 0) != 0);
  EXPECT_EQ(restore_session_id("127.0.0.2", 0), session);
  EXPECT_EQ(restore_session_id("127.0.0.3", 0), session);
  EXPECT_EQ(peer.logins(), 1);

  // Only the saved session: no new login, nothing written again.
  std::optional<std::string> saved = restore_session_id("127.0.0.2", 0);
  // An empty user name and no password leave the session as the only credential. The unchanged
  // login count then shows that the peer accepted the ID itself.
  Value second;
  EXPECT_EQ(get_remote_properties("127.0.0.2", std::string(""), std::nullopt, false, &saved, &second, false),
            std::nullopt);
  EXPECT_EQ(*second.get("properties"), two_address_properties()) << second.describe();
  EXPECT_EQ(second.get("userName"), nullptr);
  EXPECT_EQ(saved, session);
  EXPECT_EQ(peer.logins(), 1);
  EXPECT_NE(log().find("no need to save session IDs"), std::string::npos);

  // A wrong password is refused even with a live session beside it, and the
  // saved session goes, here and on the peer.
  std::optional<std::string> with_wrong = session;
  Value refused;
  EXPECT_EQ(get_remote_properties("127.0.0.2", std::string("admin"), std::string("wrong"), true, &with_wrong, &refused,
                                  false),
            std::nullopt);
  EXPECT_EQ(refused.get("userName"), nullptr);
  EXPECT_EQ(refused.get("password"), nullptr);
  EXPECT_EQ(refused.get("properties"), nullptr);
  EXPECT_EQ(refused.get("sessionStatus")->string_or().rfind("AUTHENTICATION_FAILED", 0), 0u) << refused.describe();
  EXPECT_EQ(with_wrong, std::nullopt);
  EXPECT_EQ(restore_session_id("127.0.0.2", 0), std::nullopt);
  // This copy was taken before the revocation, so sending it asks the peer directly: a refusal
  // shows that the ID is dead there too, and not merely deleted from the caller's files.
  std::optional<std::string> old = session;
  Value after;
  get_remote_properties("127.0.0.2", std::string(""), std::nullopt, false, &old, &after, false);
  EXPECT_EQ(after.get("sessionStatus")->string_or().rfind("AUTHENTICATION_FAILED", 0), 0u) << after.describe();

  // Another login replaces the stale ID still saved for the other address.
  std::optional<std::string> fresh;
  Value again;
  get_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), false, &fresh, &again, false);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, session);
  EXPECT_EQ(restore_session_id("127.0.0.2", 0), fresh);
  EXPECT_EQ(restore_session_id("127.0.0.3", 0), fresh);

  const std::string text = log();
  // Only the first 18 characters are searched for, so an ID that was logged cut short to that
  // length or longer would be found as well as a complete one.
  for (const auto& id : {*session, *fresh}) EXPECT_EQ(text.find(id.substr(0, 18)), std::string::npos) << text;
}

TEST_F(ProxyPeerTest, WritesSendTheirPropertiesOrAnEmptyDictionaryAndTakeThePeersStatus) {
  Peer peer("127.0.0.2", two_address_properties());
  const Value properties = Dictionary{{"failoverPriority", 2}};
  // The second case sends a string where a dictionary is expected; the peer must see an empty
  // dictionary instead. As the plug-in echoes what it was sent, the request it kept and the reply
  // must both equal the expected value.
  struct Case {
    Value sent;
    Value expected;
  } cases[] = {{properties, properties}, {Value("not a dictionary"), Value(Dictionary{})}};
  for (const Case& c : cases) {
    std::optional<std::string> session;
    Value reply;
    EXPECT_EQ(set_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), false, &session, c.sent,
                                    &reply),
              std::nullopt);
    const Value request = peer.last_request();
    EXPECT_EQ(request.get("command")->string_or(), "setLocalProperties");
    EXPECT_EQ(*request.get("properties"), c.expected);
    // The fallback of -1 keeps a missing status, or one that is no number, from passing as the
    // success value 0.
    EXPECT_EQ(reply.get("status")->int_or(-1), 0) << reply.describe();
    EXPECT_EQ(*reply.get("properties"), c.expected);
  }
  // Writes keep no session for the peer's addresses.
  EXPECT_EQ(restore_session_id("127.0.0.3", 0), std::nullopt);
}

TEST_F(ProxyPeerTest, UnreachableLocalAndRegistryAnswersNeedNoPeer) {
  std::optional<std::string> none;
  Value unreachable;
  // Nothing listens at this address. The user name stays in the reply here, whereas the refused
  // login in the test above comes back without one.
  EXPECT_EQ(
      get_remote_properties("127.0.0.9", std::string("admin"), std::string("pw"), false, &none, &unreachable, false),
      std::nullopt);
  EXPECT_EQ(unreachable.get("sessionStatus")->string_or(), "UNREACHABLE_HOST");
  EXPECT_EQ(unreachable.get("userName")->string_or(), "admin");

  // This computer's own address: the local handler (set_local_properties),
  // no network.
  const std::string self = talmo::first_host_address();
  Value local;
  EXPECT_EQ(
      set_remote_properties(self, std::string("admin"), std::string("pw"), true, &none, Value(Dictionary{}), &local),
      std::nullopt);
  EXPECT_EQ(local.get("status")->int_or(-1), 0) << local.describe();
  EXPECT_EQ(local.get("ipAddress")->string_or(), self);
  EXPECT_EQ(local.get("password"), nullptr);
  // The reply alone could have come over the network, so the log decides: the line for the local
  // handler must be there and no line about connecting.
  EXPECT_NE(log().find("set_remote_properties: Calling set_local_properties for " + self), std::string::npos);
  EXPECT_EQ(log().find("set_remote_properties: Connecting"), std::string::npos);

  const Value cached = Dictionary{{"computerName", "from discovery"}};
  // The advertised ServiceName contains "tok", the same text as after the @ in the session IDs
  // below. No peer listens at this address, so properties in a reply can only have come from this
  // cache.
  CacheVendor::discoveredVornSystemsCache()->setArray(
      Array{Dictionary{{"ServiceName", "S:47:tok:1:"}, {"IPv4Address", "127.0.0.7"}, {"properties", cached}}});
  // The cached entry answers only when both conditions hold: an ID that starts with "nobody" and
  // use_registry set. Drop either one and the call goes to the network, where it ends as
  // UNREACHABLE_HOST.
  struct Case {
    std::optional<std::string> session;
    bool use_registry;
    bool from_registry;
  } cases[] = {{"nobody@tok", true, true}, {"nobody@tok", false, false}, {"user-session-id-12345678", true, false}};
  for (const Case& c : cases) {
    std::optional<std::string> session = c.session;
    Value reply;
    get_remote_properties("127.0.0.7", std::string(""), std::nullopt, false, &session, &reply, c.use_registry);
    if (c.from_registry) {
      EXPECT_EQ(*reply.get("properties"), cached);
      EXPECT_EQ(reply.get("sessionStatus"), nullptr);
    } else {
      EXPECT_EQ(reply.get("properties"), nullptr);
      EXPECT_EQ(reply.get("sessionStatus")->string_or(), "UNREACHABLE_HOST");
    }
  }
  // An unprivileged ID is never saved nor revoked.
  EXPECT_EQ(restore_session_id("127.0.0.7", 0), std::nullopt);
}

// A TLS server on address:311 with the certificate of a real peer, answering
// every request in its own bad way.
class BadPeer {
 public:
  // The kinds fail one step later each: NoTls accepts the connection but not the handshake, Silent
  // reads the request and says nothing, Garbage answers with bytes that are not HTTP, and Huge
  // sends a valid header followed by a body of 100 MiB.
  enum class Kind { NoTls, Silent, Garbage, Huge };

  // The certificate and key files must exist already, so a Peer has to be started first. The
  // socket is listening before the constructor returns, so a client may connect at once and wait
  // in the queue until the thread accepts it.
  BadPeer(const std::string& address, Kind kind, const std::string& cert, const std::string& key) : kind_(kind) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    // SOCK_CLOEXEC keeps this socket out of daemons spawned while it is open; a child that
    // inherited it would keep the port occupied after the destructor closed it.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(311);
    inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    listen(listener_, 16);
    // Started last, because serve() uses the listener and the TLS context from its first moment.
    thread_ = std::thread([this] { serve(); });
  }
  // The order is fixed: raise the flag, join, and only then close the listener and free the
  // context, both of which the thread uses until it ends. The waits in the thread are cut into
  // slices of at most 50 ms, so that it sees the flag soon.
  ~BadPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }

 private:
  // Returns false only once stop_ is set. A time-out or an interrupted poll just leads to another
  // round, so the caller can treat false as the order to end.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  // Serves one connection at a time. For NoTls and Silent, answer() does not return before the
  // destructor runs, so a second connection is left in the queue and gets no answer either.
  void serve() {
    while (wait_readable(listener_)) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      close(fd);
    }
  }

  // The silent kinds hold the connection open until the destructor runs. Closing it earlier would
  // show the client an end of stream, and the case would no longer exercise its time-out.
  void answer(int fd) {
    if (kind_ == Kind::NoTls) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate or breaks off the handshake skips the whole block, and
    // the SSL object is still freed below.
    if (SSL_accept(ssl) == 1) {
      char buffer[4096];
      SSL_read(ssl, buffer, sizeof buffer);  // the request
      if (kind_ == Kind::Silent) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (kind_ == Kind::Garbage) {
        const char junk[] = "\x16\x03\x01 this is not HTTP at all\r\n\r\n";
        // The -1 leaves out the terminating zero byte of the array, which is not part of the junk.
        SSL_write(ssl, junk, sizeof junk - 1);
      } else {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: 104857600\r\n\r\n";
        SSL_write(ssl, head.data(), static_cast<int>(head.size()));
        // Each chunk is 1 << 20 = 1048576 bytes, and 100 of them make exactly the 104857600
        // announced in the header. The body is thus complete if the client reads it all, so a
        // BAD_REPLY cannot be blamed on a short body.
        const std::string chunk(1 << 20, '<');
        for (int i = 0; i < 100 && !stop_; ++i) {
          // A failed write means that the client has gone; stopping here returns the thread to
          // serve() without pushing the remaining chunks.
          if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) break;
        }
      }
    }
    SSL_free(ssl);
  }

  Kind kind_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  // Written by the thread that destroys the object and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ProxyPeerTest, MisbehavingPeersEachGiveTheirOwnSessionStatusWithinTheTimeOut) {
  Peer real("127.0.0.2", two_address_properties());  // lends its certificate
  const std::string cert = real.path("/var/keelhubd/keelhubd.crt");
  const std::string key = real.path("/var/keelhubd/keelhubd.key");
  // Both limits drop to 1.5 s, so the two silent kinds end quickly. The bound of 10 s checked
  // below leaves room for a slow machine and still lies under the usual 15 s.
  talmo::set_peer_session_timeouts(std::chrono::milliseconds(1500), std::chrono::milliseconds(1500));
  struct Case {
    const char* address;
    BadPeer::Kind kind;
    const char* status;
  } cases[] = {{"127.0.0.4", BadPeer::Kind::NoTls, "TIMED_OUT"},
               {"127.0.0.5", BadPeer::Kind::Silent, "TIMED_OUT"},
               {"127.0.0.6", BadPeer::Kind::Garbage, "BAD_REPLY"},
               {"127.0.0.8", BadPeer::Kind::Huge, "BAD_REPLY"}};
  std::vector<std::string> statuses;
  for (const Case& c : cases) {
    // Lives for one round of the loop, so its thread and port are gone before the next kind
    // starts.
    BadPeer bad(c.address, c.kind, cert, key);
    std::optional<std::string> session;
    Value reply;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(
        get_remote_properties(c.address, std::string("admin"), std::string(kPassword), false, &session, &reply, false),
        std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string status = reply.get("sessionStatus") ? reply.get("sessionStatus")->string_or() : "";
    EXPECT_EQ(status.rfind(c.status, 0), 0u) << c.address << ": " << reply.describe();
    EXPECT_LT(took, std::chrono::seconds(10)) << c.address;
    EXPECT_EQ(reply.get("properties"), nullptr);
    EXPECT_EQ(restore_session_id(c.address, 0), std::nullopt);
    statuses.push_back(status);
  }
  // Each failure says which: no two texts alike.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(std::unique(statuses.begin(), statuses.end()), statuses.end());

  // A changed certificate: refused before the password is sent.
  std::optional<std::string> session;
  // This successful call makes the caller remember the peer's present certificate. Without it the
  // new certificate below would be a first meeting and not a mismatch.
  Value first;
  get_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), false, &session, &first, false);
  ASSERT_NE(first.get("properties"), nullptr) << first.describe();
  // The daemon must be down while its files are removed, and both go, so that start() comes up
  // with a new pair at the same address. The user and the properties stay, which leaves the
  // certificate as the difference the caller meets.
  real.stop();
  fs::remove(cert);
  fs::remove(key);
  real.start();
  const int logins = real.logins();
  std::optional<std::string> none;
  Value changed;
  get_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), false, &none, &changed, false);
  EXPECT_EQ(changed.get("sessionStatus")->string_or().rfind("CERTIFICATE_MISMATCH", 0), 0u) << changed.describe();
  EXPECT_EQ(changed.get("properties"), nullptr);
  EXPECT_EQ(real.logins(), logins);
}

// Every call to a peer records whether its daemon answered: with a reply or
// a refusal it did; unreachable, silent or cut off it did not.
TEST_F(ProxyPeerTest, EachCallRecordsWhetherThePeersDaemonAnswered) {
  Peer real("127.0.0.2", two_address_properties());
  const std::string cert = real.path("/var/keelhubd/keelhubd.crt");
  const std::string key = real.path("/var/keelhubd/keelhubd.key");
  BadPeer silent("127.0.0.5", BadPeer::Kind::Silent, cert, key);
  talmo::set_peer_session_timeouts(std::chrono::milliseconds(1500), std::chrono::milliseconds(1500));
  // Contacts are kept for the whole process, and earlier tests call the same addresses, so old
  // entries are dropped first.
  talmo::contacts::clear();
  auto seconds_now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // The wrong password counts as an answer, since a refusal proves that the daemon is alive. The
  // unreachable address and the peer that never replies count as silence. Their order matters too:
  // both answers come before both silences.
  struct Case {
    const char* address;
    const char* password;
    bool answered;
  } cases[] = {{"127.0.0.2", kPassword, true},
               {"127.0.0.2", "wrong", true},
               {"127.0.0.9", kPassword, false},
               {"127.0.0.5", kPassword, false}};
  for (const Case& c : cases) {
    const double before = seconds_now();
    std::optional<std::string> session;
    Value reply;
    get_remote_properties(c.address, std::string("admin"), std::string(c.password), false, &session, &reply, false);
    const talmo::contacts::Contact contact = talmo::contacts::contact_of({c.address});
    // The time must not lie before this round's start. That matters for the second call to the
    // first address, where the entry from the round before would otherwise satisfy the check.
    const std::optional<double>& noted = c.answered ? contact.last_answer : contact.last_silence;
    ASSERT_TRUE(noted) << c.address << " " << c.password << ": " << reply.describe();
    EXPECT_GE(*noted, before) << c.address << " " << c.password;
  }
  // The latest over a computer's addresses; one never called has nothing.
  const talmo::contacts::Contact both = talmo::contacts::contact_of({"127.0.0.9", "127.0.0.2"});
  ASSERT_TRUE(both.last_answer && both.last_silence);
  EXPECT_LT(*both.last_answer, *both.last_silence);
  const talmo::contacts::Contact never = talmo::contacts::contact_of({"127.0.0.77"});
  EXPECT_FALSE(never.last_answer || never.last_silence);
}

// The fan-out over a list of computers. In this namespace every loopback
// address designates this computer, so one entry matches every computer.
class FanOutTest : public ProxyPeerTest {
 protected:
  // get_local stands in for the handler of this computer, and check copies what it receives into
  // the fixture so that a test can compare it with the reply. The lambda holds this, so the
  // returned FanOut must not outlive the fixture.
  talmo::FanOut how(bool write, const std::vector<std::string>& computers) {
    talmo::FanOut f;
    f.peer.service = "keelhub_talmofss";
    f.peer.get_local = [](const std::string&, Value* reply) {
      *reply = Dictionary{{"properties", Dictionary{{"computerName", "self"}}}};
      return talmo::ProxyError();
    };
    f.write = write;
    f.list_computers = [computers] { return computers; };
    f.check = [this](Array& results, const std::vector<std::string>& local) {
      checked_ = results;
      local_ = local;
    };
    return f;
  }
  // Requires a reply with a "computers" array; anything else would dereference a null pointer. It
  // returns a copy, so the results stay valid when the same reply is filled again by the next
  // fan-out.
  static Array computers_of(const Value& reply) { return *reply.get("computers")->array_if(); }
  static Value only_entry(Dictionary entry) { return Array{Value(std::move(entry))}; }

  Array checked_;
  std::vector<std::string> local_;
};

TEST_F(FanOutTest, ReadsEveryComputerOnceWithTheBestCredentialsAndKeepsTheirContexts) {
  Peer peer("127.0.0.2", two_address_properties(), {"127.0.0.3"});
  const std::vector<std::string> list = {"127.0.0.2", "127.0.0.3", "127.0.0.9"};

  // No entries, nothing saved or advertised: the short form for all.
  Value reply;
  EXPECT_EQ(talmo::fan_out(how(false, list), nullptr, &reply), std::nullopt);
  for (const Value& c : computers_of(reply)) {
    // Comparing the whole entry shows that it has neither properties nor a sessionStatus: a
    // computer without credentials is listed, not reported as failed.
    EXPECT_EQ(c, Value(Dictionary{{"ipAddress", c.get("ipAddress")->string_or()}, {"type", "Tarn"}}));
  }
  EXPECT_EQ(computers_of(reply).size(), 3u);
  EXPECT_EQ(peer.logins(), 0);

  // A user name wins over a session ID beside it; the granted session is
  // kept for both addresses of the peer, the second one proven by its
  // certificate though the fan-out did not list it.
  const Value context = Dictionary{{"row", 7}};
  // Carries a user name and an unusable session ID together. If the ID were preferred, the peer
  // would refuse it and the properties expected below would be missing.
  const Value entries = only_entry(Dictionary{{"ipAddress", "127.0.0.2"},
                                              {"userName", "admin"},
                                              {"password", kPassword},
                                              {"sessionID", "not-a-session-of-that-peer-at-all"},
                                              {"shouldSaveToKeychain", "YES"},
                                              {"clientContext", context}});
  EXPECT_EQ(talmo::fan_out(how(false, {"127.0.0.2", "127.0.0.9"}), &entries, &reply), std::nullopt);
  Array results = computers_of(reply);
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(*results[0].get("properties"), two_address_properties()) << results[0].describe();
  EXPECT_TRUE(results[0].get("shouldSaveToKeychain")->truth());
  // The context also appears on the address where nothing listens: the single entry matches both
  // computers here, and a failed call keeps its context too.
  for (const Value& r : results) EXPECT_EQ(*r.get("clientContext"), context) << r.describe();
  const std::optional<std::string> session = restore_session_id("127.0.0.2", 0);
  ASSERT_TRUE(session);
  EXPECT_NE(*session, "not-a-session-of-that-peer-at-all");
  EXPECT_EQ(restore_session_id("127.0.0.3", 0), session);
  EXPECT_EQ(checked_, results);
  EXPECT_EQ(local_, get_host_ips());

  // Now that both addresses are known as one computer, the second is not
  // contacted; the saved session serves without an entry.
  EXPECT_EQ(talmo::fan_out(how(false, list), nullptr, &reply), std::nullopt);
  results = computers_of(reply);
  // Computers without credentials come first, in the short form.
  ASSERT_EQ(results.size(), 2u) << reply.describe();
  EXPECT_EQ(results[0], Value(Dictionary{{"ipAddress", "127.0.0.9"}, {"type", "Tarn"}}));
  EXPECT_EQ(results[1].get("ipAddress")->string_or(), "127.0.0.2");
  EXPECT_EQ(*results[1].get("properties"), two_address_properties());
  EXPECT_NE(log().find("We have already contacted 127.0.0.2 which we believe is an alternate NIC of 127.0.0.3"),
            std::string::npos);
  // Three fan-outs made one login in total: the first had no credentials and the last used the
  // saved session.
  EXPECT_EQ(peer.logins(), 1);
  EXPECT_EQ(log().find(session->substr(0, 18)), std::string::npos);
}

TEST_F(FanOutTest, WritesSendEmptyPropertiesWhenTheEntryHasNoneAndNeverSaveUnprivilegedSessions) {
  Peer peer("127.0.0.2", two_address_properties());
  Value reply;
  const Value no_properties =
      only_entry(Dictionary{{"ipAddress", "127.0.0.2"}, {"userName", "admin"}, {"password", kPassword}});
  EXPECT_EQ(talmo::fan_out(how(true, {"127.0.0.2"}), &no_properties, &reply), std::nullopt);
  EXPECT_EQ(*peer.last_request().get("properties"), Value(Dictionary{}));
  EXPECT_EQ(computers_of(reply).at(0).get("status")->int_or(-1), 0) << reply.describe();
  EXPECT_NE(log().find("ERROR: set_computers_properties: No properties to send to 127.0.0.2"), std::string::npos);
  ASSERT_TRUE(restore_session_id("127.0.0.2", 0));  // a user session the write was granted

  // Clears the session saved by the write above. Otherwise the ID found afterwards could be the
  // old one, and the check that the unprivileged run saved nothing would have no meaning.
  std::filesystem::remove_all(root_.path() + "/var/keelhubd/proxied_sessions");
  const Value unprivileged = only_entry(Dictionary{{"ipAddress", "127.0.0.2"},
                                                   {"sessionID", "nobody@sometoken"},
                                                   {"properties", Dictionary{{"failoverPriority", 1}}}});
  EXPECT_EQ(talmo::fan_out(how(true, {"127.0.0.2"}), &unprivileged, &reply), std::nullopt);
  EXPECT_EQ(restore_session_id("127.0.0.2", 0), std::nullopt);
  EXPECT_EQ(computers_of(reply).size(), 1u);
}

// The refresh sends the empty request under each saved session: a live one
// gets the host's "UNEXPECTED_COMMAND", anything else counts as abnormal.
TEST_F(ProxyPeerTest, TheRefreshTouchesEverySavedSessionAndTellsLiveOnesFromDeadOnes) {
  Peer peer("127.0.0.2", two_address_properties(), {"127.0.0.3"});
  std::optional<std::string> session;
  Value reply;
  get_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), false, &session, &reply, false);
  ASSERT_TRUE(session);
  // Plants an ID under an address whose daemon did not issue it, which gives the refresh a dead
  // session on a live peer.
  ASSERT_TRUE(save_session_id_multiple({"127.0.0.4"}, "a-session-the-peer-never-granted", 0));
  Peer other("127.0.0.4", two_address_properties());
  const std::string saved = root_.path() + "/var/keelhubd/proxied_sessions/127.0.0.2";
  // Moves the file's time back by an hour, so that a touch shows clearly even where the file
  // system keeps coarse times. The value is read back afterwards, because the stored time may be
  // rounded.
  std::filesystem::last_write_time(saved, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = std::filesystem::last_write_time(saved);
  // Index 1 is the second address. Its session file stays in place, so the refresh still has an
  // entry for an address that no longer answers.
  peer.stop_at(1);

  threadedRefreshProxyClients();

  EXPECT_GT(std::filesystem::last_write_time(saved), before);
  const std::string text = log();
  // 127.0.0.3 does not answer: the peer is reached at its other address.
  EXPECT_NE(text.find("threadedRefreshProxyClients: Using reachable NIC 127.0.0.2 for 127.0.0.3"), std::string::npos)
      << text;
  // Two session files lead to this one address: its own, and that of the stopped address, which is
  // redirected here. Hence two normal replies from a single daemon.
  EXPECT_EQ(count_of(text, "threadedRefreshProxyClients: Got normal reply from 127.0.0.2:311"), 2);
  EXPECT_NE(text.find("threadedRefreshProxyClients: Got abnormal reply from 127.0.0.4:311"), std::string::npos);
  EXPECT_EQ(text.find(session->substr(0, 18)), std::string::npos);
  EXPECT_EQ(text.find("a-session-the-peer"), std::string::npos);
  EXPECT_EQ(peer.logins(), 1);
}

// A stranger at address:311 (tests/proxy/rogue_peer.cpp): its own
// certificate, session IDs of its own for every password login, the given
// properties for every read, every request's headers recorded.
class RoguePeer {
 public:
  // Waits for the ready file before it returns, for up to 200 x 20 ms = 4 s of sleeping, so that a
  // test can call the address at once. With silent set, the program gets a flag that makes it
  // leave calls unanswered.
  RoguePeer(const std::string& address, const Value& properties, bool silent = false) {
    std::string pattern = (fs::temp_directory_path() / "rogue-peer-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    plist::write_file(dir_ + "/properties.plist", properties, 022);
    std::vector<std::string> args = {ROGUE_PEER_PATH, "--bind",         address,
                                     "--record",      dir_ + "/record", "--ready",
                                     dir_ + "/ready", "--properties",   dir_ + "/properties.plist"};
    // Must come before the pointers are collected: adding an element can move the strings of the
    // vector and leave earlier pointers dangling.
    if (silent) args.emplace_back("--silent");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, args[0].c_str(), nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 200 && !fs::exists(dir_ + "/ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(dir_ + "/ready"));
  }
  ~RoguePeer() {
    // SIGKILL leaves the program no chance to tidy up, which is fine as everything it wrote lies
    // in the directory removed below. The wait comes first, so nothing is written there during the
    // removal.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Every header line it received.
  std::string record() const { return read_text(dir_ + "/record"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Takes the strings unchecked, so a test can list addresses of another computer or text that is no
// address at all.
Value claims(const std::vector<std::string>& addresses) {
  Array ips;
  for (const auto& a : addresses) ips.emplace_back(Dictionary{{"ipAddress", a}});
  return Dictionary{{"computerName", "stranger"}, {"hostIPs", Value(std::move(ips))}};
}

// A stranger that lists the real computer's address as its own gets none of
// its session, however it is read, and the real computer's saved session
// stays as it was and keeps serving.
TEST_F(ProxyPeerTest, AStrangerClaimingAComputersAddressNeverGetsNorReplacesItsSession) {
  Peer real("127.0.0.2", two_address_properties());
  std::optional<std::string> session;
  Value reply;
  get_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), false, &session, &reply, false);
  ASSERT_TRUE(session);
  ASSERT_EQ(restore_session_id("127.0.0.2", 0), session);
  // Lists the real computer's address beside its own, which is the claim that the whole test is
  // about. Its own certificate differs from that of the real computer.
  RoguePeer rogue("127.0.0.5", claims({"127.0.0.5", "127.0.0.2"}));

  struct Case {
    const char* what;
    std::optional<std::string> user, password, session;
  } cases[] = {
      {"discovery's read with the advertised ID", std::nullopt, std::nullopt, "nobody@advertisedtoken"},
      {"a read with a session ID the caller holds", std::nullopt, std::nullopt, "a-session-of-the-caller-0123456789"},
      {"a login given for the stranger's own address", "admin", "typed for the stranger", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> id = c.session;
    Value answer;
    EXPECT_EQ(get_remote_properties("127.0.0.5", c.user, c.password, false, &id, &answer, false), std::nullopt);
    ASSERT_NE(answer.get("properties"), nullptr) << answer.describe();
    EXPECT_EQ(restore_session_id("127.0.0.2", 0), session);
    // Allows the stranger to have a session of its own or none; it only must not be the real
    // computer's.
    EXPECT_NE(restore_session_id("127.0.0.5", 0), session);

    // What the console's next poll sends where.
    FanOutList poll({"127.0.0.2", "127.0.0.5"});
    Value all;
    EXPECT_EQ(talmo::fan_out(poll.how, nullptr, &all), std::nullopt);
    EXPECT_EQ(restore_session_id("127.0.0.2", 0), session);
    EXPECT_EQ(rogue.record().find(*session), std::string::npos) << rogue.record();
  }
  // The real computer's session still serves.
  std::optional<std::string> saved = restore_session_id("127.0.0.2", 0);
  Value again;
  get_remote_properties("127.0.0.2", std::string(""), std::nullopt, false, &saved, &again, false);
  EXPECT_NE(again.get("properties"), nullptr) << again.describe();
  EXPECT_EQ(saved, session);
  // Nor did the administrator's password for the real computer reach it.
  EXPECT_EQ(rogue.record().find(platform::base64_encode(std::string("admin:") + kPassword)), std::string::npos);
  // The counterpart to the check above: the login meant for the stranger is found in the same
  // encoded form, which shows that the search would have noticed the other password too.
  EXPECT_NE(rogue.record().find(platform::base64_encode("admin:typed for the stranger")), std::string::npos)
      << rogue.record();
}

// A fan-out tells one computer's addresses apart from another's by the
// session files it reads once, and still sends each address only the session
// saved for that address: the stranger beside a computer with two addresses
// gets its own, never the computer's, and no file changes.
TEST_F(ProxyPeerTest, AFanOutSendsEachAddressOnlyTheSessionSavedForIt) {
  Peer real("127.0.0.2", two_address_properties(), {"127.0.0.3"});
  std::optional<std::string> session;
  Value reply;
  get_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), false, &session, &reply, false);
  ASSERT_TRUE(session) << reply.describe();
  ASSERT_EQ(restore_session_id("127.0.0.3", 0), session);
  RoguePeer rogue("127.0.0.4", claims({"127.0.0.4", "127.0.0.2", "127.0.0.3"}));
  const std::string strangers = "a-session-the-stranger-granted-0123456789";
  // Saved directly for the stranger's address, so the fan-out has an ID to send there and the
  // record can show which one arrived.
  ASSERT_TRUE(save_session_id_multiple({"127.0.0.4"}, strangers, 0));

  // Runs the list with the stranger last and then first, so the outcome cannot hang on which
  // address is met first.
  for (const std::vector<std::string>& order : std::vector<std::vector<std::string>>{
           {"127.0.0.2", "127.0.0.3", "127.0.0.4"}, {"127.0.0.4", "127.0.0.3", "127.0.0.2"}}) {
    SCOPED_TRACE(order.front());
    FanOutList poll(order);
    Value all;
    EXPECT_EQ(talmo::fan_out(poll.how, nullptr, &all), std::nullopt);
    const Array* computers = all.get_array("computers");
    ASSERT_TRUE(computers);
    // One call per computer: its second address is known by the session
    // files as the same computer.
    EXPECT_EQ(computers->size(), 2u) << all.describe();
    for (const Value& c : *computers) EXPECT_NE(c.get("properties"), nullptr) << c.describe();
    EXPECT_EQ(restore_session_id("127.0.0.2", 0), session);
    EXPECT_EQ(restore_session_id("127.0.0.3", 0), session);
    EXPECT_EQ(restore_session_id("127.0.0.4", 0), strangers);
  }
  EXPECT_EQ(rogue.record().find(*session), std::string::npos) << rogue.record();
  EXPECT_NE(rogue.record().find(strangers), std::string::npos) << rogue.record();
  EXPECT_EQ(real.logins(), 1);
}

// A refusal revokes the session kept for the address only when that is the
// session refused: a caller's own stale or made-up ID costs it nothing.
TEST_F(ProxyPeerTest, ARefusedIdOtherThanTheKeptOneLeavesTheKeptSessionAlone) {
  Peer peer("127.0.0.2", two_address_properties());
  std::optional<std::string> session;
  Value reply;
  get_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), false, &session, &reply, false);
  ASSERT_TRUE(session);
  struct Case {
    const char* what;
    bool write;
  } cases[] = {{"read", false}, {"write", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Differs from the kept ID, unlike the first test of this file, where the refused ID was the
    // kept one and was revoked. The caller's variable is emptied in both situations; only the
    // saved copy is treated differently.
    std::optional<std::string> stale = std::string("a-session-this-peer-never-granted-0123");
    Value refused;
    if (c.write) {
      set_remote_properties("127.0.0.2", std::nullopt, std::nullopt, false, &stale, Value(Dictionary{}), &refused);
    } else {
      get_remote_properties("127.0.0.2", std::nullopt, std::nullopt, false, &stale, &refused, false);
    }
    EXPECT_EQ(string_of(refused, "sessionStatus").rfind("AUTHENTICATION_FAILED", 0), 0u) << refused.describe();
    EXPECT_EQ(stale, std::nullopt);
    EXPECT_EQ(restore_session_id("127.0.0.2", 0), session);
  }
  std::optional<std::string> kept = restore_session_id("127.0.0.2", 0);
  Value still;
  get_remote_properties("127.0.0.2", std::nullopt, std::nullopt, false, &kept, &still, false);
  EXPECT_NE(still.get("properties"), nullptr) << still.describe();
}

// A session goes to the other addresses a computer lists only where the
// same certificate answers.
TEST_F(ProxyPeerTest, AGrantedSessionIsSharedOnlyWithAddressesThatShowTheSameCertificate) {
  RoguePeer rogue("127.0.0.4", claims({"127.0.0.4"}));
  // Of the six listed strings, two are served by this peer, one belongs to the stranger, one has
  // no listener and two are paths. Only the first two may end up as session files, since the names
  // of those files are the addresses.
  Peer peer("127.0.0.2",
            claims({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.9", "../../etc/passwd", "127.0.0.2/../x"}),
            {"127.0.0.3"});
  std::optional<std::string> session;
  Value reply;
  get_remote_properties("127.0.0.2", std::string("admin"), std::string(kPassword), false, &session, &reply, false);
  ASSERT_TRUE(session) << reply.describe();
  struct Case {
    const char* address;
    bool shared;
  } cases[] = {{"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.4", false}, {"127.0.0.9", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(restore_session_id(c.address, 0) == session, c.shared) << c.address;
  }
  // Makes sure that the directory is not empty; over an empty one the loop below would pass
  // without checking any name.
  EXPECT_EQ(fs::directory_iterator(root_.path() + "/var/keelhubd/proxied_sessions") == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(root_.path() + "/var/keelhubd/proxied_sessions")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "127.0.0.2" || name == "127.0.0.3") << name;
  }
  EXPECT_EQ(rogue.record().find(*session), std::string::npos) << rogue.record();
  // The stranger, met first while proving, is not pinned: its own
  // certificate is pinned when it is called at its own address.
  EXPECT_FALSE(fs::exists(root_.path() + "/var/keelhubd/peer_certificates/127.0.0.4_311"));
}

// One call to a peer that completes TLS and then never answers ends by the
// peer call deadline, whichever credentials it carries, though each request
// alone may wait 300 s; so does a fan-out over it, and the computers that
// answer are read as usual.
TEST_F(ProxyPeerTest, ASilentPeerCostsOneCallAndTheFanOutNoMoreThanTheirDeadline) {
  Peer real("127.0.0.2", two_address_properties());
  RoguePeer silent("127.0.0.5", claims({"127.0.0.5"}), true);
  RoguePeer other_silent("127.0.0.6", claims({"127.0.0.6"}), true);
  // Sets a limit for the call as a whole, while the session time-outs keep their longer values. An
  // end near 3 s can thus be put down to this deadline.
  keelhub::set_peer_call_timeout(std::chrono::seconds(3));
  struct Case {
    const char* what;
    bool write;
    std::optional<std::string> user, password, session;
  } cases[] = {{"read with a password", false, "admin", kPassword, std::nullopt},
               {"read with a session", false, std::nullopt, std::nullopt, "a-session-of-the-caller-0123456789"},
               {"write with a password", true, "admin", kPassword, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> id = c.session;
    Value reply;
    const auto started = std::chrono::steady_clock::now();
    if (c.write) {
      set_remote_properties("127.0.0.5", c.user, c.password, false, &id, Value(Dictionary{}), &reply);
    } else {
      get_remote_properties("127.0.0.5", c.user, c.password, false, &id, &reply, false);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(string_of(reply, "sessionStatus").rfind("TIMED_OUT", 0), 0u) << reply.describe();
    // The lower bound shows that the call waited for its deadline and did not fail early for
    // another reason; the upper one leaves 2 s of slack over the 3 s.
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::seconds(5));
  }

  const Value entries =
      Array{Dictionary{{"ipAddress", "127.0.0.2"}, {"userName", "admin"}, {"password", kPassword}},
            Dictionary{{"ipAddress", "127.0.0.5"}, {"userName", "admin"}, {"password", kPassword}},
            Dictionary{{"ipAddress", "127.0.0.6"}, {"sessionID", "another-caller-session-0123456789"}}};
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    FanOutList over({"127.0.0.2", "127.0.0.5", "127.0.0.6"}, write);
    Value reply;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(talmo::fan_out(over.how, &entries, &reply), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    // The deadline of 3 s plus 5 s of slack, for the whole fan-out with two silent computers in
    // it.
    EXPECT_LT(took, std::chrono::seconds(3 + 5));
    // Keyed by address, because the order of the results need not be that of the list. An entry
    // listed twice would merge here, so the size of 3 shows that each address is present.
    std::map<std::string, Value> found;
    for (const Value& r : *reply.get("computers")->array_if()) found[string_of(r, "ipAddress")] = r;
    ASSERT_EQ(found.size(), 3u) << reply.describe();
    EXPECT_EQ(string_of(found["127.0.0.2"], "sessionStatus"), "") << found["127.0.0.2"].describe();
    EXPECT_NE(found["127.0.0.2"].get("properties"), nullptr);
    for (const char* a : {"127.0.0.5", "127.0.0.6"}) {
      EXPECT_EQ(string_of(found[a], "sessionStatus").rfind("TIMED_OUT", 0), 0u) << found[a].describe();
    }
  }
}

// A fan-out's wait for its workers ends at its deadline even when a worker
// does not: the caller gets the short form and the worker ends on its own.
TEST(ThreadContainerTest, ACollectWithADeadlineGivesUpOnAWorkerThatDoesNotFinish) {
  auto job = std::make_shared<ProxyJob>();
  job->ipAddress = "10.0.0.1";
  // Both flags are shared with the worker by value of the pointer, because the worker outlives the
  // collect that gives up on it and must not refer to locals of this test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ThreadContainer::Call call = [release, finished](const ProxyJob&, std::optional<std::string>*, Value* out) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *out = Dictionary{{"ipAddress", "10.0.0.1"}};
    *finished = true;
    return true;
  };
  ASSERT_TRUE(ThreadContainer::detachJob(job, call, {"worker %@", ""}));
  const auto started = std::chrono::steady_clock::now();
  // The worker is still spinning on release, so this must return empty-handed after about 200 ms.
  // The bound of 2 s below tells that apart from waiting for the worker.
  ThreadContainer::Results r = ThreadContainer::collect(*job, started + std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.outComputer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  *release = true;
  // Only now can the worker end. Waiting up to 200 x 10 ms = 2 s for it shows that an abandoned
  // worker still runs to its end on its own.
  for (int i = 0; i < 200 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*finished);

  // A worker that finishes in time hands its reply over.
  auto quick = std::make_shared<ProxyJob>();
  // The same call finishes at once this time, because release is already true; the 10 s are just
  // an upper limit.
  ASSERT_TRUE(ThreadContainer::detachJob(quick, call, {"worker %@", ""}));
  r = ThreadContainer::collect(*quick, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_FALSE(r.timedOut);
  ASSERT_TRUE(r.outComputer);
}

}  // namespace
