// A file descriptor that closes itself: one owner, movable, never copied.
#pragma once

#include <unistd.h>

#include "platform/unique_handle.h"

namespace platform {

inline void close_descriptor(int fd) { ::close(fd); }

class UniqueFd : public UniqueHandle<close_descriptor> {
 public:
  using UniqueHandle::UniqueHandle;

  // Closes now and reports close()'s result (0 when nothing was open), for
  // callers that must know whether written data reached the file.
  int close() {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }
};

// Both ends of a new pipe (O_CLOEXEC); both invalid when pipe2 fails.
struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};
PipeFds make_pipe();

}  // namespace platform
