// Directory search over NSS (layout in keelhub/directory.h).
#include "keelhub/directory.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "keelhub/nss_lookup.h"

namespace {

using plist::Array;
using plist::Dictionary;
using plist::Value;

// The attributes a caller may ask for; read_arguments drops names outside this list.
constexpr const char* kAttributes[] = {"RecordName",       "UniqueID",  "PrimaryGroupID", "RealName",
                                       "NFSHomeDirectory", "UserShell", "GroupMembership"};
// getpwent and getgrent share one walk per process.
std::mutex g_walk_mutex;

// rfind from position 0 matches only at the start, so "dsRecTypeStandard:Users" becomes "Users"
// and a bare "Users" passes unchanged.
std::string without_prefix(const std::string& s, const char* prefix) {
  const std::string p = prefix;
  return s.rfind(p, 0) == 0 ? s.substr(p.size()) : s;
}

// Bytes pass through unsigned char because tolower is undefined for negative char values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

enum class Kind { All, Is, StartsWith, EndsWith, Contains };

// The defaults are the search made when no argument narrows it: both record types and every name.
// An empty attribute set means all attributes.
struct Search {
  bool users = true;
  bool groups = true;
  std::set<std::string> attributes;
  Kind kind = Kind::All;
  std::string text;
  std::size_t most = kDirectoryDefaultRecords;
};

// An exact match respects case; the other kinds compare lowercased copies of both sides.
bool matches(const Search& s, const std::string& name) {
  if (s.kind == Kind::All) return true;
  if (s.kind == Kind::Is) return name == s.text;
  const std::string n = lower(name), t = lower(s.text);
  switch (s.kind) {
    case Kind::StartsWith: return n.starts_with(t);
    case Kind::EndsWith: return n.ends_with(t);
    case Kind::Contains: return n.find(t) != std::string::npos;
    default: return false;
  }
}

// Group ids without a group entry are skipped, and a failed id lookup gives an empty array, so the
// user's record is still delivered.
Array group_names_of(const char* user, gid_t primary) {
  Array names;
  const auto gids = keelhub::group_ids_of_user(user, primary);
  if (!gids) return names;
  // A separate buffer is needed: `user` points into the caller's passwd buffer, which must stay
  // intact while groups are looked up.
  keelhub::NssBuffer buf;
  for (gid_t gid : *gids) {
    group g{};
    group* found = nullptr;
    const int rc = buf.call([&](char* data, std::size_t size) { return getgrgid_r(gid, &g, data, size, &found); });
    if (rc == 0 && found) names.emplace_back(found->gr_name);
  }
  return names;
}

Value user_record(const Search& s, const passwd& p) {
  Dictionary r{{"recordType", "Users"}};
  auto want = [&](const char* a) { return s.attributes.empty() || s.attributes.count(a); };
  if (want("RecordName")) r.set("RecordName", p.pw_name);
  if (want("UniqueID")) r.set("UniqueID", static_cast<std::int64_t>(p.pw_uid));
  if (want("PrimaryGroupID")) r.set("PrimaryGroupID", static_cast<std::int64_t>(p.pw_gid));
  if (want("RealName")) r.set("RealName", p.pw_gecos ? p.pw_gecos : "");
  if (want("NFSHomeDirectory")) r.set("NFSHomeDirectory", p.pw_dir ? p.pw_dir : "");
  if (want("UserShell")) r.set("UserShell", p.pw_shell ? p.pw_shell : "");
  // The groups cost one lookup per id, so they are resolved only when the attribute is wanted.
  if (want("GroupMembership")) r.set("GroupMembership", group_names_of(p.pw_name, p.pw_gid));
  return r;
}

Value group_record(const Search& s, const group& g) {
  Dictionary r{{"recordType", "Groups"}};
  auto want = [&](const char* a) { return s.attributes.empty() || s.attributes.count(a); };
  if (want("RecordName")) r.set("RecordName", g.gr_name);
  // For a group this is its own id; attributes that only users have are left out of the record
  // even when asked for.
  if (want("PrimaryGroupID")) r.set("PrimaryGroupID", static_cast<std::int64_t>(g.gr_gid));
  if (want("GroupMembership")) {
    Array members;
    for (char** m = g.gr_mem; m && *m; ++m) members.emplace_back(*m);
    r.set("GroupMembership", std::move(members));
  }
  return r;
}

// Fills the search from the arguments; false when one is unusable.
bool read_arguments(Search& s, const Value* types, const Value* attributes, const Value* kind, const Value* text,
                    const Value* most) {
  if (types) {
    const Array* list = types->array_if();
    if (!list) return false;
    // A given list replaces the default of both types, so an empty array searches nothing.
    s.users = s.groups = false;
    for (const Value& t : *list) {
      const std::string* name = t.string_if();
      if (!name) return false;
      const std::string bare = without_prefix(*name, "dsRecTypeStandard:");
      if (bare == "Users") {
        s.users = true;
      } else if (bare == "Groups") {
        s.groups = true;
      } else {
        return false;
      }
    }
  }
  if (attributes) {
    const Array* list = attributes->array_if();
    if (!list) return false;
    for (const Value& a : *list) {
      const std::string* name = a.string_if();
      if (!name) return false;
      const std::string bare = without_prefix(*name, "dsAttrTypeStandard:");
      // An unknown attribute is ignored, whereas an unknown record type above fails the whole
      // search.
      if (std::find(std::begin(kAttributes), std::end(kAttributes), bare) != std::end(kAttributes))
        s.attributes.insert(bare);
    }
    // Only unknown attributes asked for: the records still name their type.
    if (s.attributes.empty()) s.attributes.insert("recordType");
  }
  if (kind && !kind->is_string()) return false;
  if (text && !text->is_string()) return false;
  // The filter needs both a kind and a non-empty text. Without either, every name matches and the
  // kind's spelling is not checked.
  if (kind && text && !text->string_if()->empty()) {
    const std::string& k = *kind->string_if();
    if (k == "nameIs") {
      s.kind = Kind::Is;
    } else if (k == "nameStartsWith") {
      s.kind = Kind::StartsWith;
    } else if (k == "nameEndsWith") {
      s.kind = Kind::EndsWith;
    } else if (k == "nameContains") {
      s.kind = Kind::Contains;
    } else {
      return false;
    }
    s.text = *text->string_if();
  }
  if (most && most->is_number()) {
    const std::int64_t n = most->int_or(0);
    // Numbers below 1 keep the default limit, and larger ones are cut to kDirectoryMaxRecords.
    if (n >= 1) s.most = static_cast<std::size_t>(std::min(n, kDirectoryMaxRecords));
  }
  return true;
}

}  // namespace

// Returns nothing for an unusable argument or a record too large to read; no match is an ordinary
// result with an empty array. The node path is only echoed back, and the optional arguments are
// only checked for their type.
std::optional<Value> DSGetValueMatchedListOfRecords(const Value* node_path, const Value* record_types,
                                                    const Value* attribute_types, const Value* match_kind,
                                                    const Value* match_text, const Value* max_records,
                                                    const Value* optional_arguments) {
  if (node_path && !node_path->is_string()) return std::nullopt;
  if (optional_arguments && !optional_arguments->is_dictionary()) return std::nullopt;
  Search s;
  if (!read_arguments(s, record_types, attribute_types, match_kind, match_text, max_records)) return std::nullopt;

  Array records;
  bool more = false;
  // `more` is set by the first record that no longer fits, not by reaching the limit: with a limit
  // of 2, two matches leave it false and a third sets it.
  auto add = [&](Value record) {
    if (records.size() >= s.most) {
      more = true;
      return false;
    }
    records.push_back(std::move(record));
    return true;
  };
  // Each lookup grows its buffer until the record fits; a record too large
  // for any fails the search rather than ending it short without a word.
  keelhub::NssBuffer buf;
  // An exact name is looked up directly, without a walk or its lock. A name held by both a user
  // and a group gives two records, the user first.
  if (s.kind == Kind::Is) {
    if (s.users) {
      passwd p{};
      passwd* found = nullptr;
      const int rc =
          buf.call([&](char* data, std::size_t size) { return getpwnam_r(s.text.c_str(), &p, data, size, &found); });
      // Only ERANGE fails the search; other errors count as no such user.
      if (rc == ERANGE) return std::nullopt;
      if (rc == 0 && found) add(user_record(s, p));
    }
    if (s.groups) {
      group g{};
      group* found = nullptr;
      const int rc =
          buf.call([&](char* data, std::size_t size) { return getgrnam_r(s.text.c_str(), &g, data, size, &found); });
      if (rc == ERANGE) return std::nullopt;
      if (rc == 0 && found) add(group_record(s, g));
    }
  } else {
    // Held until both walks end, since another search rewinding the shared position would make
    // this one repeat or skip records.
    std::lock_guard<std::mutex> guard(g_walk_mutex);
    int rc = 0;
    if (s.users) {
      setpwent();
      passwd p{};
      passwd* found = nullptr;
      while (!more) {
        rc = buf.call([&](char* data, std::size_t size) { return getpwent_r(&p, data, size, &found); });
        if (rc != 0 || !found) break;
        if (matches(s, p.pw_name) && !add(user_record(s, p))) break;
      }
      endpwent();
    }
    // After an ERANGE the group walk is skipped, because it would overwrite rc and hide the
    // failure tested below.
    if (s.groups && !more && rc != ERANGE) {
      setgrent();
      group g{};
      group* found = nullptr;
      while (!more) {
        rc = buf.call([&](char* data, std::size_t size) { return getgrent_r(&g, data, size, &found); });
        if (rc != 0 || !found) break;
        if (matches(s, g.gr_name) && !add(group_record(s, g))) break;
      }
      endgrent();
    }
    if (rc == ERANGE) return std::nullopt;
  }
  // Counted before the array is moved into the result, after which its size would no longer be the
  // number of records.
  const std::uint64_t count = records.size();
  return Value(Dictionary{
      {"recordsArray", std::move(records)},
      {"nbRecords", count},
      {"moreRecords", more},
      {"nodePath", node_path ? *node_path->string_if() : std::string("/Search")},
  });
}
