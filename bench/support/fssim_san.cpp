/*
 * Drives the fssim tools and fsmpm processes of a benchmark and tells the admin library where
 * those processes listen. The SAN comes first, then file systems on it, then the port mapper that
 * serves them. Each fsmpm is started with port 0 and publishes its real port in a file; that
 * number goes into a process-wide map, which the lookup callback reads. Progress is judged from
 * files under the root, the port file and the log, by polling.
 */
#include "bench/support/fssim_san.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "common/tqadmin/fsmcomm.h"
#include "common/tqadmin/tqadminlib.h"
#include "tests/support/files.h"
#include "tests/support/spawn.h"

namespace bench_support {

namespace {

const std::string kBin = FSSIM_BIN_DIR;

// The port each port mapper chose, by its address.
std::map<in_addr_t, std::uint16_t> g_ports;

// Keys are addresses in network byte order, as both sin_addr and inet_pton give them, so no
// conversion is needed. An address without a recorded port gets 0.
std::uint16_t lookup(const sockaddr_in* address, std::uint32_t, std::uint32_t) {
  auto it = g_ports.find(address->sin_addr.s_addr);
  return it == g_ports.end() ? 0 : it->second;
}

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::string volume_config(int i, bool quotas) {
  // Volume 0 takes LUN1 and LUN2, volume 2 takes LUN5 and LUN6, so three volumes need a SAN of six
  // LUNs.
  const std::string meta = "LUN" + std::to_string(2 * i + 1), data = "LUN" + std::to_string(2 * i + 2);
  return std::string("GlobalSuperUser Yes\nQuotas ") + (quotas ? "Yes" : "No") +
         "\nFsBlockSize 4K\n\n[DiskType MetaType]\nSectors 4096\nSectorSize 512\n"
         "[DiskType DataType]\nSectors 8192\nSectorSize 512\n\n[Disk " +
         meta + "]\nStatus Up\nType MetaType\n[Disk " + data +
         "]\nStatus Up\nType DataType\n\n[StripeGroup Meta]\nStatus Up\nMetadata Yes\nJournal Yes\n"
         "Read Enabled\nWrite Enabled\nStripeBreadth 16\nNode " +
         meta + " 0\n[StripeGroup Data]\nStatus Up\nRead Enabled\nWrite Enabled\nStripeBreadth 64\nNode " + data +
         " 0\n";
}

FssimSan::FssimSan(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

FssimSan::~FssimSan() {
  // The library is torn down while the port mappers still run. Each of them is then reaped before
  // the directory with their logs is removed.
  if (admin_library_) TQAdmin_Teardown();
  for (pid_t pid : fsmpm_) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  if (!dir_.empty() && !keep_) std::filesystem::remove_all(dir_);
}

bool FssimSan::create(int luns) const {
  // With an empty dir_ the target would become /san at the top of the real file system.
  return !dir_.empty() &&
         sh(kBin + "/fssim san create " + dir_ + "/san --luns " + std::to_string(luns) + " --size 65536 --label LUN");
}

bool FssimSan::make_file_system(const std::string& root, const std::string& volume) const {
  return sh(kBin + "/fssim tool --root " + root + " --san " + dir_ + "/san kzmkfs -F " + volume);
}

bool FssimSan::start_fsmpm(const std::string& root, const std::string& address) {
  ::unsetenv("KZFSROOT");
  const pid_t pid = test_support::spawn_with_output(
      {kBin + "/fsmpm", "--root", root, "--san", dir_ + "/san", "--address", address, "--port", "0"},
      root + "/fsmpm.log");
  if (pid < 0) return false;
  // Recorded before the waits below, so the destructor stops the process even when a later step
  // returns false.
  fsmpm_.push_back(pid);
  // Gives up after 500 rounds of 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && test_support::read_text(root + "/var/run/fsmpm.port").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string port = test_support::read_text(root + "/var/run/fsmpm.port");
  if (port.empty()) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  g_ports[a.s_addr] = static_cast<std::uint16_t>(std::stoi(port));
  tqadmin::set_port_lookup(lookup);
  return true;
}

void FssimSan::init_admin_library() {
  TQAdmin_Init();
  admin_library_ = true;
}

bool FssimSan::wait_active(const std::string& root, int volumes) const {
  auto active = [&root] {
    const std::string log = test_support::read_text(root + "/fsmpm.log");
    int n = 0;
    for (auto at = log.find(" is active"); at != std::string::npos; at = log.find(" is active", at + 1)) ++n;
    return n;
  };
  for (int t = 0; t < 3000 && active() < volumes; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Reads the log once more, so a message written during the last sleep still counts.
  return active() >= volumes;
}

}  // namespace bench_support
