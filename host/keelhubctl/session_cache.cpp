// The session cache of keelhubctl.
#include "session_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/atomic_file.h"

namespace keelhubctl {

namespace {

// File names keep letters, digits and ".-_"; anything else becomes "%XX",
// so no user or host name can reach outside the directory.
std::string escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values and the shift
  // must give an index from 0 to 15. A '/' (0x2F) becomes "%2F", and '%' itself becomes "%25", so
  // two different inputs never escape to the same text.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool make_private_directory(const std::string& path, std::string* reason) {
  // Each missing level is made 0700; the last one must be ours and private.
  for (size_t at = 1; at != std::string::npos;) {
    // Each round cuts the path at the next slash: "/home/ann/.cache" gives "/home", "/home/ann",
    // then the whole path once find returns npos, which also ends the loop.
    at = path.find('/', at + 1);
    std::string part = path.substr(0, at);
    // A level that already exists is accepted with its mode untouched; only the last one is
    // checked further down.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      *reason = "cannot make " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link standing in for the last level fails the
  // directory test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    *reason = path + " is not a directory of this user";
    return false;
  }
  // Ownership is settled before this, so a directory of ours that is open to others is narrowed
  // rather than refused.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    *reason = "cannot make " + path + " private";
    return false;
  }
  return true;
}

}  // namespace

SessionCache::SessionCache(std::string directory)
    : directory_(directory.empty() ? default_directory() : std::move(directory)) {}

std::string SessionCache::default_directory() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored like an unset one.
  if (xdg && *xdg == '/') return std::string(xdg) + "/keelhubctl/sessions";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache/keelhubctl/sessions";
}

std::string SessionCache::file_for(const std::string& user, const std::string& host, const std::string& port) const {
  // A '@' inside a user name is escaped to "%40", so the first '@' in the file name ends the user
  // part.
  return directory_ + "/" + escape(user) + "@" + escape(host) + "_" + escape(port);
}

std::optional<std::string> SessionCache::load(const std::string& user, const std::string& host,
                                              const std::string& port) const {
  const std::string path = file_for(user, host, port);
  struct stat st {};
  // A file others could read or that is not ours is no cache of ours.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
    return std::nullopt;
  }
  std::string text;
  if (!platform::read_whole_file(path, &text)) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // One line is expected: "abc\n" loads as "abc", while "abc\ndef\n" or a file of newlines alone
  // counts as no session.
  if (text.empty() || text.find('\n') != std::string::npos) return std::nullopt;
  return text;
}

bool SessionCache::store(const std::string& user, const std::string& host, const std::string& port,
                         const std::string& id, std::string* reason) const {
  if (!make_private_directory(directory_, reason)) return false;
  // The newline added here is stripped again by load.
  return platform::replace_file_atomically(file_for(user, host, port), id + "\n", 077, reason);
}

void SessionCache::forget(const std::string& user, const std::string& host, const std::string& port) const {
  ::unlink(file_for(user, host, port).c_str());
}

}  // namespace keelhubctl
