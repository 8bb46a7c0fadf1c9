// Real mail: the e-mail module runs the real postconf and bsd-mailx against a
// postfix instance of this test (its own configuration, queue and network
// namespace), which relays to postfix's smtp-sink in a second namespace. The
// machine's own postfix configuration is never touched: the programs under
// the test root are two-line wrappers that point the real ones at the test's
// configuration directory (MAIL_CONFIG).
//
//   test process --postconf/mail--> maildrop (files) --> master in ns "mta"
//        10.231.0.1 (veth) ----SMTP----> 10.231.0.2:25 smtp-sink in ns "sink"
//
// Needs root (network namespaces); skipped otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/talmo_email.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/log_sink.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// Both addresses lie in one /24, so the two ends of the veth pair reach each other without any
// extra route.
constexpr const char* kMtaAddress = "10.231.0.1";
constexpr const char* kSinkAddress = "10.231.0.2";

// Runs a command to its end and records a test failure if it exits non-zero. The failure is not
// fatal, so callers that cannot go on wrap the result in ASSERT_EQ. The command needs at least two
// elements, because the message reads command[1].
int run(const std::vector<std::string>& command, std::string* output = nullptr) {
  std::string error;
  const int status = launch_task(command[0], {command.begin() + 1, command.end()}, output, &error);
  if (status != 0) ADD_FAILURE() << command[0] << " " << command[1] << " failed (" << status << "): " << error;
  return status;
}

// Starts a program in the background with its output in a log file. There is no search in PATH, so
// command[0] must be a full path. A failed fork returns -1, which stop() ignores.
pid_t spawn(const std::vector<std::string>& command, const std::string& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    // The pointers borrow from command, which stays valid in the child's copy of memory until
    // execv replaces it.
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    FILE* out = std::fopen(log.c_str(), "w");
    if (out) {
      dup2(fileno(out), 1);
      dup2(fileno(out), 2);
    }
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit ends the child without running the test program's exit
    // handlers or flushing its copied buffers a second time.
    _exit(127);
  }
  return pid;
}

void stop(pid_t& pid) {
  // The guard matters: kill() with 0 or -1 addresses a whole group of processes or nearly all of
  // them. Setting pid to -1 at the end makes a second call harmless.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

// A file that does not exist reads as empty text, which lets wait_for_messages poll the dump
// before smtp-sink has created it.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// perms::none stands for "leave the default mode". The temporary stream is closed at the end of
// its statement, so a script is complete and no longer open for writing when it is made
// executable.
void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::none) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (perms != fs::perms::none) fs::permissions(p, perms);
}

// Polls until done() or 30 s passed.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return done();
}

// One transaction as smtp-sink dumps it.
struct Received {
  std::vector<std::string> recipients;  // X-Rcpt-Args addresses
  std::string sender;                   // X-Mail-Args address
  // Holds the remaining X- lines of the dump as well as the mail's own headers; a repeated name
  // keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
};

// Cuts the dump at each line that begins with X-Client-Addr: and parses every piece as one
// transaction. Text without that marker gives an empty list.
std::vector<Received> parse_dump(const std::string& dump) {
  std::vector<Received> out;
  const std::string start = "X-Client-Addr:";
  std::size_t at = dump.find(start);
  while (at != std::string::npos) {
    // next is the newline before the following marker; the + 1 leaves that newline with the
    // current piece.
    const std::size_t next = dump.find("\n" + start, at);
    // Each transaction ends with an empty line of its own.
    std::string one = dump.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    // Removes the separator only: a piece ending in "text\n\n" keeps the body "text\n", so bodies
    // can be compared exactly.
    if (one.ends_with("\n\n")) one.pop_back();
    at = next == std::string::npos ? next : next + 1;
    Received r;
    // The first empty line ends the headers. Later empty lines belong to the body, and without any
    // the whole piece counts as headers.
    const std::size_t blank = one.find("\n\n");
    std::istringstream head(one.substr(0, blank));
    r.body = blank == std::string::npos ? "" : one.substr(blank + 2);
    auto address = [](const std::string& args) { return args.substr(1, args.find('>') - 1); };
    for (std::string line; std::getline(head, line);) {
      const auto colon = line.find(": ");
      // Lines without ": ", such as most folded header continuations, are skipped.
      if (colon == std::string::npos) continue;
      const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
      if (name == "X-Rcpt-Args") r.recipients.push_back(address(value));
      else if (name == "X-Mail-Args") r.sender = address(value);
      else r.headers[name] = value;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// SetUp builds the namespaces, then the postfix configuration, then the test root, and starts the
// sink before master. TearDown also runs after a skip or a failed assertion, so it must cope with
// each of these steps not having happened.
class RealMail : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* p : {"/usr/sbin/postconf", "/usr/bin/mail", "/usr/sbin/smtp-sink", "/usr/sbin/postfix",
                          "/usr/lib/postfix/sbin/master"}) {
      if (!fs::exists(p)) GTEST_SKIP() << p << " is not installed";
    }
    std::string tmpl = (fs::temp_directory_path() / "vorn-realmail-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    // Set only once mkdtemp has filled in the real name, so TearDown never tries to remove the
    // bare template.
    dir_ = tmpl;
    // postfix's daemons and smtp-sink (as nobody) reach into the directory.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Namespace names are shared by the whole machine; the process id keeps parallel runs apart.
    const std::string tag = std::to_string(getpid());
    mta_ns_ = "vornmail-mta-" + tag;
    sink_ns_ = "vornmail-sink-" + tag;
    make_network(tag);
    make_postfix_instance();
    make_root();

    sink_ = spawn({"/usr/sbin/ip", "netns", "exec", sink_ns_, "/usr/sbin/smtp-sink", "-u", "nobody", "-D",
                   dir_ + "/sink/dump", std::string(kSinkAddress) + ":25", "10"},
                  dir_ + "/sink.log");
    // With -H, ss prints no heading, so any output means that port 25 is listening. Mail sent
    // earlier would be refused and deferred, and would arrive only after postfix's retry delay.
    ASSERT_TRUE(eventually([&] {
      std::string out;
      launch_task("/usr/sbin/ip", {"netns", "exec", sink_ns_, "ss", "-Hltn", "sport = :25"}, &out, nullptr);
      return !out.empty();
    })) << read_text(dir_ + "/sink.log");
    // -d stops master from redirecting its output to /dev/null, so that it reaches master.log.
    master_ = spawn({"/usr/sbin/ip", "netns", "exec", mta_ns_, "/usr/lib/postfix/sbin/master", "-c", dir_ + "/etc", "-d"},
                    dir_ + "/master.log");
    // The pickup socket appears once master has set up its services; from then on submitted mail
    // gets collected.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ + "/spool/public/pickup"); }))
        << read_text(dir_ + "/master.log") << read_text(dir_ + "/maillog");
  }

  void TearDown() override {
    stop(master_);
    stop(sink_);
    for (const std::string& ns : {mta_ns_, sink_ns_}) {
      if (ns.empty()) continue;
      // master's children outlive it for a moment; end whatever still runs in
      // the namespace (processes this test started, found by id).
      eventually([&] {
        std::string pids;
        launch_task("/usr/sbin/ip", {"netns", "pids", ns}, &pids, nullptr);
        std::istringstream in(pids);
        bool none = true;
        for (pid_t pid; in >> pid;) {
          kill(pid, SIGKILL);
          none = false;
        }
        return none;
      });
      launch_task("/usr/sbin/ip", {"netns", "del", ns}, nullptr, nullptr);
    }
    // The log file and the root are settings of the whole process; they are reset before the
    // directory they point into disappears.
    platform::set_log_file("");
    platform::set_root("");
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  void make_network(const std::string& tag) {
    const std::string ip = "/usr/sbin/ip";
    // Interface names may have at most 15 characters, which three letters and a process id stay
    // below.
    const std::string veth_mta = "vmm" + tag, veth_sink = "vms" + tag;
    for (const std::string& ns : {mta_ns_, sink_ns_}) {
      ASSERT_EQ(run({ip, "netns", "add", ns}), 0);
      // A new namespace starts with its loopback interface down.
      ASSERT_EQ(run({ip, "-n", ns, "link", "set", "lo", "up"}), 0);
    }
    // Both ends are created directly inside their namespaces, so no interface appears in the
    // machine's own.
    ASSERT_EQ(run({ip, "link", "add", veth_mta, "netns", mta_ns_, "type", "veth", "peer", "name", veth_sink, "netns",
                   sink_ns_}),
              0);
    ASSERT_EQ(run({ip, "-n", mta_ns_, "addr", "add", std::string(kMtaAddress) + "/24", "dev", veth_mta}), 0);
    ASSERT_EQ(run({ip, "-n", sink_ns_, "addr", "add", std::string(kSinkAddress) + "/24", "dev", veth_sink}), 0);
    ASSERT_EQ(run({ip, "-n", mta_ns_, "link", "set", veth_mta, "up"}), 0);
    ASSERT_EQ(run({ip, "-n", sink_ns_, "link", "set", veth_sink, "up"}), 0);
  }

  void make_postfix_instance() {
    fs::create_directories(dir_ + "/spool");
    fs::create_directories(dir_ + "/lib");
    fs::create_directories(dir_ + "/sink");
    // smtp-sink writes its dump here after switching to nobody.
    fs::permissions(dir_ + "/sink", fs::perms::all);
    const passwd* postfix = getpwnam("postfix");
    ASSERT_TRUE(postfix);
    // postfix wants its data directory to belong to its own user; the group -1 leaves the group as
    // it is.
    ASSERT_EQ(chown((dir_ + "/lib").c_str(), postfix->pw_uid, static_cast<gid_t>(-1)), 0);
    // With no local destinations and local transport set to an error, all mail has to leave
    // through relayhost. The initial relayhost is a documentation address, so nothing reaches the
    // sink unless the module replaces it. postfix accepts a maillog_file only below one of the
    // listed prefixes, hence the last line.
    write_text(dir_ + "/etc/main.cf",
               "compatibility_level = 3.6\n"
               "queue_directory = " + dir_ + "/spool\n"
               "data_directory = " + dir_ + "/lib\n"
               "myhostname = mta.vorn.test\n"
               "mydestination =\n"
               "inet_interfaces = loopback-only\n"
               "inet_protocols = ipv4\n"
               "alias_maps =\n"
               "alias_database =\n"
               "local_transport = error:local delivery is off\n"
               "relayhost = [192.0.2.1]\n"  // replaced by the module's postconf run
               "maillog_file = " + dir_ + "/maillog\n"
               "maillog_file_prefixes = " + dir_ + "\n");
    // Only what local submission and relaying use; no listener, no chroot.
    std::string master;
    // postlogd is what writes maillog_file; the failure messages of this test print that file.
    for (const char* line : {"pickup unix n - n 60 1 pickup", "cleanup unix n - n - 0 cleanup",
                             "qmgr unix n - n 300 1 qmgr", "rewrite unix - - n - - trivial-rewrite",
                             "bounce unix - - n - 0 bounce", "defer unix - - n - 0 bounce",
                             "trace unix - - n - 0 bounce", "smtp unix - - n - - smtp", "error unix - - n - - error",
                             "retry unix - - n - - error", "postlog unix-dgram n - n - 1 postlogd"}) {
      master += std::string(line) + "\n";
    }
    // Both configuration files have to exist before the check below, which reads them.
    write_text(dir_ + "/etc/master.cf", master);
    // Creates the queue's directories with their owners.
    ASSERT_EQ(run({"/usr/sbin/postfix", "-c", dir_ + "/etc", "check"}), 0);
  }

  // The wrappers pass their arguments on unchanged through "$@". Because of exec, the module sees
  // the real program's exit status and its standard input goes straight there.
  void make_root() {
    const std::string root = dir_ + "/root";
    const fs::perms exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    for (const char* program : {"/usr/sbin/postconf", "/usr/bin/mail"}) {
      write_text(root + program,
                 "#!/bin/sh\nMAIL_CONFIG='" + dir_ + "/etc'\nexport MAIL_CONFIG\nexec " + program + " \"$@\"\n", exec);
    }
    platform::set_root(root);
    platform::set_log_file(dir_ + "/vorn.log");
  }

  // Parses the whole dump again on each poll. After the timeout it returns what has arrived, so
  // callers must check the size themselves.
  std::vector<Received> wait_for_messages(std::size_t count) {
    std::vector<Received> received;
    eventually([&] {
      received = parse_dump(read_text(dir_ + "/sink/dump"));
      return received.size() >= count;
    });
    return received;
  }

  // Empty strings and -1 mean "not created yet"; TearDown relies on these values.
  std::string dir_, mta_ns_, sink_ns_;
  pid_t sink_ = -1, master_ = -1;
};

TEST_F(RealMail, MessagesArriveAtTheRelayWithSubjectBodyAndRecipients) {
  // Four addresses lead to two messages: admin and ops, whose page is 0, share the full one, pager
  // gets a short one of its own, and the address starting with a dash is refused.
  const Value settings = Dictionary{
      {"ServerSettings", Dictionary{{"ServerAddress", kSinkAddress}, {"EmailAddress", "vorn@example.com"}}},
      {"Addresses", Array{Dictionary{{"email", "admin@example.com"}},
                          Dictionary{{"email", "pager@example.net"}, {"page", "YES"}},
                          Dictionary{{"email", "-oi@example.com"}},
                          Dictionary{{"email", "ops@example.org"}, {"page", 0}}}},
      {"Conditions", Dictionary{{"FreeSpaceThreshold", 10},
                                {"ExceededSoftQuota", 0},
                                {"FibreFailure", 0},
                                {"ControllerFailover", 1}}},
  };
  const std::string body = "Volume Media failed over; it is now served by ctl2.\n" + std::string(150, 'x') + "\n";
  // The refused address makes the result 100042; everybody else gets the message.
  EXPECT_EQ(send_notification_email_with_info("Vorn: Media failed over", body, &settings),
            kNotificationSettingsInvalid);
  std::string relay;
  launch_task("/usr/sbin/postconf", {"-c", dir_ + "/etc", "-h", "relayhost"}, &relay, nullptr);
  // The module has written the server into this test's main.cf. The brackets tell postfix to
  // connect to that host without an MX lookup.
  EXPECT_EQ(relay, std::string("[") + kSinkAddress + "]\n");

  const std::vector<Received> received = wait_for_messages(2);
  ASSERT_EQ(received.size(), 2u) << read_text(dir_ + "/maillog");
  // The two messages may arrive in either order, so they are told apart by their number of
  // recipients.
  const Received& email = received[0].recipients.size() == 2 ? received[0] : received[1];
  const Received& pager = received[0].recipients.size() == 2 ? received[1] : received[0];

  EXPECT_EQ(email.recipients, (std::vector<std::string>{"admin@example.com", "ops@example.org"}));
  EXPECT_EQ(email.sender, "vorn@example.com");
  EXPECT_EQ(email.headers.at("Subject"), "Vorn: Media failed over");
  EXPECT_EQ(email.headers.at("From"), "vorn@example.com");
  EXPECT_EQ(email.body, body);

  EXPECT_EQ(pager.recipients, std::vector<std::string>{"pager@example.net"});
  EXPECT_EQ(pager.headers.at("Subject"), "Vorn: Media failed over");
  // The body has 52 + 150 + 1 = 203 characters. The pager gets the first 157, which is the
  // sentence line and 105 of the x's, plus three dots: 160 before the newline.
  EXPECT_EQ(pager.body, body.substr(0, 157) + "...\n");
}

}  // namespace
