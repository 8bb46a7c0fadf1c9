// An integer handle owned for a scope: `close` is called on it when the
// scope ends, unless it is negative (a failed open) or released first.
// Movable, not copyable.
#pragma once

namespace talmo {

template <void (*close)(int)>
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(int handle) : handle_(handle) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  // The handle, negative when the open failed.
  int get() const { return handle_; }
  bool valid() const { return handle_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int h = handle_;
    handle_ = -1;
    return h;
  }
  void reset() {
    if (handle_ >= 0) close(release());
  }

 private:
  int handle_ = -1;
};

}  // namespace talmo
