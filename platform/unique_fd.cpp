/*
 * Creates close-on-exec pipes and hands each end to its own closing owner.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>

namespace platform {

PipeFds make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace platform
