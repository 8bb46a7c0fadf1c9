// Atomic whole-file replacement and whole-file reads.
#include "platform/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"

namespace platform {
namespace {

// Replaces a file as a whole and reads one as a whole, reporting failures through a shared helper
// that always returns false, so callers can return its result directly. The helper takes its text
// from errno, so cleanup has to preserve errno until it has run. A replacement creates, fills,
// syncs and closes the temporary file before the rename, and a failure at any of those steps
// removes it.
bool set_reason(std::string* reason, const std::string& what, const std::string& path) {
  if (reason) *reason = what + " " + path + ": " + std::strerror(errno);
  return false;
}

// For "/var/users" the name is "/var/.users.", 16 random hex digits and ".tmp". It stays in the
// target's directory because rename cannot cross file systems.
std::string temporary_name(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + suffix;
}

}  // namespace

bool replace_file_atomically(const std::string& path, std::string_view contents, mode_t mask, std::string* reason) {
  const mode_t mode = 0666 & ~mask;
  const std::string tmp = temporary_name(path);
  // O_EXCL makes an existing file or link of that name an error instead of writing into it.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return set_reason(reason, "cannot create", tmp);
  auto abandon = [&](const char* what) {
    // Closing and unlinking may change errno, which must still describe the step that failed.
    int saved = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    errno = saved;
    return set_reason(reason, what, tmp);
  };
  if (::fchmod(fd.get(), mode) != 0) return abandon("cannot set mode of");
  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write");
    }
    // write may take only part of the data, so the loop goes on with the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Without the sync before the rename, a crash could leave the target's name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return abandon("cannot sync");
  if (fd.close() != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return set_reason(reason, "cannot close", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return set_reason(reason, "cannot replace", path);
  }
  return true;
}

bool read_whole_file(const std::string& path, std::string* out, std::string* reason) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return set_reason(reason, "cannot open", path);
  std::string text;
  char buf[65536];
  // Reads until end of file instead of trusting a reported size, which is 0 for many files in
  // /proc.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return set_reason(reason, "cannot read", path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  *out = std::move(text);
  return true;
}

}  // namespace platform
