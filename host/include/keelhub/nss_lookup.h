// Reentrant name-service lookups (getpwnam_r, getgrnam_r, getgrent_r and
// their kin) write a record's strings into a buffer of the caller's and
// answer ERANGE when it is too small. A group of thousands of members needs
// far more than the size sysconf suggests, so every such lookup goes through
// NssBuffer: the call is made again with a buffer twice the size until it
// fits or the buffer reaches its bound. Taking ERANGE for "no such record"
// would refuse every administrator of a large group and end a walk of the
// groups without a word.
//
// glibc keeps an enumeration's place when getpwent_r or getgrent_r answers
// ERANGE, so a walk retries the same record.
#pragma once

#include <grp.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <vector>

namespace keelhub {

// The first buffer is the larger of this and what sysconf suggests; no
// buffer grows past kNssBufferMost (a record that needs more is refused).
inline constexpr std::size_t kNssBufferFirst = std::size_t{16} * 1024;
inline constexpr std::size_t kNssBufferMost = std::size_t{64} * 1024 * 1024;

class NssBuffer {
 public:
  explicit NssBuffer(std::size_t first = kNssBufferFirst, std::size_t most = kNssBufferMost);

  // Makes lookup(data, size), one reentrant call answering 0 or an errno
  // value, until it answers something other than ERANGE; answers that. ERANGE
  // comes back only when the record does not fit the largest buffer. The
  // buffer keeps its size for the next call, so a walk grows it once.
  template <class Lookup>
  int call(Lookup&& lookup) {
    for (;;) {
      const int rc = lookup(buffer_.data(), buffer_.size());
      if (rc != ERANGE || !grow()) return rc;
    }
  }

  std::size_t size() const { return buffer_.size(); }

 private:
  bool grow();

  std::vector<char> buffer_;
  std::size_t most_;
};

// The groups of user (primary given, as getgrouplist takes it), asked again
// with room for as many as the first answer said; none when it fails.
std::optional<std::vector<gid_t>> group_ids_of_user(const char* user, gid_t primary);

}  // namespace keelhub
