// NLog/NError: the marker-file switch, the run-time checked formatter and the
// line prefix.
#include "common/talmo_logging.h"

#include <cstdio>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log_sink.h"
#include "platform/paths.h"

namespace talmo::logging {

// Set once the marker file has been looked at; g_enabled holds the answer from then on.
std::atomic<bool> g_tested{false};
std::atomic<bool> g_enabled{false};

namespace {

// Consulted by write_error alone; trace lines don't depend on it.
std::atomic<bool> g_errors_enabled{true};

constexpr const char* kMarkerFile = "/var/keelhubd/enable_vorn_logging";

// One parsed placeholder. -1 means "not given", which differs from 0: "%f" has precision -1 and
// "%.0f" has 0. Length letters aren't kept, because render picks the length from the argument's
// kind.
struct Conversion {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 0;
};

// snprintf returns the full length even when it cuts the text. Up to 127 characters fit the small
// buffer with its terminator; from 128 on, a second run fills a string of the exact size. A
// formatting error gives an empty text.
std::string printf_to_string(const char* format_text, auto... values) {
  char small[128];
  int n = std::snprintf(small, sizeof small, format_text, values...);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format_text, values...);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// Rebuilds the placeholder with a length that fits the captured value: "%-5d" with length "ll"
// becomes "%-5lld". This keeps the format and the type handed to snprintf in step.
std::string conversion_text(const Conversion& s, const char* length, char conversion) {
  std::string out(1, '%');
  out += s.flags;
  if (s.width >= 0) out += std::to_string(s.width);
  if (s.precision >= 0) {
    out += '.';
    out += std::to_string(s.precision);
  }
  out += length;
  out += conversion;
  return out;
}

// Pads text to the conversion's width (left-justified with '-'), after cutting it
// to the precision for %s.
std::string pad(std::string text, const Conversion& s, bool apply_precision) {
  // The cut comes before the fill, so "%5.2s" with "abc" gives three spaces and "ab". Both count
  // bytes, not characters.
  if (apply_precision && s.precision >= 0 && text.size() > static_cast<std::size_t>(s.precision))
    text.resize(static_cast<std::size_t>(s.precision));
  if (s.width > 0 && text.size() < static_cast<std::size_t>(s.width)) {
    std::string fill(static_cast<std::size_t>(s.width) - text.size(), ' ');
    text = s.flags.find('-') != std::string::npos ? text + fill : fill + text;
  }
  return text;
}

std::string object_text(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Null: return "(null)";
    case Arg::Kind::Signed: return std::to_string(a.i);
    case Arg::Kind::Unsigned: return std::to_string(a.u);
    case Arg::Kind::Real: return printf_to_string("%g", a.d);
    case Arg::Kind::Text: return std::string(a.text);
    case Arg::Kind::Value: return a.value->describe();
    case Arg::Kind::Pointer: return printf_to_string("%p", a.pointer);
  }
  return "(null)";
}

// The captured kind, not the placeholder's letter, decides which field of the argument is read. A
// mismatch therefore ends in a conversion or in object_text.
std::string render(const Conversion& s, const Arg& a) {
  const char c = s.conversion;
  switch (c) {
    case 'd':
    case 'i':
      if (a.kind == Arg::Kind::Signed) return printf_to_string(conversion_text(s, "ll", 'd').c_str(), (long long)a.i);
      // Printed with 'u' even for %d, so values above the signed range don't turn negative.
      if (a.kind == Arg::Kind::Unsigned)
        return printf_to_string(conversion_text(s, "ll", 'u').c_str(), (unsigned long long)a.u);
      if (a.kind == Arg::Kind::Real) return printf_to_string(conversion_text(s, "ll", 'd').c_str(), (long long)a.d);
      return pad(object_text(a), s, false);
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      // Signed values were widened to 64 bits when captured, so -1 under %x prints sixteen f's,
      // also when it was passed as an int.
      if (a.kind == Arg::Kind::Signed)
        return printf_to_string(conversion_text(s, "ll", c).c_str(), static_cast<unsigned long long>(a.i));
      if (a.kind == Arg::Kind::Unsigned)
        return printf_to_string(conversion_text(s, "ll", c).c_str(), (unsigned long long)a.u);
      if (a.kind == Arg::Kind::Real)
        return printf_to_string(conversion_text(s, "ll", c).c_str(), static_cast<unsigned long long>(a.d));
      return pad(object_text(a), s, false);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      // Integers and numeric plist values are converted first: "%.1f" with 3 prints "3.0".
      // Anything else is printed as text.
      double d = 0;
      if (a.kind == Arg::Kind::Real) d = a.d;
      else if (a.kind == Arg::Kind::Signed) d = static_cast<double>(a.i);
      else if (a.kind == Arg::Kind::Unsigned) d = static_cast<double>(a.u);
      else if (a.kind == Arg::Kind::Value && a.value->as_double()) d = *a.value->as_double();
      else return pad(object_text(a), s, false);
      return printf_to_string(conversion_text(s, "", c).c_str(), d);
    }
    case 'c':
      if (a.kind == Arg::Kind::Signed || a.kind == Arg::Kind::Unsigned)
        return pad(
            std::string(1, static_cast<char>(a.kind == Arg::Kind::Signed ? a.i : static_cast<std::int64_t>(a.u))), s,
            false);
      return pad(object_text(a), s, false);
    case 's':
      // %s prints a plist string's own characters, while %@ goes through describe().
      if (a.kind == Arg::Kind::Value && a.value->is_string()) return pad(*a.value->string_if(), s, true);
      return pad(object_text(a), s, true);
    case 'p':
      if (a.kind == Arg::Kind::Pointer) return pad(printf_to_string("%p", a.pointer), s, false);
      return pad(object_text(a), s, false);
    case '@':
    // %@ honours the width but ignores a precision.
    default: return pad(object_text(a), s, false);
  }
}

}  // namespace

// Walks the format once and takes arguments from left to right. Arguments left over at the end are
// ignored.
std::string format(const char* fmt, std::initializer_list<Arg> args) {
  if (fmt == nullptr) return "null";
  std::string out;
  const Arg* next = args.begin();
  // Gives null once the arguments are used up, so no read goes past the list.
  auto take = [&]() -> const Arg* { return next != args.end() ? next++ : nullptr; };
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      continue;
    }
    Conversion s;
    while (*p && std::string_view("-+ #0'").find(*p) != std::string_view::npos) s.flags += *p++;
    if (*p == '*') {
      // A '*' uses up an argument ahead of the value itself. A negative width means
      // left-justified: -8 becomes the flag '-' and width 8.
      const Arg* w = take();
      s.width = w && w->kind == Arg::Kind::Signed ? static_cast<int>(w->i) : 0;
      if (s.width < 0) {
        s.flags += '-';
        s.width = -s.width;
      }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') s.width = (s.width < 0 ? 0 : s.width) * 10 + (*p++ - '0');
    }
    if (*p == '.') {
      ++p;
      // A dot without digits counts as precision 0, as in printf.
      s.precision = 0;
      if (*p == '*') {
        const Arg* w = take();
        s.precision = w && w->kind == Arg::Kind::Signed && w->i >= 0 ? static_cast<int>(w->i) : 0;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') s.precision = s.precision * 10 + (*p++ - '0');
      }
    }
    // Limits the padding that a format from the string table can ask for: "%9999d" is filled to
    // 4096 characters.
    if (s.width > 4096) s.width = 4096;
    if (s.precision > 4096) s.precision = 4096;
    while (*p && std::string_view("hlLqjzt").find(*p) != std::string_view::npos) ++p;
    if (*p == '\0') {
      out.append(start);  // dangling '%...' at the end: keep it as text
      break;
    }
    s.conversion = *p;
    // The placeholder prints nothing and takes no value, so the next placeholder gets the argument
    // it would have had.
    if (s.conversion == 'n') continue;  // never write through an argument
    // An unknown letter leaves the placeholder in the output as written, and no value is taken for
    // it.
    if (std::string_view("diuxXofFeEgGaAcsp@").find(s.conversion) == std::string_view::npos) {
      out.append(start, static_cast<std::size_t>(p - start + 1));
      continue;
    }
    const Arg* a = take();
    out += a ? render(s, *a) : std::string("(missing)");
  }
  return out;
}

// Threads that arrive together may each run the test, but the only value they can store in
// g_enabled here is true. lstat doesn't follow links, so a link whose target is gone still counts
// as the marker.
bool test_marker_file() {
  if (!g_tested.load(std::memory_order_acquire)) {
    struct stat st;
    // The answer is stored before g_tested, so a thread that sees g_tested set through the acquire
    // load above also sees the answer.
    if (::lstat(platform::system_path(kMarkerFile).c_str(), &st) == 0) g_enabled.store(true, std::memory_order_release);
    g_tested.store(true, std::memory_order_release);
  }
  return g_enabled.load(std::memory_order_acquire);
}

std::uintptr_t thread_identity() { return static_cast<std::uintptr_t>(pthread_self()); }

namespace {

// The message is appended as a string and never used as a format here, so a '%' in it needs no
// care.
void write_with_prefix(const char* tag, const std::string& message) {
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "vorn: [%d/%llX] %s", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(thread_identity()), tag);
  platform::log_line(std::string(prefix) + message);
}

}  // namespace

void write_trace(const std::string& message) { write_with_prefix("", message); }

// NError has already formatted the message by now; the switch saves only the output.
void write_error(const std::string& message) {
  if (!g_errors_enabled.load(std::memory_order_relaxed)) return;
  write_with_prefix("ERROR: ", message);
}

void set_errors_enabled(bool enabled) { g_errors_enabled.store(enabled, std::memory_order_relaxed); }

// The next NLog looks for the marker again. The switch for error lines stays as it is.
void reset_for_tests() {
  g_tested.store(false);
  g_enabled.store(false);
}

}  // namespace talmo::logging
