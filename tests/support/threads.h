// What another thread of this process is doing, for tests that must know a
// thread has come to wait before they go on.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace test_support {

// Whether the thread tid of this process sits in a futex wait (a lock, a
// condition variable) now.
inline bool waits_in_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_futex;
}

}  // namespace test_support
