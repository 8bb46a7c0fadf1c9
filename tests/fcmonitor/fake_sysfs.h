// A hand-made sysfs tree for the device monitor's tests: Fibre Channel
// remote ports, transport targets and SCSI devices with block statistics,
// written file by file the way the kernel lays them out.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace fctest {

// A directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/fcmonitor-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class FakeSysfs {
 public:
  explicit FakeSysfs(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "class");
  }
  const std::filesystem::path& root() const { return root_; }

  // rport-H:0-R leading to node wwn ("0x..." as sysfs prints it).
  void add_port(unsigned host, unsigned rport, const std::string& wwn, const std::string& state = "Online",
                const std::string& roles = "FCP Target") {
    const auto dir = port_dir(host, rport);
    write(dir / "node_name", wwn + "\n");
    write(dir / "port_state", state + "\n");
    if (!roles.empty()) write(dir / "roles", roles + "\n");
  }
  void set_port_state(unsigned host, unsigned rport, const std::string& state) {
    write(port_dir(host, rport) / "port_state", state + "\n");
  }
  void remove_port(unsigned host, unsigned rport) { std::filesystem::remove_all(port_dir(host, rport)); }

  // SCSI device H:0:T:L of the transport target H:0:T (node wwn), with one
  // block device whose stat file counts the sectors given.
  void add_lun(unsigned host, unsigned target, std::uint64_t lun, const std::string& wwn, const std::string& disk,
               std::uint64_t sectors_read = 0, std::uint64_t sectors_written = 0) {
    write(
        root_ / "class/fc_transport" / ("target" + std::to_string(host) + ":0:" + std::to_string(target)) / "node_name",
        wwn + "\n");
    const auto dev = lun_dir(host, target, lun) / "device/block" / disk;
    write(dev / "stat", stat_line(sectors_read, sectors_written));
  }
  void remove_lun(unsigned host, unsigned target, std::uint64_t lun) {
    std::filesystem::remove_all(lun_dir(host, target, lun));
  }

  static std::string stat_line(std::uint64_t sectors_read, std::uint64_t sectors_written) {
    // reads merges sectors ticks writes merges sectors ticks in-flight io-ticks queue
    return "     12        0 " + std::to_string(sectors_read) + "       30       40        0 " +
           std::to_string(sectors_written) + "       50        0       60       70\n";
  }

  void write(const std::filesystem::path& file, const std::string& text) const {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
  }

 private:
  std::filesystem::path port_dir(unsigned host, unsigned rport) const {
    return root_ / "class/fc_remote_ports" / ("rport-" + std::to_string(host) + ":0-" + std::to_string(rport));
  }
  std::filesystem::path lun_dir(unsigned host, unsigned target, std::uint64_t lun) const {
    return root_ / "class/scsi_device" /
           (std::to_string(host) + ":0:" + std::to_string(target) + ":" + std::to_string(lun));
  }

  std::filesystem::path root_;
};

}  // namespace fctest
