#include "tests/email/mail_standins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/plist/xml.h"

namespace fs = std::filesystem;

namespace mailtest {
namespace {

// NUL ends each part and does not separate them: "a\0\0" gives "a" and an empty string, so empty
// arguments survive. Text after the last NUL is dropped.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// The stand-in: one record directory per run, numbered in order.
void install_standin(const std::string& root, const std::string& program_path, const std::string& name) {
  const std::string record = root + "/record";
  const std::string control = root + "/control/" + name;
  std::string script =
      "#!/bin/sh\n"
      "n=1\n"
      "while [ -e '" +
      record + "/" + name +
      ".'$n ]; do n=$((n+1)); done\n"
      "r='" +
      record + "/" + name +
      ".'$n\n"
      "mkdir -p \"$r\"\n"
      "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$r/args\"\n"
      "cat /proc/$$/environ > \"$r/env\"\n"
      "cat > \"$r/stdin\"\n"
      "if [ -f '" +
      control + ".refuse' ]; then p=$(cat '" + control +
      ".refuse'); for a in \"$@\"; do case \"$a\" in *\"$p\"*) echo \"$a: recipient refused\" >&2; exit 67;; "
      "esac; done; fi\n"
      "if [ -f '" +
      control + ".stderr' ]; then cat '" + control +
      ".stderr' >&2; fi\n"
      "if [ -f '" +
      control + ".status' ]; then exit $(cat '" + control +
      ".status'); fi\n"
      "exit 0\n";
  const fs::path p = root + program_path;
  write_text(p, script);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

MailRoot::MailRoot() {
  std::string tmpl = (fs::temp_directory_path() / "vorn-mail-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(root_ + "/record");
  install_standin(root_, "/usr/sbin/postconf", "postconf");
  install_standin(root_, "/usr/bin/mail", "mail");
  const fs::path table = root_ + "/usr/share/keelhubd/bundles/keelhub_talmofss.bundle/Resources/Localizable.plist";
  fs::create_directories(table.parent_path());
  // The real table from the source tree is used, so tests see the shipped texts; copy_file throws
  // if it is missing.
  fs::copy_file(VORN_SOURCE_DIR "/talmofss/Resources/Localizable.plist", table);
  fs::create_directories(root_ + "/Library/Filesystems/Vorn/config");
}

MailRoot::~MailRoot() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

void MailRoot::write_settings(const plist::Value& settings) const {
  std::string reason;
  if (!plist::write_file(root_ + "/Library/Filesystems/Vorn/config/notifications.plist", settings, 022, &reason)) {
    throw std::runtime_error("cannot write settings: " + reason);
  }
}

void MailRoot::enable_tracing() const { write_text(root_ + "/var/keelhubd/enable_vorn_logging", ""); }

// Holds for all later runs of that program until it is set again; an empty error_text prints
// nothing.
void MailRoot::set_behaviour(const std::string& program, int status, const std::string& error_text) const {
  write_text(root_ + "/control/" + program + ".status", std::to_string(status));
  write_text(root_ + "/control/" + program + ".stderr", error_text);
}

void MailRoot::refuse_runs_naming(const std::string& program, const std::string& text) const {
  const std::string path = root_ + "/control/" + program + ".refuse";
  if (text.empty()) {
    fs::remove(path);
  } else {
    write_text(path, text);
  }
}

std::vector<MailRun> MailRoot::runs(const std::string& program) const {
  std::vector<MailRun> out;
  for (int n = 1;; ++n) {
    const fs::path dir = root_ + "/record/" + program + "." + std::to_string(n);
    // The scripts number their runs from 1 without gaps, so the first missing directory ends the
    // list.
    if (!fs::exists(dir)) break;
    MailRun run;
    run.args = split_nul(read_text(dir / "args"));
    run.input = read_text(dir / "stdin");
    for (const std::string& entry : split_nul(read_text(dir / "env"))) {
      const auto eq = entry.find('=');
      // Splits at the first '=' only: "A=b=c" becomes "A" with the value "b=c". An entry without
      // one is kept as a name with an empty value.
      run.environment[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    out.push_back(std::move(run));
  }
  return out;
}

// A log that was never written gives no lines.
std::vector<std::string> MailRoot::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(log_path()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A complete set with one ordinary address, for tests to use as it is or to alter in one place.
plist::Value valid_settings() {
  return plist::Dictionary{
      {"ServerSettings",
       plist::Dictionary{{"ServerAddress", "smtp.example.com"}, {"EmailAddress", "vorn@example.com"}}},
      {"Addresses", plist::Array{plist::Dictionary{{"email", "admin@example.com"}}}},
      {"Conditions", plist::Dictionary{{"FreeSpaceThreshold", 20},
                                       {"ExceededSoftQuota", true},
                                       {"FibreFailure", true},
                                       {"ControllerFailover", true}}},
  };
}

}  // namespace mailtest
