// Property-list values: the one data type that crosses every boundary of the
// system (requests, replies, files, contexts). A Value is a tree of booleans,
// signed and unsigned 64-bit integers, reals, strings, byte data, dates,
// arrays and insertion-ordered dictionaries; "null" stands for no value and is
// never written to a file. Copies are deep; equality is deep.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace plist {

enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

const char* type_name(Type t);

// Raw bytes (<data>).
struct Data {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Data&) const = default;
};

// A point in time, seconds since 1970-01-01T00:00:00Z; fractions are kept.
struct Date {
  double seconds_since_1970 = 0;
  static Date now();
  bool operator==(const Date&) const = default;
};

class Value;
using Array = std::vector<Value>;

// Dictionary that keeps its keys in insertion order. Setting an existing key
// replaces its value in place.
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);
  // Takes entries whose keys the caller knows to be distinct, in their order.
  static Dictionary from_distinct_entries(std::vector<Entry> entries);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Typed member lookup: the member's contents, or nullptr when the key is
  // absent or its value is of another type. find_number gives the member
  // itself when it is a number (booleans included).
  const std::string* find_string(std::string_view key) const;
  const Dictionary* find_dict(std::string_view key) const;
  Dictionary* find_dict(std::string_view key);
  const Array* find_array(std::string_view key) const;
  Array* find_array(std::string_view key);
  const Value* find_number(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  Value& set(std::string key, Value value);
  // Returns the value for key, inserting a null value when absent.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);
  void clear();

  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  std::vector<std::string> keys() const;

  // Order matters for equality of the written form but not for value
  // equality: two dictionaries are equal when they hold equal values under
  // the same keys.
  bool operator==(const Dictionary& other) const;

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
  Value(I i) {
    if constexpr (std::is_unsigned_v<I>) {
      v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = static_cast<std::int64_t>(i);
    }
  }
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dictionary d) : v_(std::move(d)) {}

  Type type() const;
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_integer() const {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_);
  }
  bool is_unsigned() const { return std::holds_alternative<std::uint64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  // Booleans count as numbers (0 or 1).
  bool is_number() const { return is_bool() || is_integer() || is_real(); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_data() const { return std::holds_alternative<Data>(v_); }
  bool is_date() const { return std::holds_alternative<Date>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_dictionary() const { return std::holds_alternative<Dictionary>(v_); }

  // Pointers to the contents, or nullptr when the value is of another type.
  const std::string* string_if() const { return std::get_if<std::string>(&v_); }
  std::string* string_if() { return std::get_if<std::string>(&v_); }
  const Array* array_if() const { return std::get_if<Array>(&v_); }
  Array* array_if() { return std::get_if<Array>(&v_); }
  const Dictionary* dict_if() const { return std::get_if<Dictionary>(&v_); }
  Dictionary* dict_if() { return std::get_if<Dictionary>(&v_); }
  const Data* data_if() const { return std::get_if<Data>(&v_); }
  const Date* date_if() const { return std::get_if<Date>(&v_); }

  // Numeric views; none when the value is not a number. Reals are truncated
  // toward zero for the integer views; out-of-range values give none.
  std::optional<std::int64_t> as_int64() const;
  std::optional<std::uint64_t> as_uint64() const;
  std::optional<double> as_double() const;

  // The string, or fallback when not a string.
  std::string string_or(std::string_view fallback = {}) const;
  // The number as int64, or fallback when not a number.
  std::int64_t int_or(std::int64_t fallback = 0) const;

  // The system's truth rule: the string "YES" or a number with a true value.
  bool truth() const;

  // Dictionary member lookup; nullptr when this is not a dictionary or the
  // key is absent.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  // Typed member lookup (as Dictionary's find_string and the rest); nullptr
  // also when this is not a dictionary.
  const std::string* get_string(std::string_view key) const;
  const Dictionary* get_dict(std::string_view key) const;
  Dictionary* get_dict(std::string_view key);
  const Array* get_array(std::string_view key) const;
  Array* get_array(std::string_view key);
  const Value* get_number(std::string_view key) const;
  // The string member key, or fallback / nullopt when it is absent or not a
  // string.
  std::string string_at(std::string_view key, std::string_view fallback = {}) const;
  std::optional<std::string> optional_string(std::string_view key) const;

  // Readable one-line-per-level text, as used by the log's %@ placeholder.
  std::string describe() const;

  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Data, Date, Array, Dictionary>
      v_;
};

inline void Dictionary::clear() { entries_.clear(); }
inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline Dictionary::iterator Dictionary::begin() { return entries_.begin(); }
inline Dictionary::iterator Dictionary::end() { return entries_.end(); }
inline Dictionary::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::const_iterator Dictionary::end() const { return entries_.end(); }

// Truth of an optional member: false when absent.
inline bool truth_of(const Value* v) { return v != nullptr && v->truth(); }

}  // namespace plist
