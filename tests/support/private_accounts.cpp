// Accounts of the test's own in a private mount namespace (private_accounts.h).
#include "tests/support/private_accounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace test_support {

namespace {

// In the child: a private copy of the mounts, then the two files over the
// system's. Answers the failing step, none when all went.
const char* enter_accounts(const std::string& passwd_file, const std::string& group_file) {
  // The namespace has to come first: without one of its own, the child's bind mounts would cover
  // /etc for the whole system.
  if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
  // A new namespace can start with mounts that still share propagation with the parent's, so
  // everything is made private before a bind mount could spread back.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount --make-rprivate /";
  if (mount(passwd_file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return "bind /etc/passwd";
  if (mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) return "bind /etc/group";
  return nullptr;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  // A write to a pipe may take only part of the text, so the loop goes on from what was taken, and
  // an interrupted call is simply repeated.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> with_accounts(const std::string& passwd, const std::string& group,
                                         const std::function<std::string()>& body, std::string* reason) {
  if (geteuid() != 0) {
    *reason = "needs root for a private mount namespace";
    return std::nullopt;
  }
  TempDir dir("keelhub-accounts");
  if (!platform::replace_file_atomically(dir / "passwd", passwd, 022, reason) ||
      !platform::replace_file_atomically(dir / "group", group, 022, reason)) {
    return std::nullopt;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *reason = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Text still buffered in stdio would be copied into the child and could be printed twice, so it
  // is flushed before the fork.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    *reason = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    close(fds[0]);
    if (const char* failed = enter_accounts(dir / "passwd", dir / "group")) {
      write_all(fds[1], std::string("!") + failed + ": " + std::strerror(errno));
      _exit(2);
    }
    // The "=" marks an answer and the "!" above a failed step, so an empty result from body still
    // differs from silence. _exit skips destructors and exit handlers, which leaves removing dir
    // to the parent.
    _exit(write_all(fds[1], "=" + body()) ? 0 : 3);
  }
  // The parent's own copy of the write end must go, or the read loop would never see the end of
  // the pipe.
  close(fds[1]);
  std::string out;
  char chunk[4096];
  // The pipe is drained before waitpid: a child with more to say than the pipe holds would
  // otherwise block in write while the parent waits for it.
  for (;;) {
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Text alone is not enough: a child that exits with 3 after a partial write has already sent
  // "=", so the exit status is checked too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty() || out[0] != '=') {
    *reason = out.empty() ? "the child ended without an answer (status " + std::to_string(status) + ")" : out.substr(1);
    return std::nullopt;
  }
  return out.substr(1);
}

std::string big_group_line(const std::string& name, unsigned gid, const std::string& prefix, unsigned members,
                           const std::string& also) {
  std::string line = name + ":x:" + std::to_string(gid) + ":";
  char number[16];
  // Numbers are padded to four digits and start at 1, so the names have one length up to 9999; the
  // comma goes before every member but the first.
  for (unsigned i = 1; i <= members; ++i) {
    std::snprintf(number, sizeof number, "%04u", i);
    line += (i > 1 ? "," : "") + prefix + number;
  }
  if (!also.empty()) line += (members ? "," : "") + also;
  return line + "\n";
}

Accounts large_group_accounts() {
  Accounts a;
  a.passwd =
      "root:x:0:0:root:/root:/bin/sh\n"
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
      "bigadmin:x:42001:42001:Big Admin:/nonexistent:/usr/sbin/nologin\n"
      "outsider:x:42002:42002:Outsider:/nonexistent:/usr/sbin/nologin\n";
  a.group = "root:x:0:\ndaemon:x:1:\nnogroup:x:65534:\nbigadmin:x:42001:\noutsider:x:42002:\n" +
            big_group_line("sanadmins", kLargeGroupId, "member", kLargeGroupMembers, "bigadmin") +
            "zzafter:x:" + std::to_string(kLargeGroupId + 1) + ":bigadmin\n";
  return a;
}

}  // namespace test_support
