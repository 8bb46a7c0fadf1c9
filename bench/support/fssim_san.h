// The simulated file system for the benchmarks that talk to real port
// mappers: a temporary directory holding the SAN, the computers' roots with
// their volume configurations, and fsmpm processes on fixed loopback
// addresses. There is no rpcbind: the admin library's RPC lookup is pointed
// at the ports the port mappers chose. Files are written with
// tests/support/files.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench_support {

// The configuration of volume number i: a metadata and a data stripe
// group on the LUNs 2i+1 and 2i+2, quotas on or off.
std::string volume_config(int i, bool quotas);

class FssimSan {
 public:
  // A new temporary directory /tmp/<prefix>-XXXXXX (dir() is empty when it
  // could not be made).
  explicit FssimSan(const std::string& prefix);
  // Tears the admin library down when it was set up here, stops the port
  // mappers and removes the directory unless kept.
  ~FssimSan();

  const std::string& dir() const { return dir_; }
  // Leaves the directory behind, for a look at what failed.
  void keep_directory() { keep_ = true; }

  // fssim san create: `luns` LUNs labelled LUN1... in dir()/san.
  bool create(int luns) const;
  // Makes the file system of `volume`, configured under `root`.
  bool make_file_system(const std::string& root, const std::string& volume) const;
  // Starts an fsmpm serving `root` on `address` (its messages in
  // root/fsmpm.log), waits for its port and points the RPC lookup of
  // `address` at it. KZFSROOT is cleared first.
  bool start_fsmpm(const std::string& root, const std::string& address);
  // Sets the admin library up (TQAdmin_Init) for the port mappers.
  void init_admin_library();
  // Waits (up to 30 seconds) until root/fsmpm.log tells of `volumes` FSMs
  // that have become active.
  bool wait_active(const std::string& root, int volumes) const;

  // One owner for the processes and the directory.
  FssimSan(const FssimSan&) = delete;
  FssimSan& operator=(const FssimSan&) = delete;

 private:
  std::string dir_;
  bool keep_ = false;
  bool admin_library_ = false;
  std::vector<pid_t> fsmpm_;
};

}  // namespace bench_support
