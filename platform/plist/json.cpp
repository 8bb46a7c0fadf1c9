// JSON in and out over nlohmann::ordered_json, so dictionaries keep their
// order. The tagged forms are laid out in json.h.
#include "platform/plist/json.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/plist/date.h"
#include "platform/text.h"

namespace plist {

namespace {

using Json = nlohmann::ordered_json;

// Turns property-list values into JSON text and back. to_json walks the value with out, which
// wraps what plain JSON cannot carry exactly, such as large integers, non-finite reals, data and
// dates, in an object whose one key is a $ tag. from_json parses the text and lets Reader walk the
// result and unwrap the same tags. Reader stops at the first failure and reports the place as a
// path such as top.list[2].
constexpr std::int64_t kMaxExact = (std::int64_t{1} << 53) - 1;
// The top value has depth 0, so depth 256 is still read and 257 is refused, which bounds Reader's
// recursion. A $dictionary wrapper uses up one level of its own.
constexpr int kMaxDepth = 256;

// out and Reader must agree on this list. A key added here but not in Reader::tag would be read as
// a date, the case left over at its end.
bool is_tag(std::string_view key) {
  return key == "$integer" || key == "$real" || key == "$data" || key == "$date" || key == "$dictionary";
}

Json tagged(const char* tag, Json value) {
  Json o = Json::object();
  o[tag] = std::move(value);
  return o;
}

// The text as written: a byte that does not belong to UTF-8 (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, beyond
// U+10FFFF) becomes U+FFFD.
std::string as_utf8(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // A length of 0 marks a byte that cannot start a sequence, such as a stray continuation byte.
    std::size_t length = 0;
    std::uint32_t code = 0;
    // The smallest code that needs this many bytes. C0 AF decodes to 0x2F, below 0x80, and is thus
    // refused as overlong.
    std::uint32_t least = 0;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07u, least = 0x10000;
    }
    // Checking the length first keeps the loop inside the text when a sequence is cut off at the
    // end.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    valid = valid && code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // Skips one byte, not the whole expected length, so good text after a broken lead byte
      // survives: E2 41 gives U+FFFD and then A.
      ++i;
    }
  }
  return out;
}

Json out(const Value& v) {
  switch (v.type()) {
    case Type::Null: return nullptr;
    case Type::Bool: return v.truth();
    case Type::Integer:
      if (v.is_unsigned()) {
        auto u = *v.as_uint64();
        // Beyond 2^53 - 1 the number goes out as a string, since a JSON reader that holds numbers
        // as doubles would round it: 9007199254740993 would turn into 9007199254740992.
        if (u <= static_cast<std::uint64_t>(kMaxExact)) return u;
        return tagged("$integer", std::to_string(u));
      } else {
        auto i = *v.as_int64();
        if (i >= -kMaxExact && i <= kMaxExact) return i;
        return tagged("$integer", std::to_string(i));
      }
    case Type::Real: {
      double d = *v.as_double();
      if (std::isnan(d)) return tagged("$real", "nan");
      if (std::isinf(d)) return tagged("$real", d > 0 ? "inf" : "-inf");
      // The library writes a whole real with its point, 2.0 rather than 2, so it comes back as a
      // real and not as an integer.
      return d;
    }
    case Type::String: return *v.string_if();
    case Type::Data: return tagged("$data", platform::base64_encode(v.data_if()->bytes));
    case Type::Date:
      // A date no reader takes goes out as null, which is refused on the
      // way back in rather than read as another date.
      if (auto text = format_date(*v.date_if(), DateStyle::Json)) return tagged("$date", *text);
      return nullptr;
    case Type::Array: {
      Json a = Json::array();
      for (const auto& item : *v.array_if()) a.push_back(out(item));
      return a;
    }
    case Type::Dictionary: {
      Json o = Json::object();
      // Keys are made UTF-8 here, not by dump(): two keys that differ only
      // in other bytes become one member rather than a name written twice.
      for (const auto& [k, child] : *v.dict_if()) o[as_utf8(k)] = out(child);
      // A real dictionary that happens to look like a tag is wrapped once more: {"$date": "x"}
      // goes out as {"$dictionary": {"$date": "x"}} and so reads back as a dictionary.
      if (o.size() == 1 && is_tag(o.begin().key())) return tagged("$dictionary", std::move(o));
      return o;
    }
  }
  return nullptr;
}

class Reader {
 public:
  explicit Reader(std::string* reason) : reason_(reason) {}

  std::optional<Value> value(const Json& j, const std::string& where, int depth) {
    if (depth > kMaxDepth) return fail("nested deeper than " + std::to_string(kMaxDepth) + " at " + where);
    switch (j.type()) {
      case Json::value_t::null: return fail("null at " + where + " (a property list has no null)");
      case Json::value_t::boolean: return Value(j.get<bool>());
      case Json::value_t::number_integer: return Value(j.get<std::int64_t>());
      case Json::value_t::number_unsigned: {
        // The parser reports nonnegative integers as unsigned, so even 5 arrives here. What fits
        // is made signed, and only numbers above INT64_MAX stay unsigned.
        auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
        return Value(u);
      }
      case Json::value_t::number_float: return Value(j.get<double>());
      case Json::value_t::string:
        if (j.get_ref<const std::string&>().find('\0') != std::string::npos) return nul_at(where);
        return Value(j.get<std::string>());
      case Json::value_t::array: {
        Array a;
        a.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
          auto item = value(j[i], where + "[" + std::to_string(i) + "]", depth + 1);
          if (!item) return std::nullopt;
          a.push_back(std::move(*item));
        }
        return Value(std::move(a));
      }
      case Json::value_t::object:
        // A tag counts only as the sole key; an object with $date and a second member is an
        // ordinary dictionary.
        if (j.size() == 1 && is_tag(j.begin().key())) return tag(j.begin().key(), j.begin().value(), where, depth);
        return members(j, where, depth);
      default: return fail("unusable value at " + where);
    }
  }

 private:
  std::optional<Value> fail(const std::string& why) {
    if (reason_) *reason_ = why;
    return std::nullopt;
  }

  // No property-list file can hold the character (XML has none).
  std::optional<Value> nul_at(const std::string& where) {
    return fail("a NUL character at " + where + " (a property list cannot hold it)");
  }

  std::optional<Value> members(const Json& j, const std::string& where, int depth) {
    std::vector<Dictionary::Entry> entries;
    entries.reserve(j.size());
    // ordered_json holds one member per key, so the keys here are distinct.
    for (const auto& [k, child] : j.items()) {
      if (k.find('\0') != std::string::npos) return nul_at(where);
      auto item = value(child, where + "." + k, depth + 1);
      if (!item) return std::nullopt;
      entries.emplace_back(k, std::move(*item));
    }
    return Value(Dictionary::from_distinct_entries(std::move(entries)));
  }

  std::optional<Value> tag(const std::string& key, const Json& j, const std::string& where, int depth) {
    const std::string at = where + "." + key;
    // Goes straight to members, not through value, so that a tag key inside the wrapper is kept as
    // a plain key instead of being unwrapped again.
    if (key == "$dictionary") {
      if (!j.is_object()) return fail("not an object at " + at);
      return members(j, at, depth + 1);
    }
    if (key == "$real") {
      if (j.is_number()) return Value(j.get<double>());
      if (j == "nan") return Value(std::numeric_limits<double>::quiet_NaN());
      if (j == "inf") return Value(std::numeric_limits<double>::infinity());
      if (j == "-inf") return Value(-std::numeric_limits<double>::infinity());
      return fail("not a number, \"nan\", \"inf\" or \"-inf\" at " + at);
    }
    if (!j.is_string()) return fail("not a string at " + at);
    const auto& text = j.get_ref<const std::string&>();
    if (key == "$integer") return integer(text, at);
    if (key == "$data") {
      auto bytes = platform::base64_decode(text);
      if (!bytes) return fail("bad base64 at " + at);
      return Value(Data{std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
    }
    return date(text, at);
  }

  std::optional<Value> integer(const std::string& text, const std::string& at) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
    // strtoll and strtoull would take leading spaces or a plus sign, so the digits are checked
    // first. 20 digits are enough for the largest value, 18446744073709551615; leading zeros count
    // toward the limit.
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail("not a decimal integer at " + at);
    }
    // The conversions set errno on overflow but do not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    if (negative) {
      long long i = std::strtoll(text.c_str(), &end, 10);
      if (errno == ERANGE) return fail("integer out of range at " + at);
      return Value(static_cast<std::int64_t>(i));
    }
    unsigned long long u = std::strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE) return fail("integer out of range at " + at);
    if (u <= static_cast<unsigned long long>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
    return Value(static_cast<std::uint64_t>(u));
  }

  std::optional<Value> date(const std::string& text, const std::string& at) {
    std::string why;
    auto d = parse_date(text, &why);
    if (!d) return fail("bad date at " + at + ": " + text + " (" + why + ")");
    return Value(*d);
  }

  // Not owned and may be null; fail is the one place in Reader that writes through it.
  std::string* reason_;
};

}  // namespace

std::string date_json_text(const Date& date) { return display_date(date, DateStyle::Json); }

std::string to_json(const Value& value, bool compact) {
  // An indent of -1 puts everything on one line. Keys are already UTF-8 here but string values are
  // not checked, and the replace handler makes dump write U+FFFD for bad bytes instead of
  // throwing.
  return out(value).dump(compact ? -1 : 2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Value> from_json(std::string_view text, std::string* reason) {
  // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
  // before Reader sees it.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    if (reason) *reason = "not JSON";
    return std::nullopt;
  }
  return Reader(reason).value(j, "top", 0);
}

}  // namespace plist
