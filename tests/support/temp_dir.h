// Temporary directories for tests: made fresh (a failure to make one stops
// the program with the reason instead of handing out a null path), removed
// with everything in them afterwards.
#pragma once

#include <string>

namespace test_support {

class TempDir {
 public:
  // A new directory under $TMPDIR (else /tmp) named prefix plus six random
  // characters.
  explicit TempDir(const std::string& prefix = "keelhub-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// A temporary directory installed as the system root (platform::set_root)
// for as long as it lives; the root goes back to "" afterwards.
class TempRoot : public TempDir {
 public:
  explicit TempRoot(const std::string& prefix = "keelhub-root");
  ~TempRoot();
};

}  // namespace test_support

// The tree's older tests name the root class without the namespace.
using test_support::TempRoot;
