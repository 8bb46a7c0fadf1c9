// Pieces of the listed log files (rules in keelhub/tail.h).
#include "keelhub/tail.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char* kFileNotFound = "FILE_NOT_FOUND_ERR";

// Guards the sources and the id counter below.
std::mutex g_sources_mutex;
std::map<int, std::function<std::vector<keelhub::TailFile>()>> g_sources;
int g_next_id = 0;

std::vector<keelhub::TailFile> listed_files() {
  // The functions are copied under the lock and called after its release, so a slow source holds
  // up no other thread and one that creates a TailSource does not deadlock.
  std::vector<std::function<std::vector<keelhub::TailFile>()>> sources;
  {
    std::lock_guard<std::mutex> guard(g_sources_mutex);
    for (const auto& [id, fn] : g_sources) sources.push_back(fn);
  }
  std::vector<keelhub::TailFile> files;
  for (const auto& fn : sources) {
    for (keelhub::TailFile& f : fn()) files.push_back(std::move(f));
  }
  return files;
}

// Walks the parts between slashes: "/a/../b" fails at its second part, while empty parts, as in
// "/a//b", pass. A NUL is refused because C calls would stop at it.
bool clean_absolute(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Without the slash after the prefix, "/var/log2/x" would count as inside "/var/log".
bool inside(const std::string& path, const std::string& directory) {
  if (directory == "/") return true;
  return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
         path[directory.size()] == '/';
}

// The listed log named path, or none.
std::optional<keelhub::TailFile> listed_log(const std::string& path) {
  if (!clean_absolute(path)) return std::nullopt;
  for (keelhub::TailFile& listed : listed_files()) {
    // When two sources list the same name the older one wins, as the map is walked in id order.
    if (listed.name == path) return std::move(listed);
  }
  return std::nullopt;
}

// The file to open for a listed log, or none when it may not be read.
std::optional<std::string> allowed_file(const keelhub::TailFile& listed) {
  if (!clean_absolute(listed.file)) return std::nullopt;
  const std::string file = listed.outside_root ? listed.file : platform::system_path(listed.file);
  std::optional<std::string> real = real_path(file);
  // The directory is resolved before the file's own link is followed: a link /var/log/a to /etc/b
  // gives /etc/b against /var/log and is refused, while a log directory that is itself a link
  // still works.
  std::optional<std::string> directory = real_path(directory_of(file));
  if (!real || !directory || !inside(*real, *directory)) return std::nullopt;
  return real;
}

// Appends the UTF-8 text of bytes, invalid sequences as U+FFFD and control
// characters (but tab, line feed, carriage return) as "?".
void append_text(std::string& out, const char* bytes, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool ok = length > 0 && i + length <= n;
    for (std::size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    if (ok && length == 3) {
      const unsigned char c1 = static_cast<unsigned char>(bytes[i + 1]);
      // E0 followed by less than A0 is an overlong form, ED followed by A0 or more a surrogate.
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && length == 4) {
      const unsigned char c1 = static_cast<unsigned char>(bytes[i + 1]);
      // F0 followed by less than 90 is overlong, F4 followed by 90 or more lies beyond U+10FFFF.
      ok = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (!ok) {
      // Only one byte is skipped, so a valid character right after it is kept; a cut-off E2 82 at
      // the end gives two replacements.
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out.append(bytes + i, length);
    i += length;
  }
}

std::optional<std::int64_t> integer_of(const plist::Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  std::optional<double> d = v->as_double();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  // Casting a double outside the range of int64_t is undefined, so values near the limits are
  // clamped first.
  if (*d >= 9.2e18) return INT64_MAX;
  if (*d <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(*d);
}

}  // namespace

std::optional<std::string> do_get_tail_contents(const std::string& path, plist::Value* offset, plist::Value* amount,
                                                std::string* contents, keelhub::Context*, const plist::Value&) {
  if (!contents) return std::string(kFileNotFound);
  const std::optional<keelhub::TailFile> listed = listed_log(path);
  if (!listed) return std::string(kFileNotFound);
  if (listed->read) return listed->read(offset, amount, contents);
  std::optional<std::string> file = allowed_file(*listed);
  if (!file) return std::string(kFileNotFound);
  // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can refuse it; O_NOFOLLOW
  // refuses a link put in place of the resolved file.
  platform::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string(kFileNotFound);

  std::int64_t want = integer_of(amount).value_or(0);
  if (want <= 0) want = kTailDefaultAmount;
  want = std::min(want, kTailMaxAmount);
  const std::int64_t size = st.st_size;
  std::int64_t from = integer_of(offset).value_or(-1);
  const bool from_end = from < 0;
  if (from_end) {
    from = std::max<std::int64_t>(0, size - want);
  } else if (from > size) {
    // The file is now shorter than the caller's offset, as after a truncation, so it is read from
    // its start. An offset equal to the size is valid and yields nothing new.
    from = 0;
  }
  const std::int64_t length = std::min(want, size - from);
  std::string bytes(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)), '\0');
  std::size_t got = 0;
  // pread may return less than asked; a file that shrank meanwhile ends the loop early with what
  // was read.
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(from) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::size_t begin = 0;
  // From the end, a piece that starts inside a line starts at the next one.
  if (from_end && from > 0) {
    const std::size_t newline = bytes.find('\n');
    begin = newline == std::string::npos ? bytes.size() : newline + 1;
  }
  // Normally only whole lines are handed out: "ab\ncd" ends at 3 and leaves "cd" for the next
  // call. A full piece without a usable line break is returned as it is, or a line longer than
  // want would never be passed.
  std::size_t end = bytes.size();
  const std::size_t last_break = bytes.find_last_of('\n');
  if (last_break != std::string::npos && last_break + 1 > begin) {
    end = last_break + 1;
  } else if (got < static_cast<std::size_t>(want)) {
    end = begin;  // an unfinished line: wait until it is whole
  }
  std::string text;
  append_text(text, bytes.data() + begin, end - begin);
  *contents = std::move(text);
  // Both count bytes of the file, not of the converted text: a piece read from 60 with begin 5 and
  // end 38 gives offset 98 and amount 33.
  if (offset) *offset = from + static_cast<std::int64_t>(end);
  if (amount) *amount = static_cast<std::int64_t>(end - begin);
  return std::nullopt;
}

namespace keelhub {

TailSource::TailSource(std::function<std::vector<std::string>()> files)
    : TailSource(std::function<std::vector<TailFile>()>([files = std::move(files)] {
        std::vector<TailFile> named;
        for (std::string& f : files()) named.push_back({f, f});
        return named;
      })) {}

// The function is only stored here; it runs anew for each lookup, so a changed list is seen at the
// next request.
TailSource::TailSource(std::function<std::vector<TailFile>()> files) {
  std::lock_guard<std::mutex> guard(g_sources_mutex);
  id_ = ++g_next_id;
  g_sources.emplace(id_, std::move(files));
}

TailSource::~TailSource() {
  std::lock_guard<std::mutex> guard(g_sources_mutex);
  g_sources.erase(id_);
}

}  // namespace keelhub
