// One simulated computer: its root, its identity in the SAN, its address,
// and the files fssim keeps under the root (<root>/var/fssim/).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace fssim {

// The file system's root directory: KZFSROOT, else ROOT/Library/Filesystems/Vorn.
std::string kzfs_root(const std::string& root);
// The computer's id in the SAN directory, made on first use.
std::string computer_id(const std::string& root);
// The first interface address, else 127.0.0.1.
std::uint32_t default_address();

// What "fssim run"/"install" recorded for this root.
struct RunInfo {
  std::string san;
  std::string address;  // dotted
  std::string bin;      // the directory of the fssim programs
};
std::optional<RunInfo> read_run_info(const std::string& root);
bool write_run_info(const std::string& root, const RunInfo& info, std::string* reason);

// A decimal pid at the start of a file; none when missing or unreadable.
std::optional<pid_t> read_pid_file(const std::string& path);
// Whether pid is alive and its process name is `name`.
bool process_named(pid_t pid, const std::string& name);

}  // namespace fssim
