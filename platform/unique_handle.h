// An integer handle that closes itself: one owner, movable, never copied.
// A negative handle is none (a failed open); close_handle is called on a
// held handle when its owner ends, is reset or takes another.
#pragma once

#include <utility>

namespace platform {

template <void (*close_handle)(int)>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(int handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  int get() const { return handle_; }
  bool valid() const { return handle_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the handle up without closing it.
  int release() { return std::exchange(handle_, -1); }
  // Closes the handle held (if any) and takes handle.
  void reset(int handle = -1) {
    if (handle_ >= 0 && handle_ != handle) close_handle(handle_);
    handle_ = handle;
  }

 private:
  int handle_ = -1;
};

}  // namespace platform
