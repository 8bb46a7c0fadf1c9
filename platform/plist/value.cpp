// Property-list value type: construction, views, deep equality, description.
#include "platform/plist/value.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/plist/date.h"

namespace plist {

// Implements the property-list tree: a dictionary over a plain vector, and a value over a variant
// with typed views, numeric conversions, equality and a text dump. Keyed lookups come down to
// Dictionary::find(), a linear scan, and the typed ones add a type check that turns a mismatch
// into nullptr. Value's own lookups first ask dict_if(), so they can be chained on any type of
// value without testing it beforehand. describe() walks the tree recursively and appends to one
// string.
const char* type_name(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Integer: return "integer";
    case Type::Real: return "real";
    case Type::String: return "string";
    case Type::Data: return "data";
    case Type::Date: return "date";
    case Type::Array: return "array";
    case Type::Dictionary: return "dictionary";
  }
  return "unknown";
}

Date Date::now() {
  using namespace std::chrono;
  return Date{duration<double>(system_clock::now().time_since_epoch()).count()};
}

// --- Dictionary --------------------------------------------------------------

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  // Going through set() means that a repeated key keeps its first position and takes its last
  // value.
  for (const auto& e : entries) set(e.first, e.second);
}

// Skips the scan that set() makes for each key. The keys are not checked: with a duplicate, find()
// would reach only the first entry, while size() and iteration would count both.
Dictionary Dictionary::from_distinct_entries(std::vector<Entry> entries) {
  Dictionary d;
  d.entries_ = std::move(entries);
  return d;
}

// The result points into entries_, so adding or erasing an entry can leave it dangling. The same
// holds for the references that set() and operator[] return.
const Value* Dictionary::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

const std::string* Dictionary::find_string(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->string_if() : nullptr;
}

const Dictionary* Dictionary::find_dict(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->dict_if() : nullptr;
}

Dictionary* Dictionary::find_dict(std::string_view key) {
  Value* v = find(key);
  return v ? v->dict_if() : nullptr;
}

const Array* Dictionary::find_array(std::string_view key) const {
  const Value* v = find(key);
  return v ? v->array_if() : nullptr;
}

Array* Dictionary::find_array(std::string_view key) {
  Value* v = find(key);
  return v ? v->array_if() : nullptr;
}

const Value* Dictionary::find_number(std::string_view key) const {
  const Value* v = find(key);
  return v && v->is_number() ? v : nullptr;
}

Value& Dictionary::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

// Even a mere read of an absent key adds an entry and so changes size() and equality; find()
// leaves the dictionary as it is.
Value& Dictionary::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

bool Dictionary::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Erasing shifts the later entries down, which keeps their order but invalidates the
      // iterator, so the loop must end here.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// With equal sizes and distinct keys, finding each entry of this side in the other is enough, and
// no search in the opposite direction is needed. Each lookup is a scan, so the cost grows with the
// square of the size.
bool Dictionary::operator==(const Dictionary& other) const {
  if (size() != other.size()) return false;
  for (const auto& e : entries_) {
    const Value* v = other.find(e.first);
    if (v == nullptr || !(*v == e.second)) return false;
  }
  return true;
}

// --- Value -------------------------------------------------------------------

Type Value::type() const {
  // The numbers are the positions of the alternatives in the declaration of v_, so reordering or
  // inserting an alternative there means changing this switch. Signed and unsigned integers share
  // one type; is_unsigned() tells them apart.
  switch (v_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Bool;
    case 2:
    case 3: return Type::Integer;
    case 4: return Type::Real;
    case 5: return Type::String;
    case 6: return Type::Data;
    case 7: return Type::Date;
    case 8: return Type::Array;
    default: return Type::Dictionary;
  }
}

std::optional<std::int64_t> Value::as_int64() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const double* d = std::get_if<double>(&v_)) {
    // The limits are 2^63 and -2^63, which doubles hold exactly. INT64_MAX would round up to 2^63
    // as a double, hence >= for the upper limit, while -2^63 itself still fits. The test must
    // precede the cast, which is undefined for values outside the range.
    if (!std::isfinite(*d) || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Unsigned integers and reals are handled here first, because as_int64() would give none for
// values above INT64_MAX. Booleans and signed integers take the path through it.
std::optional<std::uint64_t> Value::as_uint64() const {
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (const double* d = std::get_if<double>(&v_)) {
    // The lower limit is -1.0 and not 0 because of truncation: -0.5 becomes 0 and is accepted. The
    // upper limit is 2^64.
    if (!std::isfinite(*d) || *d >= 18446744073709551616.0 || *d <= -1.0) return std::nullopt;
    return static_cast<std::uint64_t>(*d);
  }
  auto i = as_int64();
  if (!i || *i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

// Integers beyond 2^53 in size may be rounded to a nearby double.
std::optional<double> Value::as_double() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b ? 1.0 : 0.0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const double* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::string Value::string_or(std::string_view fallback) const {
  if (const std::string* s = string_if()) return *s;
  return std::string(fallback);
}

// The fallback is also returned for a number that int64 cannot hold, such as an unsigned 2^63 or a
// NaN.
std::int64_t Value::int_or(std::int64_t fallback) const {
  auto i = as_int64();
  return i ? *i : fallback;
}

// The string match is exact, so "yes" and "1" are false. A NaN is true, since it compares unequal
// to zero. Null, data, dates, arrays and dictionaries are false, even when they have contents.
bool Value::truth() const {
  if (const std::string* s = string_if()) return *s == "YES";
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return *i != 0;
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v_)) return *u != 0;
  if (const double* d = std::get_if<double>(&v_)) return *d != 0.0;
  return false;
}

const Value* Value::get(std::string_view key) const {
  const Dictionary* d = dict_if();
  return d ? d->find(key) : nullptr;
}

Value* Value::get(std::string_view key) {
  Dictionary* d = dict_if();
  return d ? d->find(key) : nullptr;
}

const std::string* Value::get_string(std::string_view key) const {
  const Dictionary* d = dict_if();
  return d ? d->find_string(key) : nullptr;
}

const Dictionary* Value::get_dict(std::string_view key) const {
  const Dictionary* d = dict_if();
  return d ? d->find_dict(key) : nullptr;
}

Dictionary* Value::get_dict(std::string_view key) {
  Dictionary* d = dict_if();
  return d ? d->find_dict(key) : nullptr;
}

const Array* Value::get_array(std::string_view key) const {
  const Dictionary* d = dict_if();
  return d ? d->find_array(key) : nullptr;
}

Array* Value::get_array(std::string_view key) {
  Dictionary* d = dict_if();
  return d ? d->find_array(key) : nullptr;
}

const Value* Value::get_number(std::string_view key) const {
  const Dictionary* d = dict_if();
  return d ? d->find_number(key) : nullptr;
}

std::string Value::string_at(std::string_view key, std::string_view fallback) const {
  const std::string* s = get_string(key);
  return s ? *s : std::string(fallback);
}

std::optional<std::string> Value::optional_string(std::string_view key) const {
  const std::string* s = get_string(key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

bool Value::operator==(const Value& other) const {
  // Integers compare by numeric value whatever their signedness.
  if (is_integer() && other.is_integer()) {
    // With mixed signedness both sides must fit int64: signed 5 equals unsigned 5, while an
    // unsigned 2^63 gives none and so equals no signed value.
    if (is_unsigned() == other.is_unsigned()) return v_ == other.v_;
    auto a = as_int64();
    auto b = other.as_int64();
    return a && b && *a == *b;
  }
  // Different alternatives are unequal, so the integer 1, the real 1.0 and true all differ. Arrays
  // and dictionaries recurse through their own equality, and a NaN anywhere inside makes even a
  // copy unequal.
  return v_ == other.v_;
}

namespace {

// Leaves a string bare when it is not empty and holds only alphanumerics, the listed punctuation
// and bytes from 0x80 up, so UTF-8 letters alone do not force quotes. An empty string becomes ""
// and stays visible.
std::string quote(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) {
    // isalnum() is undefined for negative values, which a plain char can hold for bytes from 0x80
    // up.
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '.' || c == '/' || c == '-' || c == ':' || u >= 0x80)) {
      plain = false;
      break;
    }
  }
  if (plain) return s;
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

void describe_into(const Value& v, std::string& out, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
  const std::string inner(static_cast<std::size_t>(depth + 1) * 4, ' ');
  char buf[64];
  switch (v.type()) {
    case Type::Null: out += "(null)"; break;
    case Type::Bool: out += v.truth() ? "1" : "0"; break;
    case Type::Integer:
      if (v.is_unsigned()) out += std::to_string(*v.as_uint64());
      else out += std::to_string(*v.as_int64());
      break;
    case Type::Real:
      std::snprintf(buf, sizeof buf, "%.17g", *v.as_double());
      out += buf;
      break;
    case Type::String: out += *v.string_if(); break;
    case Type::Data: {
      out += '<';
      const auto& bytes = v.data_if()->bytes;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 4 == 0) out += ' ';
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
      }
      out += '>';
      break;
    }
    case Type::Date: out += display_date(*v.date_if(), DateStyle::Text); break;
    case Type::Array: {
      const Array& a = *v.array_if();
      out += "(\n";
      for (std::size_t i = 0; i < a.size(); ++i) {
        out += inner;
        if (a[i].is_string()) out += quote(*a[i].string_if());
        else describe_into(a[i], out, depth + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out += indent + ")";
      break;
    }
    case Type::Dictionary: {
      out += "{\n";
      for (const auto& [key, value] : *v.dict_if()) {
        out += inner + quote(key) + " = ";
        if (value.is_string()) out += quote(*value.string_if());
        else describe_into(value, out, depth + 1);
        out += ";\n";
      }
      out += indent + "}";
      break;
    }
  }
}

}  // namespace

std::string Value::describe() const {
  std::string out;
  describe_into(*this, out, 0);
  return out;
}

}  // namespace plist
