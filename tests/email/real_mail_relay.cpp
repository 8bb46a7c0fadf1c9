// The test bed's real mail relay (see the header).
#include "tests/email/real_mail_relay.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/email/mail_standins.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace realmail {

// Runs real mail through a postfix instance on one test bed computer to an smtp-sink in the
// console, and turns the sink's dump into records a test can compare. Relay::start() prepares the
// folder, the configuration and the wrapper programs, then brings up the sink before postfix. The
// wrappers, the sink and postfix write their files under dir_, and runs_of(), maillog() and
// received() read them afresh on each call. stop() needs the bed pointer and the sink's pid that
// start() stored.
std::string header(const Received& r, const std::string& name) {
  const auto it = r.headers.find(name);
  return it == r.headers.end() ? "<missing>" : it->second;
}

std::vector<Received> parse_dump(const std::string& dump) {
  std::vector<Received> out;
  // This header line opens a transaction in the dump; whatever precedes the first one is ignored,
  // and a dump without it gives an empty result.
  const std::string start = "X-Client-Addr:";
  std::size_t at = dump.find(start);
  while (at != std::string::npos) {
    // The newline in the search text makes only a marker at the start of a line split the dump.
    // The piece keeps that newline, and the next one begins just after it.
    const std::size_t next = dump.find("\n" + start, at);
    // Each transaction ends with an empty line of its own.
    std::string one = dump.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    // A body "Hi\n" is dumped as "Hi\n\n"; dropping one newline restores it, so bodies compare
    // exactly.
    if (one.ends_with("\n\n")) one.pop_back();
    at = next == std::string::npos ? next : next + 1;
    Received r;
    const std::size_t blank = one.find("\n\n");
    std::istringstream head(one.substr(0, blank));
    r.body = blank == std::string::npos ? "" : one.substr(blank + 2);
    // For "<a@x> SIZE=5" the '>' is at index 4, so three characters from index 1 give "a@x". The
    // empty sender "<>" gives "".
    auto address = [](const std::string& args) { return args.substr(1, args.find('>') - 1); };
    for (std::string line; std::getline(head, line);) {
      const auto colon = line.find(": ");
      // A folded header therefore keeps only its first line.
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

std::string missing_program() {
  for (const char* p : {"/usr/sbin/postconf", "/usr/bin/mail", "/usr/sbin/smtp-sink", "/usr/sbin/postfix"}) {
    if (!fs::exists(p)) return p;
  }
  return "";
}

void Relay::start(const testbed::Testbed& bed, const std::string& computer) {
  bed_ = &bed;
  computer_ = computer;
  // postfix's daemons and smtp-sink (as nobody) reach into the folder.
  dir_ = bed.dir() + "/realmail";
  fs::create_directories(dir_ + "/sink");
  // Others may enter and read the folder but write only in sink/, because smtp-sink creates its
  // dump after switching to nobody.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::permissions(dir_ + "/sink", fs::perms::all);
  make_instance();
  // A failed ASSERT only returns from make_instance(), so start() has to look for the failure
  // itself.
  if (::testing::Test::HasFatalFailure()) return;
  point_root_at_instance(bed.computer(computer).root);

  // The sink runs in the background with its output redirected, so the shell prints nothing but
  // the pid that stoi() reads below.
  testbed::Result sink = bed.console({"sh", "-c",
                                      "/usr/sbin/smtp-sink -u nobody -D '" + dir_ + "/sink/dump' " + kSinkAddress +
                                          ":25 10 </dev/null >'" + dir_ + "/sink.log' 2>&1 & echo $!"});
  ASSERT_TRUE(sink.ok()) << sink.err;
  sink_pid_ = std::stoi(sink.out);
  // Postfix starts only once port 25 listens; otherwise a first delivery could be refused and wait
  // in the queue for a retry.
  ASSERT_TRUE(testbed::wait_until(
      [&] {
        return !bed.console({"ss", "-Hltn", "sport = :25"}).out.empty();
      },
      10s))
      << mailtest::read_text(dir_ + "/sink.log");

  testbed::Result started = bed.exec(computer, {"/usr/sbin/postfix", "-c", dir_ + "/etc", "start"});
  ASSERT_TRUE(started.ok()) << started.err << maillog();
}

void Relay::stop() {
  // The destructor calls stop() again, and a cleared bed_ and a pid of -1 make that second call do
  // nothing. dir_ stays set, so the logs can still be read after stopping.
  if (bed_ != nullptr && !dir_.empty()) bed_->exec(computer_, {"/usr/sbin/postfix", "-c", dir_ + "/etc", "stop"});
  if (sink_pid_ > 0) ::kill(sink_pid_, SIGTERM);
  sink_pid_ = -1;
  bed_ = nullptr;
}

std::vector<std::int64_t> Relay::runs_of(const std::string& program) const {
  std::vector<std::int64_t> out;
  std::istringstream in(mailtest::read_text(dir_ + "/runs"));
  std::int64_t at = 0;
  std::string name;
  // Each line is a pair such as "1700000000 mail"; a missing file reads as "" and gives no runs.
  while (in >> at >> name) {
    if (name == program) out.push_back(at);
  }
  return out;
}

std::string Relay::maillog() const { return mailtest::read_text(dir_ + "/maillog"); }

std::vector<Received> Relay::received() const { return parse_dump(mailtest::read_text(dir_ + "/sink/dump")); }

std::vector<Received> Relay::wait_for(std::size_t count, std::chrono::seconds timeout) const {
  std::vector<Received> got;
  // The outcome of the wait is ignored: on a timeout the caller gets the transactions that did
  // arrive and must check their number.
  testbed::wait_until(
      [&] {
        got = received();
        return got.size() >= count;
      },
      timeout);
  return got;
}

void Relay::make_instance() {
  fs::create_directories(dir_ + "/spool");
  fs::create_directories(dir_ + "/lib");
  const passwd* postfix = getpwnam("postfix");
  ASSERT_TRUE(postfix);
  // Postfix wants its data directory owned by its own mail user; the group of -1 leaves the group
  // unchanged.
  ASSERT_EQ(chown((dir_ + "/lib").c_str(), postfix->pw_uid, static_cast<gid_t>(-1)), 0);
  // With no local destinations, mail goes on to relayhost. Postfix rejects a maillog_file outside
  // maillog_file_prefixes, so the folder is listed there too.
  mailtest::write_text(dir_ + "/etc/main.cf",
                       "compatibility_level = 3.6\n"
                       "queue_directory = " +
                           dir_ +
                           "/spool\n"
                           "data_directory = " +
                           dir_ +
                           "/lib\n"
                           "myhostname = " +
                           computer_ +
                           ".vorn.test\n"
                           "mydestination =\n"
                           "inet_interfaces = loopback-only\n"
                           "inet_protocols = ipv4\n"
                           "alias_maps =\n"
                           "alias_database =\n"
                           "local_transport = error:local delivery is off\n"
                           "relayhost = [192.0.2.1]\n"  // replaced by the plug-in's postconf run
                           "maillog_file = " +
                           dir_ +
                           "/maillog\n"
                           "maillog_file_prefixes = " +
                           dir_ + "\n");
  // Only what local submission and relaying use; no listener, no chroot.
  std::string master;
  for (const char* line :
       {"pickup unix n - n 60 1 pickup", "cleanup unix n - n - 0 cleanup", "qmgr unix n - n 300 1 qmgr",
        "rewrite unix - - n - - trivial-rewrite", "bounce unix - - n - 0 bounce", "defer unix - - n - 0 bounce",
        "trace unix - - n - 0 bounce", "smtp unix - - n - - smtp", "error unix - - n - - error",
        "retry unix - - n - - error", "postlog unix-dgram n - n - 1 postlogd"}) {
    master += std::string(line) + "\n";
  }
  mailtest::write_text(dir_ + "/etc/master.cf", master);
}

void Relay::point_root_at_instance(const std::string& root) {
  for (const char* program : {"/usr/sbin/postconf", "/usr/bin/mail"}) {
    const fs::path p = root + program;
    // The wrapper notes the time and its name for runs_of(), then replaces itself with the real
    // program. The quoted "$@" keeps arguments with spaces or newlines whole.
    mailtest::write_text(p, "#!/bin/sh\necho \"$(date +%s) " + fs::path(program).filename().string() + "\" >> '" +
                                dir_ + "/runs'\nMAIL_CONFIG='" + dir_ + "/etc'\nexport MAIL_CONFIG\nexec " + program +
                                " \"$@\"\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
}

}  // namespace realmail
