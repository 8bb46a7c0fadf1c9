// Tracing and error lines of both plug-ins and kzfail.
//
//   NLog("%s: Updated %@", __func__, path);    // only when tracing is on
//   NError("%s: Could not create %@", __func__, path);
//
// Lines read "vorn: [<pid>/<thread>] <message>" (NError adds "ERROR: ").
// Tracing is on when the marker file /var/keelhubd/enable_vorn_logging (under
// the root) exists at the first NLog call of the process; later changes of
// the file have no effect. With tracing off NLog is one flag test and formats
// nothing.
//
// Formats are printf-style with the object placeholder %@, checked at run
// time: every argument is captured with its type, so a mismatched or missing
// argument prints a readable stand-in and never reads garbage.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/plist/value.h"

namespace talmo::logging {

// One captured argument.
struct Arg {
  enum class Kind { Signed, Unsigned, Real, Text, Value, Pointer, Null };
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view text;
  const plist::Value* value = nullptr;
  const void* pointer = nullptr;

  Arg(std::nullptr_t) {}
  Arg(bool b) : kind(Kind::Signed), i(b ? 1 : 0) {}
  Arg(char c) : kind(Kind::Signed), i(c) {}
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
  Arg(I v) {
    if constexpr (std::is_unsigned_v<I>) {
      kind = Kind::Unsigned;
      u = v;
    } else {
      kind = Kind::Signed;
      i = v;
    }
  }
  template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
  Arg(E e) : Arg(static_cast<std::underlying_type_t<E>>(e)) {}
  Arg(double v) : kind(Kind::Real), d(v) {}
  Arg(float v) : kind(Kind::Real), d(v) {}
  Arg(const char* s) : kind(s ? Kind::Text : Kind::Null), text(s ? std::string_view(s) : std::string_view()) {}
  Arg(char* s) : Arg(static_cast<const char*>(s)) {}
  Arg(const std::string& s) : kind(Kind::Text), text(s) {}
  Arg(std::string_view s) : kind(Kind::Text), text(s) {}
  Arg(const plist::Value& v) : kind(Kind::Value), value(&v) {}
  Arg(const plist::Value* v) : kind(v ? Kind::Value : Kind::Null), value(v) {}
  Arg(plist::Value* v) : Arg(static_cast<const plist::Value*>(v)) {}
  template <typename T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg(nullptr)) {}
  template <typename T, std::enable_if_t<!std::is_same_v<T, char> && !std::is_same_v<T, plist::Value>, int> = 0>
  Arg(const T* p) : kind(p ? Kind::Pointer : Kind::Null), pointer(p) {}
};

// Formats fmt with args; "null" when fmt is null.
std::string format(const char* fmt, std::initializer_list<Arg> args);

extern std::atomic<bool> g_tested;
extern std::atomic<bool> g_enabled;
// Tests the marker file once per process and answers whether tracing is on.
bool test_marker_file();
inline bool tracing_enabled() {
  if (g_tested.load(std::memory_order_relaxed)) return g_enabled.load(std::memory_order_relaxed);
  return test_marker_file();
}

void write_trace(const std::string& message);
void write_error(const std::string& message);
// kzfail's NError writes nothing.
void set_errors_enabled(bool enabled);
// Forgets the marker test (tests only).
void reset_for_tests();
// The thread identity printed in lines: stable per thread, distinct between
// live threads.
std::uintptr_t thread_identity();

}  // namespace talmo::logging

template <typename... A>
inline void NLog(const char* fmt, const A&... args) {
  if (!talmo::logging::tracing_enabled()) return;
  talmo::logging::write_trace(talmo::logging::format(fmt, {talmo::logging::Arg(args)...}));
}

template <typename... A>
inline void NError(const char* fmt, const A&... args) {
  talmo::logging::write_error(talmo::logging::format(fmt, {talmo::logging::Arg(args)...}));
}
