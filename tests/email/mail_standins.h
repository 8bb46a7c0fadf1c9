// A temporary root with recording stand-ins for /usr/sbin/postconf and
// /usr/bin/mail, the SAN bundle's string table and a log file, for the tests
// of the e-mail module and of kzfail. Each run of a stand-in leaves its
// arguments, standard input and environment under <root>/record/.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace mailtest {

struct MailRun {
  std::vector<std::string> args;  // without the program name
  std::string input;
  std::map<std::string, std::string> environment;
};

class MailRoot {
 public:
  MailRoot();
  ~MailRoot();
  MailRoot(const MailRoot&) = delete;
  MailRoot& operator=(const MailRoot&) = delete;

  const std::string& path() const { return root_; }
  std::string log_path() const { return root_ + "/log"; }

  // Writes the notification settings file.
  void write_settings(const plist::Value& settings) const;
  // Creates the tracing marker file.
  void enable_tracing() const;
  // Makes the next runs of program ("mail" or "postconf") write error_text to
  // their error output and exit with status.
  void set_behaviour(const std::string& program, int status, const std::string& error_text) const;

  // Makes the runs of program whose arguments contain text fail with status
  // 67 and "<argument>: recipient refused" ("" stops it), so that one of two
  // runs fails.
  void refuse_runs_naming(const std::string& program, const std::string& text) const;

  // The runs of program so far, in order.
  std::vector<MailRun> runs(const std::string& program) const;
  // The lines of the log file.
  std::vector<std::string> log_lines() const;

 private:
  std::string root_;
};

// Whole-file helpers ("" for a missing file; directories made as needed).
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// A valid settings dictionary with one e-mail recipient.
plist::Value valid_settings();

}  // namespace mailtest
