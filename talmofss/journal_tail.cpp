// Reading the system journal for "tailFile" (rules in journal_tail.h).
#include "talmofss/journal_tail.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>
#include <memory>

#include "keelhub/tail.h"

namespace talmofss {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kFileNotFound = "FILE_NOT_FOUND_ERR";

struct JournalCloser {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

std::string field(sd_journal* j, const char* name) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(j, name, &data, &length) < 0 || data == nullptr) return "";
  const std::string text(static_cast<const char*>(data), length);
  const std::size_t eq = text.find('=');
  return eq == std::string::npos ? "" : text.substr(eq + 1);
}

// The current entry: its line and its time.
std::string current_line(sd_journal* j, std::uint64_t* realtime) {
  *realtime = 0;
  sd_journal_get_realtime_usec(j, realtime);
  std::string identifier = field(j, "SYSLOG_IDENTIFIER");
  if (identifier.empty()) identifier = field(j, "_COMM");
  return journal_line(*realtime, field(j, "_HOSTNAME"), identifier, field(j, "_PID"), field(j, "MESSAGE"));
}

std::int64_t number_of(const plist::Value* v, std::int64_t fallback) {
  if (!v || !v->is_number()) return fallback;
  const std::optional<double> d = v->as_double();
  if (!d || !std::isfinite(*d)) return fallback;
  if (*d >= 9.2e18) return INT64_MAX;
  if (*d <= -9.2e18) return -1;
  return static_cast<std::int64_t>(*d);
}

}  // namespace

bool journal_available() {
  struct stat st {};
  return ::stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string journal_line(std::uint64_t realtime_usec, const std::string& host, const std::string& identifier,
                         const std::string& pid, const std::string& message) {
  const auto seconds = static_cast<std::time_t>(realtime_usec / 1000000);
  std::tm local{};
  char when[32] = "";
  if (::localtime_r(&seconds, &local) != nullptr) std::strftime(when, sizeof when, "%b %d %H:%M:%S", &local);
  std::string line = std::string(when) + " " + (host.empty() ? "localhost" : host) + " " +
                     (identifier.empty() ? "unknown" : identifier) + (pid.empty() ? "" : "[" + pid + "]") + ": ";
  for (char c : message) {
    const auto u = static_cast<unsigned char>(c);
    line += c == '\n' || c == '\r' ? ' ' : (u < 0x20 && c != '\t') || u == 0x7f ? '?' : c;
  }
  line += '\n';
  return line;
}

std::vector<std::string> keelhubd_journal_matches() {
  // syslog(3) and a unit's standard output both name the program.
  return {std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name, "_SYSTEMD_UNIT=keelhubd.service"};
}

std::optional<std::string> tail_journal(plist::Value* offset, plist::Value* amount, std::string* contents,
                                        const std::vector<std::string>& any_of) {
  if (contents == nullptr) return std::string(kFileNotFound);
  sd_journal* opened = nullptr;
  if (sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY) < 0 || opened == nullptr) return std::string(kFileNotFound);
  const Journal journal(opened);
  sd_journal* j = journal.get();
  for (const std::string& match : any_of) {
    if (sd_journal_add_match(j, match.data(), match.size()) < 0 || sd_journal_add_disjunction(j) < 0) {
      return std::string(kFileNotFound);
    }
  }

  std::int64_t want = number_of(amount, 0);
  if (want <= 0) want = kTailDefaultAmount;
  want = std::min(want, kTailMaxAmount);
  const std::int64_t from = number_of(offset, -1);

  std::string text;
  std::uint64_t next = from < 0 ? 0 : static_cast<std::uint64_t>(from);
  if (from < 0) {
    // The newest entries, collected backwards, as many as fit.
    std::deque<std::string> lines;
    std::size_t size = 0;
    std::uint64_t newest = 0;
    bool first = true;
    sd_journal_seek_tail(j);
    while (sd_journal_previous(j) > 0) {
      std::uint64_t at = 0;
      std::string line = current_line(j, &at);
      if (first) newest = at;
      first = false;
      if (size + line.size() > static_cast<std::size_t>(want)) break;
      size += line.size();
      lines.push_front(std::move(line));
    }
    for (const std::string& line : lines) text += line;
    next = first ? 0 : newest + 1;
  } else {
    sd_journal_seek_realtime_usec(j, next);
    while (sd_journal_next(j) > 0) {
      std::uint64_t at = 0;
      std::string line = current_line(j, &at);
      if (at < static_cast<std::uint64_t>(from)) continue;
      if (text.size() + line.size() > static_cast<std::size_t>(want)) break;
      text += line;
      next = at + 1;
    }
  }
  *contents = std::move(text);
  if (offset) *offset = static_cast<std::int64_t>(std::min<std::uint64_t>(next, INT64_MAX));
  if (amount) *amount = static_cast<std::int64_t>(contents->size());
  return std::nullopt;
}

}  // namespace talmofss
