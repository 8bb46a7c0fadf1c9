// JSON in and out for keelhubctl, over nlohmann::ordered_json so that
// dictionaries keep their order.
#include "ctl_json.h"

#include <nlohmann/json.hpp>

#include "platform/plist/xml.h"
#include "platform/text.h"

namespace keelhubctl {

namespace {

using Json = nlohmann::ordered_json;

// Converts property-list values to JSON text and back, by recursion both ways. to_json() has out()
// build an ordered tree and then prints it; from_json() parses the text into such a tree and has
// in() rebuild the values. in() carries the path walked so far, so a refusal can name its place,
// and the first refused value ends the whole conversion. Dates going out are cut from the XML
// writer's text between its date tags, or are empty if the tags are not found.
std::string date_text(const plist::Value& v) {
  // The XML writer owns the one date format; take its text.
  auto xml = plist::to_xml(v).value_or("");
  auto a = xml.find("<date>"), b = xml.find("</date>");
  return a == std::string::npos || b == std::string::npos ? "" : xml.substr(a + 6, b - a - 6);
}

Json out(const plist::Value& v) {
  switch (v.type()) {
    case plist::Type::Null: return nullptr;
    case plist::Type::Bool: return v.truth();
    case plist::Type::Integer:
      // Two returns rather than one conditional expression: mixing the types there would convert
      // to unsigned, and -1 would come out as 18446744073709551615.
      if (v.is_unsigned()) return *v.as_uint64();
      return *v.as_int64();
    case plist::Type::Real: return *v.as_double();
    case plist::Type::String: return *v.string_if();
    case plist::Type::Data: return platform::base64_encode(v.data_if()->bytes);
    case plist::Type::Date: return date_text(v);
    case plist::Type::Array: {
      // A default Json is null, so an empty array would print as null without this; the same holds
      // for the object below.
      Json a = Json::array();
      for (const auto& item : *v.array_if()) a.push_back(out(item));
      return a;
    }
    case plist::Type::Dictionary: {
      Json o = Json::object();
      for (const auto& [k, child] : *v.dict_if()) o[k] = out(child);
      return o;
    }
  }
  return nullptr;
}

// The outermost value has depth 0, so depth 256 is still accepted and 257 is refused. This bounds
// the recursion of in().
constexpr int kMaxDepth = 256;

// Whoever refuses a value writes *reason; the callers above only pass the empty result on, so the
// deepest place stays named.
std::optional<plist::Value> in(const Json& j, const std::string& where, std::string* reason, int depth = 0) {
  if (depth > kMaxDepth) {
    *reason = "nested deeper than " + std::to_string(kMaxDepth) + " at " + where;
    return std::nullopt;
  }
  switch (j.type()) {
    case Json::value_t::null: *reason = "null at " + where + " (a property list has no null)"; return std::nullopt;
    case Json::value_t::boolean: return plist::Value(j.get<bool>());
    case Json::value_t::number_integer: return plist::Value(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // nlohmann parses every non-negative integer as unsigned. 42 is therefore brought back to
      // signed, and only values from 9223372036854775808 up stay unsigned.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return plist::Value(static_cast<std::int64_t>(u));
      return plist::Value(u);
    }
    case Json::value_t::number_float: return plist::Value(j.get<double>());
    case Json::value_t::string: return plist::Value(j.get<std::string>());
    case Json::value_t::array: {
      plist::Array a;
      for (size_t i = 0; i < j.size(); ++i) {
        // The path grows with each step: the third element under key "luns" is "top.luns[2]".
        auto item = in(j[i], where + "[" + std::to_string(i) + "]", reason, depth + 1);
        if (!item) return std::nullopt;
        a.push_back(std::move(*item));
      }
      return plist::Value(std::move(a));
    }
    case Json::value_t::object: {
      plist::Dictionary d;
      for (const auto& [k, child] : j.items()) {
        auto item = in(child, where + "." + k, reason, depth + 1);
        if (!item) return std::nullopt;
        d.set(k, std::move(*item));
      }
      return plist::Value(std::move(d));
    }
    default: *reason = "unusable value at " + where; return std::nullopt;
  }
}

}  // namespace

std::string to_json(const plist::Value& value) {
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw.
  return out(value).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<plist::Value> from_json(std::string_view text, std::string* reason) {
  // Without exceptions a syntax error yields a discarded value, which must be tested before in()
  // sees the tree.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    *reason = "not JSON";
    return std::nullopt;
  }
  return in(j, "top", reason);
}

}  // namespace keelhubctl
