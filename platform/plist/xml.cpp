// XML property-list reader and writer over pugixml. The reader checks every
// scalar strictly; the writer emits the standard document with tab indent.
#include "platform/plist/xml.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <unordered_map>

#include "platform/atomic_file.h"
#include "platform/plist/date.h"
#include "platform/text.h"

namespace plist {
namespace {

// Deepest level element() accepts. The top value is level 0, so level 512 still reads and level
// 513 is refused. The reader recurses once per level, and this bounds its stack use.
constexpr int kMaxDepth = 512;

// All character data of a node (text and CDATA pieces together).
std::string text_of(const pugi::xml_node& node) {
  // Only direct children count, so the text of a nested element is left out. Several pieces arise
  // when a comment or a CDATA section interrupts the text.
  std::string out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  return out;
}

struct Reader {
  std::string reason;

  // Keeps the first reason given and returns false, so a caller can report and give up in one
  // statement.
  bool fail(std::string why) {
    if (reason.empty()) reason = std::move(why);
    return false;
  }

  // Takes an optional sign, then decimal digits or 0x with hex digits: -0x10 gives -16. The sign
  // is removed by hand because from_chars accepts no plus, and no minus for an unsigned target; a
  // second sign, as in +-5, is therefore refused.
  bool integer(std::string_view text, Value& out) {
    if (text.empty()) return fail("empty <integer>");
    bool negative = text.front() == '-';
    std::string_view digits = text;
    if (negative || text.front() == '+') digits.remove_prefix(1);
    int base = 10;
    // A size over 2 means something follows the prefix. A bare 0x stays decimal, parsing stops at
    // the x, and the end check below refuses it.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    if (digits.empty()) return fail("<integer> without digits: " + std::string(text));
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc::result_out_of_range) return fail("<integer> out of range: " + std::string(text));
    // from_chars stops at the first character that is no digit and still reports success, so
    // without the pointer check 12abc would read as 12.
    if (ec != std::errc() || ptr != digits.data() + digits.size())
      return fail("<integer> is not a number: " + std::string(text));
    if (negative) {
      // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed
      // here.
      if (magnitude > 9223372036854775808ULL) return fail("<integer> out of range: " + std::string(text));
      // Unsigned subtraction wraps where signed negation would overflow. For a magnitude of 2^63
      // the result is 2^63 again, whose bits are the smallest int64_t.
      out = Value(static_cast<std::int64_t>(0 - magnitude));
    } else if (magnitude > 9223372036854775807ULL) {
      // From 2^63 up to 2^64-1 a number fits only the unsigned type.
      out = Value(magnitude);
    } else {
      out = Value(static_cast<std::int64_t>(magnitude));
    }
    return true;
  }

  bool real(std::string_view text, Value& out) {
    // strtod needs a terminated string, which a view does not promise.
    std::string s(text);
    if (s == "nan") {
      out = Value(std::nan(""));
      return true;
    }
    if (s == "+infinity" || s == "inf" || s == "infinity") {
      out = Value(HUGE_VAL);
      return true;
    }
    if (s == "-infinity" || s == "-inf") {
      out = Value(-HUGE_VAL);
      return true;
    }
    if (s.empty()) return fail("empty <real>");
    char* end = nullptr;
    // strtod leaves errno alone on success, so an old ERANGE has to be cleared first.
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return fail("<real> is not a number: " + s);
    // ERANGE also reports underflow. Only overflow is refused: 1e400 fails, while 1e-400 passes
    // with the tiny or zero result.
    if (errno == ERANGE && std::isinf(d)) return fail("<real> out of range: " + s);
    out = Value(d);
    return true;
  }

  bool date(std::string_view text, Value& out) {
    std::string why;
    auto d = parse_date(text, &why);
    if (!d) return fail("bad <date>: " + std::string(text) + " (" + why + ")");
    out = Value(*d);
    return true;
  }

  bool data(std::string_view text, Value& out) {
    // Lenient mode skips white space, so line breaks and indentation inside the element need no
    // trimming beforehand.
    std::optional<std::string> bytes = platform::base64_decode(text, platform::Base64Input::Lenient);
    if (!bytes) return fail("bad base64 in <data>");
    out = Value(Data{std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
    return true;
  }

  bool element(const pugi::xml_node& node, Value& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    std::string_view name = node.name();
    if (name == "dict") {
      // Indexed while read, so a large dictionary costs linear time; a
      // repeated key keeps its first place and takes the last value.
      std::vector<Dictionary::Entry> entries;
      // Maps a key to its position in entries. With keys a, b, a the third finds position 0 and
      // replaces that value, leaving two entries in the order a, b. This upholds the distinct keys
      // that from_distinct_entries is promised.
      std::unordered_map<std::string, std::size_t> index;
      for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        if (std::string_view(child.name()) != "key") return fail("<dict> member without <key>");
        std::string key = text_of(child);
        pugi::xml_node value_node = child.next_sibling();
        while (value_node && value_node.type() != pugi::node_element) value_node = value_node.next_sibling();
        if (!value_node) return fail("<key>" + key + "</key> without a value");
        Value v;
        if (!element(value_node, v, depth + 1)) return false;
        // entries.size() is taken before the append, so it is the slot the new entry will get. The
        // index keeps its own copy of the key, which leaves key free to be moved below.
        auto [at, added] = index.try_emplace(key, entries.size());
        if (added) {
          entries.emplace_back(std::move(key), std::move(v));
        } else {
          entries[at->second].second = std::move(v);
        }
        // Continue from the value; the loop's own step then moves on to the next key.
        child = value_node;
      }
      out = Value(Dictionary::from_distinct_entries(std::move(entries)));
      return true;
    }
    if (name == "array") {
      Array arr;
      for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        Value v;
        if (!element(child, v, depth + 1)) return false;
        arr.push_back(std::move(v));
      }
      out = Value(std::move(arr));
      return true;
    }
    if (name == "string") {
      // Not trimmed, unlike the numbers and dates: white space is part of a string.
      out = Value(text_of(node));
      return true;
    }
    // The trimmed view points into the temporary returned by text_of, which lives until this full
    // expression ends and so outlasts the call.
    if (name == "integer") return integer(platform::trim(text_of(node)), out);
    if (name == "real") return real(platform::trim(text_of(node)), out);
    if (name == "true") {
      out = Value(true);
      return true;
    }
    if (name == "false") {
      out = Value(false);
      return true;
    }
    if (name == "date") return date(platform::trim(text_of(node)), out);
    if (name == "data") return data(text_of(node), out);
    return fail("unknown element <" + std::string(name) + ">");
  }
};

void escape_into(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        // A carriage return becomes a numeric reference because XML parsers turn a raw one into a
        // newline. The unsigned cast keeps UTF-8 bytes from 0x80 up, negative where char is
        // signed, out of this branch.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
          out += "&#" + std::to_string(static_cast<int>(c)) + ";";
        } else {
          out += c;
        }
    }
  }
}

// XML has no NUL character, not even as a reference.
bool writable_text(std::string_view text, std::string* reason) {
  if (text.find('\0') == std::string_view::npos) return true;
  if (reason) *reason = "a string holding a NUL character cannot be written";
  return false;
}

// Where the text holds a NUL, as a byte or as a character reference (&#0;,
// &#x00;): pugixml would end the text there and drop what follows.
std::optional<std::size_t> nul_in(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\0') return at;
    if (text[at] != '&' || at + 2 >= text.size() || text[at + 1] != '#') continue;
    std::size_t p = at + 2;
    if (text[p] == 'x' || text[p] == 'X') ++p;
    const std::size_t digits = p;
    while (p < text.size() && text[p] == '0') ++p;
    if (p > digits && p < text.size() && text[p] == ';') return at;
  }
  return std::nullopt;
}

bool write_value(const Value& v, std::string& out, int depth, std::string* reason) {
  const std::string indent(static_cast<std::size_t>(depth), '\t');
  char buf[64];
  switch (v.type()) {
    case Type::Null:
      if (reason) *reason = "null value cannot be written";
      return false;
    case Type::Bool: out += indent + (v.truth() ? "<true/>\n" : "<false/>\n"); return true;
    case Type::Integer:
      out += indent + "<integer>";
      out += v.is_unsigned() ? std::to_string(*v.as_uint64()) : std::to_string(*v.as_int64());
      out += "</integer>\n";
      return true;
    case Type::Real: {
      double d = *v.as_double();
      out += indent + "<real>";
      if (std::isnan(d)) out += "nan";
      else if (std::isinf(d)) out += d > 0 ? "+infinity" : "-infinity";
      else {
        std::snprintf(buf, sizeof buf, "%.17g", d);
        out += buf;
      }
      out += "</real>\n";
      return true;
    }
    case Type::String:
      if (!writable_text(*v.string_if(), reason)) return false;
      out += indent + "<string>";
      escape_into(out, *v.string_if());
      out += "</string>\n";
      return true;
    case Type::Data: out += indent + "<data>" + platform::base64_encode(v.data_if()->bytes) + "</data>\n"; return true;
    case Type::Date: {
      // Whole seconds, the form every property-list reader takes.
      auto text = format_date(*v.date_if(), DateStyle::Xml);
      if (!text) {
        std::snprintf(buf, sizeof buf, "%.17g", v.date_if()->seconds_since_1970);
        if (reason) *reason = std::string("a date ") + kDateRangeText + " cannot be written (" + buf + " s since 1970)";
        return false;
      }
      out += indent + "<date>" + *text + "</date>\n";
      return true;
    }
    case Type::Array: {
      const Array& a = *v.array_if();
      if (a.empty()) {
        out += indent + "<array/>\n";
        return true;
      }
      out += indent + "<array>\n";
      for (const Value& item : a)
        if (!write_value(item, out, depth + 1, reason)) return false;
      out += indent + "</array>\n";
      return true;
    }
    case Type::Dictionary: {
      const Dictionary& d = *v.dict_if();
      if (d.empty()) {
        out += indent + "<dict/>\n";
        return true;
      }
      out += indent + "<dict>\n";
      for (const auto& [key, value] : d) {
        if (!writable_text(key, reason)) return false;
        out += indent + "\t<key>";
        escape_into(out, key);
        out += "</key>\n";
        if (!write_value(value, out, depth + 1, reason)) return false;
      }
      out += indent + "</dict>\n";
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Value> parse_xml(std::string_view text, std::string* reason) {
  if (auto at = nul_in(text)) {
    if (reason) *reason = "a NUL character at offset " + std::to_string(*at) + " (a property list cannot hold it)";
    return std::nullopt;
  }
  pugi::xml_document doc;
  // No entity expansion beyond the predefined ones; DTD ignored.
  pugi::xml_parse_result result = doc.load_buffer(
      text.data(), text.size(), (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol, pugi::encoding_utf8);
  if (!result) {
    if (reason)
      *reason = std::string("malformed XML: ") + result.description() + " at offset " + std::to_string(result.offset);
    return std::nullopt;
  }
  pugi::xml_node top = doc.document_element();
  if (!top) {
    if (reason) *reason = "empty document";
    return std::nullopt;
  }
  if (std::string_view(top.name()) == "plist") {
    top = top.first_child();
    while (top && top.type() != pugi::node_element) top = top.next_sibling();
    if (!top) {
      if (reason) *reason = "<plist> without a value";
      return std::nullopt;
    }
  }
  Reader reader;
  Value out;
  if (!reader.element(top, out, 0)) {
    if (reason) *reason = reader.reason;
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> to_xml(const Value& value, std::string* reason) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  if (!write_value(value, out, 0, reason)) return std::nullopt;
  out += "</plist>\n";
  return out;
}

std::optional<Value> read_file(const std::string& path, std::string* reason) {
  std::string text;
  if (!platform::read_whole_file(path, &text, reason)) return std::nullopt;
  return parse_xml(text, reason);
}

bool write_file(const std::string& path, const Value& value, mode_t mask, std::string* reason) {
  // The text is complete before the file is touched, so a value that cannot be written leaves the
  // existing file alone.
  auto xml = to_xml(value, reason);
  if (!xml) return false;
  return platform::replace_file_atomically(path, *xml, mask, reason);
}

}  // namespace plist
