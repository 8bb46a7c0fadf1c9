// The directory records query: match kind and text from the name filters
// when the request gives no "patternKey".
#include "talmofss/talmofss_directoryservices.h"

#include "keelhub/libkeelhubcommon.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

namespace {

// Turns a roster request into the arguments of a single directory search. Each field reaches the
// search only if it has the expected plist type; a field of another type is passed as a null
// pointer, just like an absent one. Without a string "patternKey", the name filters choose match
// kind and text together, and the registration at the end puts the function into the handler
// table.
const Value* typed(const Value& request, const char* key, plist::Type type) {
  const Value* v = request.get(key);
  if (!v) return nullptr;
  if (type == plist::Type::Integer) return v->is_number() ? v : nullptr;
  return v->type() == type ? v : nullptr;
}

// A name filter's text, unless absent, not a string or "*".
const std::string* filter_text(const Value& request, const char* key) {
  const std::string* s = request.get_string(key);
  return s && *s != "*" ? s : nullptr;
}

}  // namespace

std::optional<std::string> get_roster_records(const Value& request, Value* reply) {
  const Value* kind = typed(request, "patternKey", plist::Type::String);
  const Value* text = typed(request, "patternText", plist::Type::String);
  // Declared outside the branch because kind and text may point at them until the search call
  // below has returned.
  Value chosen_kind, chosen_text;
  if (!kind) {
    const std::string* starts = filter_text(request, "startsWithName");
    const std::string* ends = filter_text(request, "endsWithName");
    const std::string* contains = filter_text(request, "containsName");
    // Only one kind goes into the call, so the first match wins: "ab" with "ab" gives nameIs "ab",
    // while "a" with "b" gives nameStartsWith "a" and leaves the other filters unused.
    if (starts && ends && *starts == *ends) {
      chosen_kind = "nameIs", chosen_text = *starts;
    } else if (starts) {
      chosen_kind = "nameStartsWith", chosen_text = *starts;
    } else if (ends) {
      chosen_kind = "nameEndsWith", chosen_text = *ends;
    } else if (contains) {
      chosen_kind = "nameContains", chosen_text = *contains;
    }
    // A chosen filter also replaces any "patternText"; with no filter, kind stays null and the
    // request's text is passed on.
    if (!chosen_kind.is_null()) {
      kind = &chosen_kind;
      text = &chosen_text;
    }
  }
  std::optional<Value> result = DSGetValueMatchedListOfRecords(
      typed(request, "nodePath", plist::Type::String), typed(request, "recordTypesArray", plist::Type::Array),
      typed(request, "attributeTypesArray", plist::Type::Array), kind, text,
      typed(request, "maxRecords", plist::Type::Integer), typed(request, "optionalArguments", plist::Type::Dictionary));
  if (!result) return std::string("CANNOT_MALLOC_ERR");
  *reply = std::move(*result);
  return std::nullopt;
}

namespace {
const Registration<Error(const Value&, Value*, keelhub::Context*)> registered(
    &Handlers::get_roster_records,
    [](const Value& request, Value* reply, keelhub::Context*) { return get_roster_records(request, reply); });
}  // namespace

}  // namespace talmofss
