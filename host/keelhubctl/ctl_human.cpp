// Human output of keelhubctl.
#include "ctl_human.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string_view>

#include "platform/plist/json.h"
#include "platform/text.h"

namespace keelhubctl {

namespace {

// Formats a reply as text for a terminal. human starts render at depth 0; render and render_array
// call each other down the tree and append to one string, indenting two spaces a level. A plain
// value under a key becomes text through cell_of, which lets in_units try the key's name first and
// falls back to cell. An array of dictionaries goes through table, which pads by display width and
// adds colour only after padding, so escape codes do not count towards a column.
constexpr const char* kBold = "\033[1m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kReset = "\033[0m";

bool plain(const plist::Value& v) { return !v.is_array() && !v.is_dictionary(); }

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A number under a key that names what it counts, in words and units.
std::optional<std::string> in_units(const std::string& key, const plist::Value& v) {
  // Booleans are left to cell, which writes them as yes or no.
  if (!v.is_number() || v.is_bool()) return std::nullopt;
  const double n = v.as_double().value_or(0);
  if (key == "TotalSize" || key == "RemainingSize" || key == "ramBytes" || ends_with(key, "Bytes") || key == "size" ||
      key == "free") {
    return bytes_text(n);
  }
  if (key == "Uptime" || key == "uptime") return duration_text(n);
  if (key == "cpuHz") {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f GHz", n / 1e9);
    return std::string(buf);
  }
  if (key == "State") {
    // A volume's FSM as the port mapper lists it.
    static const char* const kStates[] = {"down", "standby", "active"};
    const auto i = static_cast<long long>(n);
    // The range test keeps i inside kStates, and comparing back with n refuses fractions: 1.5
    // becomes 1, which differs, so the plain number is shown.
    if (i >= 0 && i <= 2 && static_cast<double>(i) == n) return std::string(kStates[i]);
  }
  if (key == "showVolume") {
    static const char* const kMounts[] = {"not mounted", "mounted read-only", "mounted read-write"};
    const auto i = static_cast<long long>(n);
    if (i >= 0 && i <= 2 && static_cast<double>(i) == n) return std::string(kMounts[i]);
  }
  return std::nullopt;
}

std::string cell_of(const std::string& key, const plist::Value& v) {
  auto unit = in_units(key, v);
  return unit ? *unit : cell(v);
}

std::string paint(const std::string& text, const char* code, bool colour) {
  return colour ? code + text + kReset : text;
}

// Display width in terminal columns: UTF-8 continuation bytes take none.
size_t width(const std::string& s) {
  // Bytes of the form 10xxxxxx are skipped, so a two-byte UTF-8 letter counts as one column.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool table_of_dictionaries(const plist::Array& a) {
  // all_of is true of an empty array, hence the separate test.
  return !a.empty() && std::all_of(a.begin(), a.end(), [](const plist::Value& v) { return v.is_dictionary(); });
}

void render(std::string& out, const plist::Value& v, int depth, bool colour);

void render_array(std::string& out, const plist::Array& a, int depth, bool colour) {
  const std::string pad(static_cast<size_t>(depth) * 2, ' ');
  if (table_of_dictionaries(a)) {
    // Columns: keys with a plain value in any row, in the order first met.
    std::vector<std::string> heads;
    for (const auto& row : a) {
      for (const auto& [k, v] : *row.dict_if()) {
        // One plain value in some row is enough for a column; a nested value under the same key in
        // another row then shows as a count such as "3 items".
        if (plain(v) && std::find(heads.begin(), heads.end(), k) == heads.end()) heads.push_back(k);
      }
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : a) {
      std::vector<std::string> cells;
      for (const auto& h : heads) {
        const plist::Value* v = row.get(h);
        // A missing key still gets an empty cell, which keeps the later cells under their own
        // headings.
        cells.push_back(v ? cell_of(h, *v) : "");
      }
      rows.push_back(std::move(cells));
    }
    // Dictionaries without a single plain value give no headings; they fall through to the item
    // list below, which shows their nested contents.
    if (!heads.empty()) {
      std::string t = table(heads, rows, colour);
      // table ends its text with a line break, so find succeeds on each pass and at moves past it
      // until the text is used up.
      for (size_t at = 0; at < t.size();) {
        size_t nl = t.find('\n', at);
        out += pad + t.substr(at, nl - at + 1);
        at = nl + 1;
      }
      return;
    }
  }
  for (const auto& item : a) {
    if (plain(item)) {
      out += pad + "- " + cell(item) + "\n";
    } else {
      out += pad + "-\n";
      render(out, item, depth + 1, colour);
    }
  }
}

void render(std::string& out, const plist::Value& v, int depth, bool colour) {
  const std::string pad(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_array()) return render_array(out, *v.array_if(), depth, colour);
  if (!v.is_dictionary()) {
    out += pad + cell(v) + "\n";
    return;
  }
  for (const auto& [k, child] : *v.dict_if()) {
    // Only an "error" key of the reply itself turns red; one deeper down is painted like other
    // keys.
    const bool is_error = depth == 0 && k == "error";
    std::string key = paint(k + ":", is_error ? kRed : kBold, colour);
    // This test must come before the plain one, since a string is plain and would be printed
    // there. An empty secret does go on to that branch and shows as an empty value.
    if (k == "sharedSecret" && child.is_string() && !child.string_if()->empty()) {
      // A secret is not put on a screen others may see; the machine forms keep it.
      out += pad + key + " (" + std::to_string(child.string_if()->size()) +
             " characters, not shown; --output xml or json has it)\n";
    } else if (plain(child)) {
      out += pad + key + " " + (is_error ? paint(cell(child), kRed, colour) : cell_of(k, child)) + "\n";
    } else if ((child.is_array() && child.array_if()->empty()) || (child.is_dictionary() && child.dict_if()->empty())) {
      out += pad + key + " (none)\n";
    } else {
      out += pad + key + "\n";
      render(out, child, depth + 1, colour);
    }
  }
}

}  // namespace

std::string bytes_text(double n) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB"};
  // Written as a negation so that NaN is refused along with negative numbers: comparisons with NaN
  // are false.
  if (!(n >= 0)) return "";
  size_t i = 0;
  // Stops at the last unit, so larger numbers keep growing in PiB: 2^61 bytes gives "2048 PiB".
  while (n >= 1024 && i + 1 < std::size(kUnits)) {
    n /= 1024;
    ++i;
  }
  char buf[48];
  if (i == 0) {
    std::snprintf(buf, sizeof buf, "%.0f %s", n, n == 1 ? "byte" : "bytes");
  } else if (n >= 100 || n == std::floor(n)) {
    std::snprintf(buf, sizeof buf, "%.0f %s", n, kUnits[i]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", n, kUnits[i]);
  }
  return buf;
}

std::string duration_text(double seconds) {
  if (!(seconds >= 0)) return "";
  const auto s = static_cast<long long>(seconds);
  // The smaller unit is left out when it is zero, so 3600 gives "1 h". What lies below the second
  // unit is cut, not rounded: 93784 gives "1 d 2 h" and loses 3 minutes and 4 seconds.
  auto part = [](long long a, const char* ua, long long b, const char* ub) {
    return std::to_string(a) + " " + ua + (b ? " " + std::to_string(b) + " " + ub : "");
  };
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return part(s / 60, "min", s % 60, "s");
  if (s < 86400) return part(s / 3600, "h", (s % 3600) / 60, "min");
  return part(s / 86400, "d", (s % 86400) / 3600, "h");
}

std::string cell(const plist::Value& v) {
  switch (v.type()) {
    case plist::Type::Bool: return v.truth() ? "yes" : "no";
    case plist::Type::String: {
      // One line per cell: a line break would break the table.
      std::string s = *v.string_if();
      std::replace(s.begin(), s.end(), '\n', ' ');
      std::replace(s.begin(), s.end(), '\t', ' ');
      return s;
    }
    case plist::Type::Array: return std::to_string(v.array_if()->size()) + " items";
    case plist::Type::Dictionary: return std::to_string(v.dict_if()->size()) + " keys";
    // Unsigned values are read separately because those above the int64 range have no signed form.
    case plist::Type::Integer: return v.is_unsigned() ? std::to_string(*v.as_uint64()) : std::to_string(*v.as_int64());
    case plist::Type::Real: {
      double d = *v.as_double();
      // JSON has no number for NaN or the infinities, so they are named here before to_json is
      // reached.
      if (std::isnan(d)) return "nan";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      return plist::to_json(v);
    }
    case plist::Type::Date: return plist::date_json_text(*v.date_if());
    case plist::Type::Data: return platform::base64_encode(v.data_if()->bytes);
    case plist::Type::Null: return "";
  }
  return "";
}

std::string table(const std::vector<std::string>& heads, const std::vector<std::vector<std::string>>& rows,
                  bool colour) {
  std::vector<size_t> widths;
  for (const auto& h : heads) widths.push_back(width(h));
  for (const auto& r : rows) {
    // Cells beyond the last heading are ignored, here and in line below.
    for (size_t i = 0; i < r.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], width(r[i]));
  }
  auto line = [&](const std::vector<std::string>& cells, bool head) {
    std::string l;
    for (size_t i = 0; i < widths.size(); ++i) {
      std::string c = i < cells.size() ? cells[i] : "";
      bool last = i + 1 == widths.size();
      // The subtraction cannot wrap below zero, because widths[i] is already at least the width of
      // each cell in its column. The last column needs no padding, as nothing follows it.
      std::string padded = last ? c : c + std::string(widths[i] - width(c), ' ') + "  ";
      l += head ? paint(padded, kBold, colour) : padded;
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    return l + "\n";
  };
  std::string out = line(heads, true);
  for (const auto& r : rows) out += line(r, false);
  return out;
}

std::string human(const plist::Value& reply, bool colour) {
  std::string out;
  render(out, reply, 0, colour);
  return out;
}

}  // namespace keelhubctl
