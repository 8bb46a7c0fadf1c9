// Quotas of a volume over the admin client library (see the header for the
// records and the rules of a change list).
#include "common/talmo_brov_quotas.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/talmo_brov_interface.h"
#include "common/talmo_brov_volumes.h"
#include "common/talmo_logging.h"
#include "keelhub/nss_lookup.h"
#include "platform/text.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// These words are both the "type" values and the first half of an "_id_", so reading and applying
// must share them.
constexpr const char kUser[] = "user";
constexpr const char kGroup[] = "group";

// A name that fills its whole field may have no terminating zero, so the length is bounded by the
// field's size.
std::string field_text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// Decodes each sequence to its code point, because checking the byte patterns alone would let
// overlong forms and surrogates through. An empty string passes.
bool is_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte gives the number of continuation bytes and the top bits of the code point.
      // For E2 82 AC, extra is 2 and cp starts at 2, becomes 0x82 and ends as 0x20AC.
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // string is refused before any byte past it is read.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs each length, indexed by extra. C0 80 decodes to 0, which
    // is below 0x80, so it is refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The two words of an "_id_" around its one slash, or none.
std::optional<std::pair<std::string, std::string>> split_id(const std::string& id) {
  const std::vector<std::string> parts = platform::split(id, '/');
  // An id with a second slash gives three parts and is refused, so a name can't itself contain a
  // slash.
  if (parts.size() != 2) return std::nullopt;
  return std::make_pair(parts[0], parts[1]);
}

// A limit of a change record as the FSM can take it: absent (or not a
// number, which the conversions ignore) is fine; a number must be a whole,
// non-negative amount that fits max.
bool usable_limit(const Dictionary& change, const char* key, std::uint64_t max) {
  const Value* v = change.find(key);
  if (v == nullptr || !v->is_number()) return true;
  if (v->is_real()) {
    // Reals are tested before the conversion to an integer: 10.0 passes, while 10.5, -1.0,
    // infinity and NaN don't. The bound is 2^64, the first value too large for 64 bits.
    const double d = *v->as_double();
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return false;
  }
  const std::optional<std::uint64_t> u = v->as_uint64();
  return u && *u <= max;
}

// Looks the name up in the user or group database of this computer. Any type other than "user" is
// treated as a group, so the caller has to check the type first.
bool name_is_known(const std::string& name, const std::string& type) {
  keelhub::NssBuffer buffer;
  void* found = nullptr;
  int rc = 0;
  if (type == kUser) {
    passwd pw{};
    passwd* out = nullptr;
    rc = buffer.call([&](char* data, std::size_t size) { return ::getpwnam_r(name.c_str(), &pw, data, size, &out); });
    found = out;
  } else {
    group gr{};
    group* out = nullptr;
    rc = buffer.call([&](char* data, std::size_t size) { return ::getgrnam_r(name.c_str(), &gr, data, size, &out); });
    found = out;
  }
  // Both tests are needed: the lookup functions return 0 with a null result when the name simply
  // doesn't exist. The pointer is only compared with null, since what it points to ends with this
  // scope.
  return rc == 0 && found != nullptr;
}

// Opens the FSM connection of the volume's list entry; logs as the reading
// and applying functions do. Negative: -1 volume not listed or its entry
// unreadable, -2 FSM unreachable.
int connect_volume_fsm(int handle, const std::string& volumeName, bool applying) {
  constexpr const char* fn = "get_quotas_for_fsmvol_named";
  // The index is looked up on every call and used at once to fetch the entry that
  // TQAdmin_FSMConnect needs.
  const int index = index_of_fsmvol_named(handle, volumeName);
  if (index == kNoSuchVolumeIndex) {
    NError("get_quotas_for_fsmvol_named(%@): Could not find FS", volumeName);
    return -1;
  }
  TQAdminFSMListRecord record{};
  char errorText[TQADMIN_ERROR_TEXT_SIZE] = {};
  if (list_fsm_entry(handle, index, fn, volumeName, &record, errorText) != 0) {
    // The applying flag affects only this message; the return value is -1 either way.
    if (applying) NError("get_quotas_for_fsmvol_named(%@): Could not connect to FS", volumeName);
    return -1;
  }
  const int fsm = TQAdmin_FSMConnect(handle, &record, errorText);
  if (fsm < 0) {
    NError("get_quotas_for_fsmvol_named(%@): Could not connect to FSM because %s", volumeName, errorText);
    return -2;
  }
  // The caller owns the returned handle and has to disconnect it.
  return fsm;
}

}  // namespace

// --- reading ---------------------------------------------------------------------------

std::optional<Value> dictionary_from_quota(const TQAdminQuota& record) {
  // Turns a library record into the dictionary handed to clients, or none if it holds no complete
  // quota. A type other than user or group, or a zero in any of the three limits, gives none; a
  // quota cleared with zero_out_quota therefore drops out of the list.
  const char* type = record.type == TQADMIN_QUOTA_USER ? kUser : record.type == TQADMIN_QUOTA_GROUP ? kGroup : nullptr;
  if (type == nullptr || record.hardLimit == 0 || record.softLimit == 0 || record.timeLimit == 0) return std::nullopt;
  std::string name = field_text(record.name, sizeof record.name);
  // A name that isn't UTF-8 is shown as empty, but its usage and limits are still listed. The
  // resulting id, "user/" or "group/", can't be used for a change: set_fsmvol_quotas refuses an id
  // without a name.
  if (!is_utf8(name)) name.clear();
  const std::string id = std::string(type) + "/" + name;
  return Value(Dictionary{{"name", name},
                          {"type", type},
                          {"amountUsed", record.amountUsed},
                          {"hardLimit", record.hardLimit},
                          {"softLimit", record.softLimit},
                          {"timeLimit", record.timeLimit},
                          {"timeRemaining", record.timeRemaining},
                          {"_id_", id}});
}

// Walks all user quotas and then all group quotas. A stop request or an error gives none rather
// than a partial list, so a caller can't mistake half a list for the whole. The stop flag is read
// between exchanges, so a request takes effect once the current exchange returns.
std::optional<Array> get_fsmvol_quotas(int fsmHandle, const std::atomic<bool>* stop) {
  constexpr const char* fn = "get_fsmvol_quotas";
  NLog("%s: Enter", fn);
  Array out;
  // Both records start zeroed, so each walk begins with an empty name. The same record is passed
  // to every call of its walk; resetting it inside the loop would lose the place.
  TQAdminQuota user{};
  TQAdminQuota group{};
  // One exchange per record, the lock taken for each: the walk's place is
  // the last name, kept here, so other callers may come in between.
  auto next = [&](int (*list)(int, TQAdminQuota*), TQAdminQuota* record) {
    TQAdminLock lock(fn);
    return list(fsmHandle, record);
  };
  auto stopped = [&] {
    if (stop == nullptr || !stop->load()) return false;
    NLog("%s: Stopped before the end of the list", fn);
    return true;
  };
  for (;;) {
    if (stopped()) return std::nullopt;
    NLog("%s: About to grab next quota", fn);
    const int rc = next(TQAdmin_ListUserQuotas, &user);
    NLog("%s: Got quota(%s), status: %d", fn, field_text(user.name, sizeof user.name), rc);
    // The end is tested before the record is used, since at that point it holds no further quota.
    // Here it ends only the user half; in the group loop it ends the function.
    if (rc == TQADMIN_EOF) break;
    if (std::optional<Value> d = dictionary_from_quota(user)) out.push_back(std::move(*d));
    if (rc != 0) {
      NError("get_fsmvol_quotas: Error getting user quotas:");
      log_tqfs_error(rc, fn);
      return std::nullopt;
    }
  }
  for (;;) {
    if (stopped()) return std::nullopt;
    NLog("%s: About to grab next quota", fn);
    // The group walk keeps its place in its own record, so the last user name can't influence
    // where it starts.
    const int rc = next(TQAdmin_ListGroupQuotas, &group);
    NLog("%s: Got quota(%s), status: %d", fn, field_text(group.name, sizeof group.name), rc);
    if (rc == TQADMIN_EOF) return out;
    if (std::optional<Value> d = dictionary_from_quota(group)) out.push_back(std::move(*d));
    if (rc != 0) {
      NError("get_fsmvol_quotas: Error getting group quotas:");
      log_tqfs_error(rc, fn);
      return std::nullopt;
    }
  }
}

std::optional<Array> get_quotas_for_fsmvol_named(int handle, const std::string& volumeName,
                                                 const std::atomic<bool>* stop) {
  constexpr const char* fn = "get_quotas_for_fsmvol_named";
  int fsm;
  {
    // The lock covers the connecting only. Holding it here across the walk would defeat the
    // release between records: the lock is recursive, so the inner releases would not free it for
    // other threads.
    TQAdminLock lock(fn);
    fsm = connect_volume_fsm(handle, volumeName, false);
  }
  if (fsm < 0) return std::nullopt;
  std::optional<Array> quotas = get_fsmvol_quotas(fsm, stop);
  // Taken again for the disconnect, which runs whether the walk finished, failed or was stopped,
  // so the handle is closed in each case.
  TQAdminLock lock(fn);
  TQAdmin_FSMDisconnect(fsm);
  return quotas;
}

// --- record conversions -------------------------------------------------------------------

void zero_out_quota(TQAdminQuota* record) {
  record->hardLimit = 0;
  record->softLimit = 0;
  record->timeLimit = 0;
}

// Overwrites just the limits the change carries as numbers; the others keep the record's values.
// With a stored hard limit of 100 and soft limit of 80, a change with only softLimit 90 gives 100
// and 90.
void merge_diff_into_quota(TQAdminQuota* record, const Value& change) {
  const Dictionary* d = change.dict_if();
  if (d == nullptr) return;
  if (const Value* v = d->find_number("hardLimit")) {
    if (std::optional<std::uint64_t> u = v->as_uint64()) record->hardLimit = *u;
  }
  if (const Value* v = d->find_number("softLimit")) {
    if (std::optional<std::uint64_t> u = v->as_uint64()) record->softLimit = *u;
  }
  if (const Value* v = d->find_number("timeLimit")) {
    // Checked before narrowing to 32 bits: 4294967296 would otherwise wrap to 0, which
    // dictionary_from_quota takes for no quota.
    if (std::optional<std::uint64_t> u = v->as_uint64(); u && *u <= std::numeric_limits<std::uint32_t>::max()) {
      record->timeLimit = static_cast<std::uint32_t>(*u);
    }
  }
}

// Builds a record from the change alone, so limits it doesn't give are zero. A missing or
// malformed id, or an unknown type, leaves the record fully zeroed; the function has no return
// value to report that.
void quota_from_dictionary(TQAdminQuota* record, const Value& change) {
  *record = TQAdminQuota{};
  const std::string* id = change.get_string("_id_");
  const std::optional<std::pair<std::string, std::string>> parts = id ? split_id(*id) : std::nullopt;
  if (!parts) return;
  if (parts->first == kUser) {
    record->type = TQADMIN_QUOTA_USER;
  } else if (parts->first == kGroup) {
    record->type = TQADMIN_QUOTA_GROUP;
  } else {
    NError("quota_from_dictionary: Illegal type: %@", parts->first);
    return;
  }
  // snprintf ends the name with a zero and cuts one that is too long. set_fsmvol_quotas refuses
  // overlong names before it gets here.
  std::snprintf(record->name, sizeof record->name, "%s", parts->second.c_str());
  merge_diff_into_quota(record, change);
}

// --- one record ---------------------------------------------------------------------------

int get_quota_by_name(int fsmHandle, TQAdminQuota* record, const std::string& name, const std::string& type) {
  constexpr const char* fn = "get_quota_by_name";
  TQAdminLock lock(fn);
  *record = TQAdminQuota{};
  NLog("get_quota_for_diff: fetching quota for %@ %@", type, name);
  // Limits the name asked for to TQADMIN_NAME_SIZE - 1 bytes, leaving room for the terminating
  // zero.
  const std::string asked = name.substr(0, TQADMIN_NAME_SIZE - 1);
  int rc;
  if (type == kUser) {
    rc = TQAdmin_GetUserQuota(fsmHandle, asked.c_str(), record);
  } else if (type == kGroup) {
    rc = TQAdmin_GetGroupQuota(fsmHandle, asked.c_str(), record);
  } else {
    NError("get_quota_for_diff: Illegal type: %@", type);
    return kStatusQuotaNotRead;
  }
  if (rc != 0) {
    NLog("get_quota_for_diff: did not got quota");
    return kStatusQuotaNotRead;
  }
  return 0;
}

int set_quota_by_name(int fsmHandle, TQAdminQuota* record, const std::string& name, const std::string& type) {
  constexpr const char* fn = "set_quota_by_name";
  TQAdminLock lock(fn);
  // Keeps the soft limit at or below the hard one, in the caller's record as well. If a change
  // lowers only the hard limit from 100 to 60 and the stored soft limit is 80, the soft limit is
  // written as 60.
  if (record->softLimit > record->hardLimit) record->softLimit = record->hardLimit;
  NLog("set_quota_by_name: setting quota for %@ %@", type, name);
  int rc;
  if (type == kUser) {
    rc = TQAdmin_SetUserQuota(fsmHandle, name.c_str(), record);
  } else if (type == kGroup) {
    rc = TQAdmin_SetGroupQuota(fsmHandle, name.c_str(), record);
  } else {
    NError("set_quota_by_name: Illegal type: %@", type);
    return kStatusQuotaNotWritten;
  }
  if (rc == 0) {
    NLog("set_quota_by_name: set quota");
    return 0;
  }
  NError("set_quota_by_name: did not update quota.  TQFS error: ");
  // The library's own code goes to the log here, because the caller gets only
  // kStatusQuotaNotWritten.
  log_tqfs_error(rc, fn);
  return kStatusQuotaNotWritten;
}

// --- applying changes ---------------------------------------------------------------------

int set_fsmvol_quotas(int fsmHandle, const Value& changes) {
  constexpr const char* fn = "set_fsmvol_quotas";
  TQAdminLock lock(fn);
  const Array* list = changes.array_if();
  if (list == nullptr) return 0;
  int first_failure = 0;
  // Later failures don't replace the first. Passing 0 has no effect, so a result can be handed
  // over without testing it.
  auto failed = [&](int status) {
    if (first_failure == 0) first_failure = status;
  };
  for (const Value& change : *list) {
    const std::string* id = change.get_string("_id_");
    if (id == nullptr) {
      NError("set_fsmvol_quotas: Record %@ did not have an identifier", change);
      failed(kStatusQuotaNotRead);
      continue;
    }
    const std::optional<std::pair<std::string, std::string>> parts = split_id(*id);
    if (!parts) {
      NError("get_quota_for_diff: illegally formed id key: %@", *id);
      // A malformed id ends the whole list here, unlike the refusals below, which skip one record.
      // Changes already written stay.
      return kStatusQuotaNotRead;
    }
    const std::string& type = parts->first;
    const std::string& name = parts->second;
    if (type != kUser && type != kGroup) {
      NError("quota_from_dictionary: Illegal type: %@", type);
      failed(kStatusQuotaNotRead);
      continue;
    }
    // Refused and not cut, because a shortened name could belong to a different user or group. Its
    // length must leave room for the terminating zero.
    if (name.empty() || name.size() >= static_cast<std::size_t>(TQADMIN_NAME_SIZE)) {
      NError("%s: Record %@ names no usable %@", fn, *id, type);
      failed(kStatusQuotaNotRead);
      continue;
    }
    TQAdminQuota record{};
    // Removal comes before the limit and name checks, so a quota can still be removed after its
    // user or group has been deleted. It also wins if "_newid_" is set as well.
    if (plist::truth_of(change.get("_obsoleteid_"))) {
      zero_out_quota(&record);
      if (int rc = set_quota_by_name(fsmHandle, &record, name, type); rc != 0) {
        log_tqfs_error(rc, fn);
        failed(rc);
      }
      continue;
    }
    const Dictionary& fields = *change.dict_if();
    // merge_diff_into_quota would silently skip a limit it can't convert and write the rest;
    // checking here refuses the whole record. The time limit has the smaller bound because its
    // field is 32 bits wide.
    if (!usable_limit(fields, "hardLimit", std::numeric_limits<std::uint64_t>::max()) ||
        !usable_limit(fields, "softLimit", std::numeric_limits<std::uint64_t>::max()) ||
        !usable_limit(fields, "timeLimit", std::numeric_limits<std::uint32_t>::max())) {
      NError("%s: Record %@ has a limit that is negative, fractional or too large", fn, *id);
      failed(kStatusQuotaNotRead);
      continue;
    }
    if (!name_is_known(name, type)) {
      NError("%s: %@ %@ is not known on this computer", fn, type, name);
      failed(kStatusQuotaNotRead);
      continue;
    }
    // A new quota is built from the change alone, without reading what the FSM holds. Other
    // changes are laid over the stored record, so they may name just the limits that differ.
    if (plist::truth_of(change.get("_newid_"))) {
      quota_from_dictionary(&record, change);
      failed(set_quota_by_name(fsmHandle, &record, name, type));
      continue;
    }
    if (int rc = get_quota_by_name(fsmHandle, &record, name, type); rc != 0) log_tqfs_error(rc, fn);
    merge_diff_into_quota(&record, change);
    if (int rc = set_quota_by_name(fsmHandle, &record, name, type); rc != 0) {
      log_tqfs_error(rc, fn);
      failed(rc);
    }
  }
  return first_failure;
}

int set_quotas_for_fsmvol_named(int handle, const std::string& volumeName, const Value& changes) {
  constexpr const char* fn = "set_quotas_for_fsmvol_named";
  // Held for the whole list, unlike the reading side, so no other user of the library gets in
  // between reading a quota and writing it back. The functions called below take it again, which
  // the recursive lock permits.
  TQAdminLock lock(fn);
  const int fsm = connect_volume_fsm(handle, volumeName, true);
  // -1 is tested first because the second test would catch it too; what remains for that one is
  // -2, the unreachable FSM.
  if (fsm == -1) return kStatusQuotaVolumeNotListed;
  if (fsm < 0) return kStatusQuotaFsmUnreachable;
  const int result = set_fsmvol_quotas(fsm, changes);
  TQAdmin_FSMDisconnect(fsm);
  return result;
}
