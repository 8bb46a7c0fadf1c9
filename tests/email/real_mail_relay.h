// Real mail on the test bed for end-to-end tests: a postfix instance of the
// test running on one computer relays to postfix's smtp-sink in the console
// namespace, which dumps every transaction it takes.
//
//   keelhubd (computer) --postconf, mail--> maildrop
//   master (computer) --SMTP--> smtp-sink (console, kSinkAddress:25)
//
// The machine's own postfix configuration is never touched: the programs
// under the computer's root are wrappers that point the real ones at the
// instance's configuration directory (MAIL_CONFIG); its queue and logs live
// in the test bed's folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/testbed/testbed.h"

namespace realmail {

// The console's address on the test bed's bridge, where smtp-sink listens.
inline constexpr const char* kSinkAddress = "10.77.0.253";

// One transaction as smtp-sink dumps it.
struct Received {
  std::vector<std::string> recipients;  // X-Rcpt-Args addresses
  std::string sender;                   // X-Mail-Args address
  std::map<std::string, std::string> headers;
  std::string body;
};

std::string header(const Received& r, const std::string& name);  // "<missing>" when absent
std::vector<Received> parse_dump(const std::string& dump);

// Whether the programs the relay needs are installed ("" when they are, else
// the first one missing).
std::string missing_program();

class Relay {
 public:
  // Starts the instance on computer and smtp-sink; gtest failures when they
  // do not come up (check HasFatalFailure).
  void start(const testbed::Testbed& bed, const std::string& computer);
  // Stops both (also done by the test bed's teardown).
  void stop();
  ~Relay() { stop(); }

  const std::string& dir() const { return dir_; }
  std::string maillog() const;
  // When the plug-in ran program ("mail" or "postconf"), in seconds since
  // 1970, in order.
  std::vector<std::int64_t> runs_of(const std::string& program) const;
  // The transactions so far.
  std::vector<Received> received() const;
  // Waits until at least count transactions arrived (or the time is up).
  std::vector<Received> wait_for(std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) const;

 private:
  void make_instance();
  void point_root_at_instance(const std::string& root);

  const testbed::Testbed* bed_ = nullptr;
  std::string computer_;
  std::string dir_;
  int sink_pid_ = -1;
};

}  // namespace realmail
