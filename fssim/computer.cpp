// The simulated computer's identity and files.
#include "fssim/computer.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "fssim/net.h"
#include "fssim/san.h"
#include "fssim/wire.h"
#include "platform/atomic_file.h"
#include "platform/plist/value.h"
#include "platform/plist/xml.h"

namespace fssim {

// Finds or creates the identity of a simulated computer and keeps its small record files under
// var/fssim of its root. The id is made once and read back from its file afterwards, while the run
// record is replaced as a whole. The process helpers work as a pair: a pid read from a file may be
// stale, so process_named checks it against the running process.
std::string kzfs_root(const std::string& root) {
  if (const char* env = std::getenv("KZFSROOT"); env && *env) return env;
  return root + "/Library/Filesystems/Vorn";
}

std::string computer_id(const std::string& root) {
  std::string path = root + "/var/fssim/computer-id";
  std::string text;
  if (platform::read_whole_file(path, &text)) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // A file holding nothing but blanks and newlines counts as having no id and is replaced below.
    if (!text.empty()) return text;
  }
  std::random_device rd;
  char id[40];
  std::snprintf(id, sizeof id, "c%08x%08x", rd(), rd());
  make_dirs(root + "/var/fssim");
  platform::replace_file_atomically(path, std::string(id) + "\n", 022);
  // Another process may have won the race; its id counts.
  if (platform::read_whole_file(path, &text)) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
  }
  // Reached when no id could be read back; the caller still gets the fresh one.
  return id;
}

std::uint32_t default_address() {
  auto all = net::interface_addresses();
  return all.empty() ? 0x7F000001 : all.front();
}

std::optional<RunInfo> read_run_info(const std::string& root) {
  auto v = plist::read_file(root + "/var/fssim/run.plist");
  if (!v || !v->dict_if()) return std::nullopt;
  RunInfo r;
  // A missing key leaves its field empty; the whole record is refused just when the file gives no
  // dictionary.
  r.san = v->get("san") ? v->get("san")->string_or() : "";
  r.address = v->get("address") ? v->get("address")->string_or() : "";
  r.bin = v->get("bin") ? v->get("bin")->string_or() : "";
  return r;
}

bool write_run_info(const std::string& root, const RunInfo& info, std::string* reason) {
  if (!make_dirs(root + "/var/fssim", reason)) return false;
  plist::Dictionary d{{"san", info.san}, {"address", info.address}, {"bin", info.bin}};
  return plist::write_file(root + "/var/fssim/run.plist", d, 022, reason);
}

std::optional<pid_t> read_pid_file(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  // Zero and negative numbers are refused because kill would take them for process groups.
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_named(pid_t pid, const std::string& name) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // "PID (NAME) STATE ..."; a zombie has ended.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The name may itself contain parentheses, so it ends at the last one: "12 (a) b) S" gives "a)
  // b" and state S.
  std::size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) return false;
  return line[close + 2] != 'Z' && line.substr(open + 1, close - open - 1) == name;
}

}  // namespace fssim
